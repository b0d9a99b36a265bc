# Fails unless the module's dynamic symbol table defines exactly the sixteen
# exports and the watches of orvwatch.h. Run with -DNM=<nm> -DLIBRARY=<liborvdll95.so>.
set(expected
  TKORVClose TKORVCreateKey TKORVDeleteKey TKORVDeleteValue TKORVEnumKeys
  TKORVEnumValues TKORVFreeEnumKeys TKORVFreeEnumValues TKORVFreeValueList
  TKORVGetMultiValue TKORVGetValue TKORVOpen TKORVUpdateSchemaClass
  TKORVWriteMultiValue TKORVWriteValue TKORVZero
  OrvWatchCancel OrvWatchCreate OrvWatchDescriptor OrvWatchFree OrvWatchFreeEvents
  OrvWatchWait)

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
message(STATUS "the sixteen exports, the watches and nothing else")
