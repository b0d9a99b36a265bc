cmake_minimum_required(VERSION 3.20)
# Requires that a module imports from Windows' own DLLs and from ALLOWED only,
# so that libgcc, libstdc++ and winpthread were linked in statically.
# Run with -DOBJDUMP=... -DMODULE=... -DALLOWED=name;name.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${MODULE} failed: ${rc}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" rows "${dump}")
if(NOT rows)
  message(FATAL_ERROR "${MODULE} imports nothing: not a module objdump understands")
endif()
# The LDAP store's client (wldap32), winsock and the certificate functions
# are Windows' own too.
set(system kernel32.dll user32.dll advapi32.dll msvcrt.dll ntdll.dll wldap32.dll ws2_32.dll
    crypt32.dll)
foreach(name ${ALLOWED})
  string(TOLOWER "${name}" name)
  list(APPEND system "${name}")
endforeach()
set(foreign)
foreach(row ${rows})
  string(REGEX REPLACE "DLL Name: " "" dll "${row}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system AND NOT dll MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${MODULE} needs DLLs beyond Windows' own: ${foreign}")
endif()
