# The 32-bit Windows build: ORVDIR.dll (the directory client) and ORVDLL95.dll
# (the registry module) from the same sources as the Linux libraries. The
# engine's file functions go through ORVDIR.dll's dispatch (a table stream or
# a file HANDLE) and CharUpperA is the system's. Included from the top-level
# CMakeLists.txt when cross-compiling with win/mingw-i686.cmake.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "the Windows modules are 32-bit: use win/mingw-i686.cmake")
endif()
if(ORV_SANITIZE)
  message(FATAL_ERROR "ORV_SANITIZE is for the Linux build only")
endif()

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
# libgcc, libstdc++ and winpthread go into each module and program, so that
# nothing but Windows' own DLLs is needed at run time.
add_link_options(-static)
# DLLs beside the programs that load them: wine finds them in the program's folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# src/platform gives the stream table and the file dispatch here.
foreach(module platform directory storage table api)
  add_subdirectory(src/${module})
endforeach()

find_package(Threads REQUIRED)
set(ORV_WIN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/win)

# ORVDIR.dll: the directory client, its backends, the stream table and the
# file functions' dispatch.
orv_objects(ORVDIR_OBJECTS orv_platform_files orv_directory)
add_library(orvdir SHARED ${ORVDIR_OBJECTS} ${ORV_WIN_DIR}/ORVDIR.def)
set_target_properties(orvdir PROPERTIES OUTPUT_NAME ORVDIR PREFIX "")
target_include_directories(orvdir PUBLIC ${ORV_PUBLIC_INCLUDES})
target_link_libraries(orvdir PUBLIC Threads::Threads)
# The system libraries the directory client's objects call, for ORVDIR.dll and
# for a test program that links those objects itself: advapi32 and ntdll for
# a process's identity and the password file's access list, and for the LDAP
# store wldap32 and winsock for the link and crypt32 for its certificate check.
set(ORV_DIRECTORY_SYSTEM_LIBRARIES advapi32 ntdll)
if(ORV_WITH_LDAP)
  list(APPEND ORV_DIRECTORY_SYSTEM_LIBRARIES wldap32 ws2_32 crypt32)
endif()
target_link_libraries(orvdir PRIVATE ${ORV_DIRECTORY_SYSTEM_LIBRARIES})

# ORVDLL95.dll: the registry module. The .def, made from the export list,
# gives the ordinals; --kill-at exports the __stdcall functions under their
# plain names. The linker's own import library would then name the plain
# symbols, which a C caller of tkorv.h does not reference (it calls
# name@bytes), so dlltool rewrites it from the same .def.
orv_write_windows_def(${ORV_EXPORTS_DIR}/ORVDLL95.def)
orv_objects(ORVDLL95_OBJECTS orv_storage orv_table orv_api)
add_library(orvdll95 SHARED ${ORVDLL95_OBJECTS} $<TARGET_OBJECTS:orv_api_module>
            ${ORV_EXPORTS_DIR}/ORVDLL95.def)
set_target_properties(orvdll95 PROPERTIES OUTPUT_NAME ORVDLL95 PREFIX "")
target_link_options(orvdll95 PRIVATE -Wl,--kill-at)
target_link_libraries(orvdll95 PUBLIC orvdir PRIVATE user32)
target_include_directories(orvdll95 PUBLIC ${ORV_PUBLIC_INCLUDES})
add_custom_command(TARGET orvdll95 POST_BUILD
  COMMAND ${ORV_MINGW_DLLTOOL} --kill-at --input-def ${ORV_EXPORTS_DIR}/ORVDLL95.def
          --dllname ORVDLL95.dll --output-lib $<TARGET_LINKER_FILE:orvdll95>
  COMMENT "import library of ORVDLL95.dll for __stdcall callers"
  VERBATIM)

if(ORV_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

# The Windows half of scripts/bench --windows-ldap: bench/export_times.c as a
# Windows program, run under wine beside the same program built for Linux.
if(ORV_BUILD_BENCH)
  add_executable(export_times ${PROJECT_SOURCE_DIR}/bench/export_times.c)
  target_link_libraries(export_times PRIVATE orvdll95 orvdir)
endif()
