# Reads src/api/exports.txt, the registry module's export list, and writes
# the files made from it. Included by the top-level CMakeLists.txt and by
# the export checks that run as cmake -P scripts.
#
# orv_read_exports(FILE) sets, in the caller's scope:
#   ORV_EXPORTS               every function, in the order written (Linux)
#   ORV_WINDOWS_EXPORTS       the functions with an ordinal, in ordinal order
#   ORV_WINDOWS_FIRST_ORDINAL the ordinal of the first of them
#   ORV_EXPORT_HEADER_<name>, ORV_EXPORT_ORDINAL_<name>, ORV_EXPORT_BYTES_<name>
# and stops with the file's line on a row it cannot take.

# The functions keep these policies wherever they are called, a cmake -P
# script included.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

function(orv_read_exports file)
  file(STRINGS ${file} lines)
  set(all)
  set(windows)
  set(first "")
  set(next "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${file}:${number}")
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([A-Za-z0-9_]+\\.h)[ \t]+([0-9]+|-)[ \t]+([0-9]+|-)$")
      message(FATAL_ERROR "${where}: not \"function header ordinal bytes\": ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(header ${CMAKE_MATCH_2})
    set(ordinal ${CMAKE_MATCH_3})
    set(bytes ${CMAKE_MATCH_4})
    if(name IN_LIST all)
      message(FATAL_ERROR "${where}: ${name} is listed twice")
    endif()
    if((ordinal STREQUAL "-") AND NOT (bytes STREQUAL "-"))
      message(FATAL_ERROR "${where}: ${name} has argument bytes but no ordinal")
    endif()
    if(NOT (ordinal STREQUAL "-"))
      if(bytes STREQUAL "-")
        message(FATAL_ERROR "${where}: ${name} has an ordinal but no argument bytes")
      endif()
      math(EXPR rest "${bytes} % 4")
      if(NOT rest EQUAL 0)
        message(FATAL_ERROR "${where}: ${name}: ${bytes} argument bytes are not whole 32-bit words")
      endif()
      if(first STREQUAL "")
        set(first ${ordinal})
      elseif(NOT ordinal EQUAL next)
        message(FATAL_ERROR "${where}: ${name} has ordinal ${ordinal}; the next one is ${next}")
      endif()
      math(EXPR next "${ordinal} + 1")
      list(APPEND windows ${name})
    endif()
    list(APPEND all ${name})
    set(ORV_EXPORT_HEADER_${name} ${header} PARENT_SCOPE)
    set(ORV_EXPORT_ORDINAL_${name} ${ordinal} PARENT_SCOPE)
    set(ORV_EXPORT_BYTES_${name} ${bytes} PARENT_SCOPE)
  endforeach()
  if(NOT windows)
    message(FATAL_ERROR "${file}: no function has an ordinal")
  endif()
  set(ORV_EXPORTS ${all} PARENT_SCOPE)
  set(ORV_WINDOWS_EXPORTS ${windows} PARENT_SCOPE)
  set(ORV_WINDOWS_FIRST_ORDINAL ${first} PARENT_SCOPE)
endfunction()

# Writes text to file unless it holds that already, so that what depends on
# the file is not made again at every configure.
function(orv_write_if_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# orv_write_linux_map(FILE): the version script of liborvdll95, every
# function of the list global and everything else (the standard library's
# template instances too) local.
function(orv_write_linux_map out)
  set(text "/* Made by cmake/exports.cmake from src/api/exports.txt. */\n{\n  global:\n")
  foreach(name IN LISTS ORV_EXPORTS)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  orv_write_if_changed(${out} "${text}")
endfunction()

# orv_write_windows_def(FILE): ORVDLL95.dll's export table. Each entry names
# the compiler's decorated symbol (name@argument bytes) at its ordinal; the
# link runs with --kill-at, so the table carries the plain name, and dlltool
# -k makes the import library from the same file, so that a caller's
# decorated reference resolves to the plain export.
function(orv_write_windows_def out)
  set(text "; Made by cmake/exports.cmake from src/api/exports.txt.\n")
  string(APPEND text "LIBRARY ORVDLL95.dll\nEXPORTS\n")
  foreach(name IN LISTS ORV_WINDOWS_EXPORTS)
    string(APPEND text "  ${name}@${ORV_EXPORT_BYTES_${name}} @${ORV_EXPORT_ORDINAL_${name}}\n")
  endforeach()
  orv_write_if_changed(${out} "${text}")
endfunction()

# orv_write_export_list_header(FILE): export_list.h for the Windows test
# programs, ORV_EXPORT_LIST(X) with X(ordinal, name, argument bytes).
function(orv_write_export_list_header out)
  list(LENGTH ORV_WINDOWS_EXPORTS count)
  set(text "/* export_list.h - the exports of ORVDLL95.dll: ordinal, plain name and the\n")
  string(APPEND text " * bytes of arguments each __stdcall function removes. Made by\n")
  string(APPEND text " * cmake/exports.cmake from src/api/exports.txt. */\n")
  string(APPEND text "#ifndef ORV_TESTS_WINDOWS_EXPORT_LIST_H\n#define ORV_TESTS_WINDOWS_EXPORT_LIST_H\n\n")
  string(APPEND text "/* X(ordinal, name, argument bytes) */\n#define ORV_EXPORT_LIST(X)")
  foreach(name IN LISTS ORV_WINDOWS_EXPORTS)
    string(APPEND text " \\\n  X(${ORV_EXPORT_ORDINAL_${name}}, ${name}, ${ORV_EXPORT_BYTES_${name}})")
  endforeach()
  string(APPEND text "\n\n#define ORV_EXPORT_COUNT ${count}\n")
  string(APPEND text "#define ORV_FIRST_ORDINAL ${ORV_WINDOWS_FIRST_ORDINAL}\n\n#endif\n")
  orv_write_if_changed(${out} "${text}")
endfunction()

cmake_policy(POP)
