cmake_minimum_required(VERSION 3.20)
# Holds the export list, src/api/exports.txt, against the public headers:
# every function a header of include/ marks with TKORV_EXPORT ... TKORV_API
# is in the list under that header and the list names no other; and a
# function ORVDLL95.dll exports has, as its argument bytes, four for each of
# its parameters (each is a pointer or at most 32 bits wide, so the __stdcall
# callee removes a 32-bit word for each).
# Run with -DEXPORTS=<exports.txt> -DINCLUDE_DIR=<include/>.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/exports.cmake)
orv_read_exports(${EXPORTS})
get_filename_component(INCLUDE_DIR ${INCLUDE_DIR} ABSOLUTE)

set(errors)
set(declared)
file(GLOB headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/*.h)
foreach(header IN LISTS headers)
  file(READ ${INCLUDE_DIR}/${header} text)
  # Declarations run from the marker to the first ';'; comments hold none.
  string(REGEX MATCHALL "TKORV_EXPORT[^;(]*TKORV_API[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\([^;]*"
         declarations "${text}")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "TKORV_API[ \t\r\n]+([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\(([^)]*)\\)"
           ignored "${declaration}")
    set(name ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" parameters)
    list(APPEND declared ${name})
    if(NOT name IN_LIST ORV_EXPORTS)
      list(APPEND errors "${header} declares ${name}, which the list does not name")
      continue()
    endif()
    if(NOT ORV_EXPORT_HEADER_${name} STREQUAL header)
      list(APPEND errors "${name} is declared in ${header}, the list says ${ORV_EXPORT_HEADER_${name}}")
    endif()
    if(name IN_LIST ORV_WINDOWS_EXPORTS)
      if(parameters STREQUAL "" OR parameters STREQUAL "void")
        set(words 0)
      else()
        string(REGEX REPLACE "[^,]" "" commas "${parameters}")
        string(LENGTH "${commas}" words)
        math(EXPR words "${words} + 1")
      endif()
      math(EXPR bytes "${words} * 4")
      if(NOT bytes EQUAL ORV_EXPORT_BYTES_${name})
        list(APPEND errors
             "${name} takes ${words} parameters (${bytes} bytes), the list says ${ORV_EXPORT_BYTES_${name}}")
      endif()
    endif()
  endforeach()
endforeach()
foreach(name IN LISTS ORV_EXPORTS)
  if(NOT name IN_LIST declared)
    list(APPEND errors "the list names ${name}, which no header of ${INCLUDE_DIR} declares")
  endif()
endforeach()

if(errors)
  string(REPLACE ";" "\n  " errors "${errors}")
  message(FATAL_ERROR "${EXPORTS} and the headers differ:\n  ${errors}")
endif()
list(LENGTH ORV_EXPORTS count)
message(STATUS "the ${count} functions of the list are the ones the headers export")
