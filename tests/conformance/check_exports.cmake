cmake_minimum_required(VERSION 3.20)
# Fails unless the module's dynamic symbol table defines exactly the functions
# of the export list, src/api/exports.txt (the registry functions and the
# watches), and nothing else.
# Run with -DNM=<nm> -DLIBRARY=<liborvdll95.so> -DEXPORTS=<exports.txt>.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/exports.cmake)
orv_read_exports(${EXPORTS})
set(expected ${ORV_EXPORTS})

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(line MATCHES "^[0-9a-fA-F]+ +[A-Za-z] +([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exports differ\n  missing: ${missing}\n  extra: ${extra}")
endif()
list(LENGTH expected count)
message(STATUS "the ${count} functions of the export list and nothing else")
