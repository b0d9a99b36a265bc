# cpack -G DEB: the split a Debian maintainer makes of a C library.
#
#   liborvdirMAJOR      the directory client's shared library
#   liborvdll95-MAJOR   the registry module's shared library (the name ends in
#                       a digit, so a hyphen comes before the soname version)
#   liborvreg-dev       headers, .so links, static libraries, pkg-config and
#                       CMake files of both
#   orvreg              the tool, its manual page and bash completion
#
# Dependencies on system libraries come from dpkg-shlibdeps, so they follow
# whatever is linked (libldap with ORV_WITH_LDAP); those among our own
# packages from the component dependencies, at the exact version.
set(ORV_DEB_RELEASE 1)
set(ORV_DEB_PACKAGES
  orvdir_runtime liborvdir${PROJECT_VERSION_MAJOR}
  orvdll95_runtime liborvdll95-${PROJECT_VERSION_MAJOR}
  development liborvreg-dev
  tool orvreg)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL orvdir_runtime orvdll95_runtime development tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORV_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# dpkg-shlibdeps runs inside each package's staging folder; the client's
# library, which the module's needs, is staged in the folder beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ../orvdir_runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

# The libraries' packages activate the ldconfig trigger. (cpack still writes a
# postinst and postrm that call ldconfig, which lintian warns about; empty
# scripts of our own in their place only change the warning.)
set(ORV_DEB_LIBRARY_CONTROL ${CMAKE_CURRENT_SOURCE_DIR}/packaging/library-control/triggers)
set(CPACK_DEBIAN_ORVDIR_RUNTIME_PACKAGE_CONTROL_EXTRA ${ORV_DEB_LIBRARY_CONTROL})
set(CPACK_DEBIAN_ORVDLL95_RUNTIME_PACKAGE_CONTROL_EXTRA ${ORV_DEB_LIBRARY_CONTROL})
# Control files get the modes Debian's policy names (0644, scripts 0755),
# not those of the checkout, which follow the umask it was made under.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_COMPONENT_ORVDLL95_RUNTIME_DEPENDS orvdir_runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS orvdir_runtime orvdll95_runtime)
# orvdir.pc requires ldap.pc when the LDAP store is built, and pkg-config
# answers nothing for orvdll95 without it.
if(ORV_WITH_LDAP)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS libldap-dev)
endif()

set(CPACK_DEBIAN_ORVDIR_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ORVDLL95_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)

set(ORV_DEB_ABOUT
  "ORVDLL95 keeps a registry inside a directory service: programs that hold a\n"
  "directory context open a registry stored in one directory object and keep\n"
  "typed, multi-instance values under named keys in it.")
string(CONCAT CPACK_COMPONENT_ORVDIR_RUNTIME_DESCRIPTION
  "directory client of the orvreg registry\n" ${ORV_DEB_ABOUT} "\n\n"
  "This package holds liborvdir, the directory client: contexts on a local\n"
  "directory tree or an in-memory one, classes, objects and stream values.")
string(CONCAT CPACK_COMPONENT_ORVDLL95_RUNTIME_DESCRIPTION
  "ORVDLL95 registry module of orvreg\n" ${ORV_DEB_ABOUT} "\n\n"
  "This package holds liborvdll95, the registry module with its sixteen\n"
  "exports.")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "development files of the orvreg registry libraries\n" ${ORV_DEB_ABOUT} "\n\n"
  "This package holds the C headers tkorv.h and orvdir.h, the static\n"
  "libraries, the pkg-config files orvdll95.pc and orvdir.pc and the CMake\n"
  "package (find_package(orvreg)).")
string(CONCAT CPACK_COMPONENT_TOOL_DESCRIPTION
  "command-line tool for orvreg registries\n" ${ORV_DEB_ABOUT} "\n\n"
  "This package holds orvreg, which creates trees, classes and objects and\n"
  "reads, writes, exports, imports and checks the registries in them.")

# Every package carries the copyright file and a changelog in its doc folder.
# These rules are left out of a plain `cmake --install` (EXCLUDE_FROM_ALL)
# and go only into the packages, which cpack installs component by component.
string(TIMESTAMP ORV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ORV_DEB_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian)
file(WRITE ${ORV_DEB_CHANGELOG}
  "orvreg (${PROJECT_VERSION}-${ORV_DEB_RELEASE}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- orvreg maintainers <maintainers@users.noreply.c-seed-6449e8c6.example>  ${ORV_DEB_DATE}\n")
find_program(ORV_GZIP NAMES gzip REQUIRED)
execute_process(COMMAND ${ORV_GZIP} -9nf ${ORV_DEB_CHANGELOG} COMMAND_ERROR_IS_FATAL ANY)
while(ORV_DEB_PACKAGES)
  list(POP_FRONT ORV_DEB_PACKAGES component package)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${ORV_DEB_CHANGELOG}.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endwhile()
