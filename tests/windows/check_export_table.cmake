cmake_minimum_required(VERSION 3.20)
# Reads the export table of a Windows DLL (ORVDLL95.dll unless
# -DWINDOWS_MODULE=ORVWATCH, say) from objdump -p and requires exactly the
# functions the export list gives that module, under their plain names at
# their ordinals, and the module's name.
# Run with -DOBJDUMP=... -DMODULE=... -DEXPORTS=<src/api/exports.txt>.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/exports.cmake)
orv_read_exports(${EXPORTS})
if(NOT WINDOWS_MODULE)
  set(WINDOWS_MODULE ORVDLL95)
endif()

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${MODULE} failed: ${rc}")
endif()

set(expected)
foreach(name IN LISTS ORV_WINDOWS_EXPORTS_${WINDOWS_MODULE})
  list(APPEND expected "${ORV_EXPORT_ORDINAL_${name}} ${name}")
endforeach()
list(LENGTH expected count)
set(base ${ORV_WINDOWS_FIRST_ORDINAL_${WINDOWS_MODULE}})
math(EXPR last "${base} + ${count} - 1")
# objdump gives the table's sizes in hexadecimal and the base in decimal.
math(EXPR count_hex "${count}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" count_hex "${count_hex}")

set(errors)
if(NOT dump MATCHES "\nName[ \t]+[0-9a-fA-F]+ ${WINDOWS_MODULE}\\.dll\n")
  list(APPEND errors "the module name is not ${WINDOWS_MODULE}.dll")
endif()
if(NOT dump MATCHES "\nOrdinal Base[ \t]+${base}\n")
  list(APPEND errors "the ordinal base is not ${base}")
endif()
if(NOT dump MATCHES "Export Address Table[ \t]+0*${count_hex}\n")
  list(APPEND errors "the address table does not hold ${count} entries")
endif()
if(NOT dump MATCHES "\\[Name Pointer/Ordinal\\] Table[ \t]+0*${count_hex}\n")
  list(APPEND errors "the name table does not hold ${count} names")
endif()

# "[Ordinal/Name Pointer] Table" lists "[ index] name", index = ordinal - base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" names "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" name_rows "${names}")
set(actual)
foreach(row ${name_rows})
  string(REGEX REPLACE "\\[ *([0-9]+)\\] (.*)" "\\1;\\2" parts "${row}")
  list(GET parts 0 index)
  list(GET parts 1 name)
  math(EXPR ordinal "${index} + ${base}")
  list(APPEND actual "${ordinal} ${name}")
endforeach()
list(SORT actual)
list(SORT expected)
if(NOT actual STREQUAL expected)
  list(APPEND errors "the exports are\n  ${actual}\nexpected\n  ${expected}")
endif()

if(errors)
  string(REPLACE ";" "\n" errors "${errors}")
  message(FATAL_ERROR "${MODULE}:\n${errors}")
endif()
message(STATUS "${count} plain exports at ordinals ${base} to ${last} of ${WINDOWS_MODULE}.dll")
