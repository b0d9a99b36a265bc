cmake_minimum_required(VERSION 3.20)
# Requires that ORVDLL95.dll moves no stream bytes through kernel32 itself:
# every file call of the engine goes to ORVDIR.dll's dispatch, which alone
# knows whether a stream is a file HANDLE or a handle of its table.
#
# Its import table must not name kernel32's stream functions. CloseHandle is
# there all the same, for the threads and events of the statically linked
# runtime (winpthread), so for it, and for the others too, the module's own
# objects are read: none may call a kernel32 function of the list, and they
# must call the dispatch (which shows the objects read are the engine's).
# Run with -DOBJDUMP=... -DNM=... -DMODULE=<ORVDLL95.dll> -DOBJECTS=<a|b|...>.
set(stream_functions ReadFile WriteFile SetFilePointer SetFilePointerEx SetEndOfFile
    GetFileInformationByHandle CreateFileMappingW CreateFileMappingA MapViewOfFile
    UnmapViewOfFile CloseHandle)
set(errors)

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${MODULE} failed: ${rc}")
endif()
# Each DLL's block: "DLL Name: X", a header line, then "vma hint name" rows.
string(REGEX MATCH "DLL Name: KERNEL32\\.dll\n[^\n]*\n(\t[^\n]+\n)+" kernel32 "${dump}")
if(NOT kernel32)
  message(FATAL_ERROR "${MODULE} imports nothing from KERNEL32.dll: not the module expected")
endif()
string(REGEX MATCHALL "\t[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+[A-Za-z0-9_]+" rows "${kernel32}")
set(imported)
foreach(row IN LISTS rows)
  string(REGEX REPLACE ".* ([A-Za-z0-9_]+)$" "\\1" name "${row}")
  list(APPEND imported ${name})
endforeach()
if(NOT "GetLastError" IN_LIST imported)
  message(FATAL_ERROR "no GetLastError among the KERNEL32.dll imports read: the table was misread")
endif()
foreach(name IN LISTS stream_functions)
  if(name IN_LIST imported AND NOT name STREQUAL "CloseHandle")
    list(APPEND errors "imports ${name} from KERNEL32.dll")
  endif()
endforeach()

string(REPLACE "|" ";" objects "${OBJECTS}")
set(dispatch_calls 0)
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -u ${object} failed: ${rc}")
  endif()
  # A __stdcall import is __imp__Name@bytes, a direct call _Name@bytes.
  foreach(name IN LISTS stream_functions)
    if(undefined MATCHES "(^|\n)[ \tU]*_(_imp__)?${name}@[0-9]+\n")
      get_filename_component(file ${object} NAME)
      list(APPEND errors "${file} calls kernel32's ${name}")
    endif()
  endforeach()
  if(undefined MATCHES "(^|\n)[ \tU]*_OrvDir(ReadFile|CloseStreamHandle)\n")
    math(EXPR dispatch_calls "${dispatch_calls} + 1")
  endif()
endforeach()
if(dispatch_calls EQUAL 0)
  list(APPEND errors "none of the objects read calls the dispatch: not the engine's objects")
endif()

if(errors)
  string(REPLACE ";" "\n  " errors "${errors}")
  message(FATAL_ERROR "${MODULE}:\n  ${errors}")
endif()
list(LENGTH objects count)
message(STATUS "no kernel32 stream function in ${MODULE} nor in its ${count} objects")
