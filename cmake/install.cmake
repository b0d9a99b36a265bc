# What `cmake --install` puts into a prefix, and the packages cpack makes of
# it. Included last from the top-level CMakeLists.txt, once every target exists.
#
#   lib/        liborvdir.so.MAJOR and liborvdll95.so.MAJOR (with their .so
#               links), the static twins; on Windows bin/ the DLLs (ORVWATCH.dll,
#               the watch, beside the two) and lib/ their import libraries
#   include/    orvdir.h, tkorv.h, tkorv_version.h, orvwatch.h
#   lib/cmake/orvreg/   find_package(orvreg): orvreg::orvdll95, orvreg::orvdir
#   lib/pkgconfig/      orvdll95.pc, orvdir.pc
#   bin/orvreg, share/man/man1/orvreg.1.gz, share/bash-completion/completions/orvreg
#
# Components follow the Debian split: one per shared library, the development
# files, and the tool.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The soname changes only with the major version: the sixteen exports and the
# client's functions keep their signatures within it.
set_target_properties(orvdir orvdll95 PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

set(ORV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvreg)
# Each shared library in a component of its own, its .so link with the
# development files. On Windows the watch is a module of its own, ORVWATCH.dll
# (src/api/CMakeLists.txt), and goes with the registry module.
foreach(lib orvdir orvdll95 orvwatch)
  if(NOT TARGET ${lib})
    continue()
  endif()
  set(component ${lib})
  if(lib STREQUAL "orvwatch")
    set(component orvdll95)
  endif()
  install(TARGETS ${lib} EXPORT orvregTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}_runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}_runtime
            NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
if(NOT WIN32)
  # The static twins carry the plain names: liborvdir.a beside liborvdir.so.
  set_target_properties(orvdir_static PROPERTIES OUTPUT_NAME orvdir)
  set_target_properties(orvdll95_static PROPERTIES OUTPUT_NAME orvdll95)
  install(TARGETS orvdir_static orvdll95_static EXPORT orvregTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(FILES ${ORV_INCLUDE_DIR}/orvdir.h ${ORV_INCLUDE_DIR}/tkorv.h ${ORV_INCLUDE_DIR}/orvwatch.h
              ${ORV_GENERATED_INCLUDE_DIR}/tkorv_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# find_package(orvreg CONFIG): the targets above under the orvreg:: names.
# With the LDAP store on Linux the client's targets name PkgConfig::ORV_LDAP,
# which the package's config makes again the way src/directory does; on
# Windows they name only the system's own libraries.
if(ORV_WITH_LDAP AND NOT WIN32)
  set(ORV_CONFIG_WITH_LDAP ON)
else()
  set(ORV_CONFIG_WITH_LDAP OFF)
endif()
install(EXPORT orvregTargets NAMESPACE orvreg:: DESTINATION ${ORV_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvregConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orvregConfig.cmake INSTALL_DESTINATION ${ORV_CMAKE_PACKAGE_DIR})
# Callers built against 0.x need 0.y with y >= x: the major version is the soname's.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orvregConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvregConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/orvregConfigVersion.cmake
        DESTINATION ${ORV_CMAKE_PACKAGE_DIR} COMPONENT development)

# pkg-config files are written at install time, so that their prefix is the
# one installed to (cmake --install --prefix, or /usr inside cpack).
set(ORV_PC_REQUIRES_PRIVATE "")
if(ORV_WITH_LDAP AND NOT WIN32)
  # The modules src/directory links the LDAP store with.
  set(ORV_PC_REQUIRES_PRIVATE "ldap lber")
endif()
set(ORV_PC_LIBS_PRIVATE "")
if(NOT WIN32)
  # For pkg-config --static: the archives hold C++ and use threads.
  set(ORV_PC_LIBS_PRIVATE "-lstdc++ -lm -pthread")
else()
  # On Windows the client calls the system's own libraries (and its LDAP client).
  string(REPLACE ";" " -l" ORV_PC_LIBS_PRIVATE "-l${ORV_DIRECTORY_SYSTEM_LIBRARIES}")
endif()
set(ORV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(pc orvdir orvdll95)
  set(ORV_PC_NAME ${pc})
  if(WIN32)
    get_target_property(ORV_PC_LIBRARY ${pc} OUTPUT_NAME)
  else()
    set(ORV_PC_LIBRARY ${pc})
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc.in @ONLY)
  install(CODE "
    include(\"${CMAKE_CURRENT_LIST_DIR}/write_pkg_config.cmake\")
    orv_write_pkg_config(\"${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc.in\" \"${ORV_PC_DIR}\"
                         \"${CMAKE_INSTALL_INCLUDEDIR}\" \"${CMAKE_INSTALL_LIBDIR}\")"
    COMPONENT development)
endforeach()

if(NOT WIN32 AND TARGET orvreg)
  install(TARGETS orvreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${ORVREG_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${ORVREG_BASH_COMPLETION} RENAME orvreg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "registry kept in a directory service")
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
endif()
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the orvreg developers")
set(CPACK_PACKAGE_CONTACT "orvreg maintainers <maintainers@users.noreply.c-seed-6449e8c6.example>")
include(CPack)
