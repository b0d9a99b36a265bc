# Reads src/api/exports.txt, the registry module's export list, and writes
# the files made from it. Included by the top-level CMakeLists.txt and by
# the export checks that run as cmake -P scripts.
#
# orv_read_exports(FILE) sets, in the caller's scope:
#   ORV_EXPORTS                    every function, in the order written (Linux)
#   ORV_WINDOWS_MODULES            the Windows DLLs named (ORVDLL95, ORVWATCH)
#   ORV_WINDOWS_EXPORTS            every function some DLL exports
#   ORV_WINDOWS_EXPORTS_<module>   that DLL's functions, in ordinal order
#   ORV_WINDOWS_FIRST_ORDINAL_<module>  the ordinal of the first of them
#   ORV_EXPORT_HEADER_<name>, ORV_EXPORT_MODULE_<name>, ORV_EXPORT_ORDINAL_<name>,
#   ORV_EXPORT_BYTES_<name>
# and stops with the file's line on a row it cannot take.

# The functions keep these policies wherever they are called, a cmake -P
# script included.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

function(orv_read_exports file)
  file(STRINGS ${file} lines)
  set(all)
  set(windows)
  set(modules)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${file}:${number}")
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([A-Za-z0-9_]+\\.h)[ \t]+([A-Z][A-Z0-9_]*|-)[ \t]+([0-9]+|-)[ \t]+([0-9]+|-)$")
      message(FATAL_ERROR "${where}: not \"function header module ordinal bytes\": ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(header ${CMAKE_MATCH_2})
    set(module ${CMAKE_MATCH_3})
    set(ordinal ${CMAKE_MATCH_4})
    set(bytes ${CMAKE_MATCH_5})
    if(name IN_LIST all)
      message(FATAL_ERROR "${where}: ${name} is listed twice")
    endif()
    if(module STREQUAL "-")
      if(NOT (ordinal STREQUAL "-") OR NOT (bytes STREQUAL "-"))
        message(FATAL_ERROR "${where}: ${name} has an ordinal or argument bytes but no module")
      endif()
    else()
      if((ordinal STREQUAL "-") OR (bytes STREQUAL "-"))
        message(FATAL_ERROR "${where}: ${name} goes into ${module} without an ordinal and argument bytes")
      endif()
      math(EXPR rest "${bytes} % 4")
      if(NOT rest EQUAL 0)
        message(FATAL_ERROR "${where}: ${name}: ${bytes} argument bytes are not whole 32-bit words")
      endif()
      if(NOT module IN_LIST modules)
        list(APPEND modules ${module})
        set(first_${module} ${ordinal})
        set(exports_${module})
      elseif(NOT ordinal EQUAL next_${module})
        message(FATAL_ERROR
                "${where}: ${name} has ordinal ${ordinal}; the next one of ${module} is ${next_${module}}")
      endif()
      math(EXPR next_${module} "${ordinal} + 1")
      list(APPEND exports_${module} ${name})
      list(APPEND windows ${name})
    endif()
    list(APPEND all ${name})
    set(ORV_EXPORT_HEADER_${name} ${header} PARENT_SCOPE)
    set(ORV_EXPORT_MODULE_${name} ${module} PARENT_SCOPE)
    set(ORV_EXPORT_ORDINAL_${name} ${ordinal} PARENT_SCOPE)
    set(ORV_EXPORT_BYTES_${name} ${bytes} PARENT_SCOPE)
  endforeach()
  if(NOT "ORVDLL95" IN_LIST modules)
    message(FATAL_ERROR "${file}: no function goes into ORVDLL95")
  endif()
  foreach(module IN LISTS modules)
    set(ORV_WINDOWS_EXPORTS_${module} ${exports_${module}} PARENT_SCOPE)
    set(ORV_WINDOWS_FIRST_ORDINAL_${module} ${first_${module}} PARENT_SCOPE)
  endforeach()
  set(ORV_EXPORTS ${all} PARENT_SCOPE)
  set(ORV_WINDOWS_EXPORTS ${windows} PARENT_SCOPE)
  set(ORV_WINDOWS_MODULES ${modules} PARENT_SCOPE)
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

# orv_write_windows_def(FILE [MODULE]): the export table of MODULE.dll
# (ORVDLL95 unless named). Each entry names the compiler's decorated symbol
# (name@argument bytes) at its ordinal; the link runs with --kill-at, so the
# table carries the plain name, and dlltool -k makes the import library from
# the same file, so that a caller's decorated reference resolves to the
# plain export.
function(orv_write_windows_def out)
  set(module ORVDLL95)
  if(ARGC GREATER 1)
    set(module ${ARGV1})
  endif()
  if(NOT module IN_LIST ORV_WINDOWS_MODULES)
    message(FATAL_ERROR "the export list names no function of ${module}")
  endif()
  set(text "; Made by cmake/exports.cmake from src/api/exports.txt.\n")
  string(APPEND text "LIBRARY ${module}.dll\nEXPORTS\n")
  foreach(name IN LISTS ORV_WINDOWS_EXPORTS_${module})
    string(APPEND text "  ${name}@${ORV_EXPORT_BYTES_${name}} @${ORV_EXPORT_ORDINAL_${name}}\n")
  endforeach()
  orv_write_if_changed(${out} "${text}")
endfunction()

# orv_windows_module(TARGET MODULE): makes the SHARED library TARGET the DLL
# MODULE.dll, its export table exactly the list's rows of MODULE, and its
# import library one a __stdcall caller of the header links against (see
# orv_write_windows_def). Called where TARGET is made.
function(orv_windows_module target module)
  set(def ${ORV_EXPORTS_DIR}/${module}.def)
  orv_write_windows_def(${def} ${module})
  target_sources(${target} PRIVATE ${def})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${module} PREFIX "")
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ORV_MINGW_DLLTOOL} --kill-at --input-def ${def}
            --dllname ${module}.dll --output-lib $<TARGET_LINKER_FILE:${target}>
    COMMENT "import library of ${module}.dll for __stdcall callers"
    VERBATIM)
endfunction()

# orv_write_export_list_header(FILE): export_list.h for the Windows test
# programs: for each DLL M, ORV_<M>_EXPORT_LIST(X) with X(ordinal, name,
# argument bytes), ORV_<M>_EXPORT_COUNT and ORV_<M>_FIRST_ORDINAL;
# ORV_EXPORT_LIST, ORV_EXPORT_COUNT and ORV_FIRST_ORDINAL are ORVDLL95's.
function(orv_write_export_list_header out)
  set(text "/* export_list.h - the exports of each Windows DLL: ordinal, plain name and\n")
  string(APPEND text " * the bytes of arguments each __stdcall function removes. Made by\n")
  string(APPEND text " * cmake/exports.cmake from src/api/exports.txt. */\n")
  string(APPEND text "#ifndef ORV_TESTS_WINDOWS_EXPORT_LIST_H\n#define ORV_TESTS_WINDOWS_EXPORT_LIST_H\n")
  foreach(module IN LISTS ORV_WINDOWS_MODULES)
    list(LENGTH ORV_WINDOWS_EXPORTS_${module} count)
    string(APPEND text "\n/* ${module}.dll: X(ordinal, name, argument bytes) */\n")
    string(APPEND text "#define ORV_${module}_EXPORT_LIST(X)")
    foreach(name IN LISTS ORV_WINDOWS_EXPORTS_${module})
      string(APPEND text " \\\n  X(${ORV_EXPORT_ORDINAL_${name}}, ${name}, ${ORV_EXPORT_BYTES_${name}})")
    endforeach()
    string(APPEND text "\n#define ORV_${module}_EXPORT_COUNT ${count}\n")
    string(APPEND text "#define ORV_${module}_FIRST_ORDINAL ${ORV_WINDOWS_FIRST_ORDINAL_${module}}\n")
  endforeach()
  string(APPEND text "\n#define ORV_EXPORT_LIST(X) ORV_ORVDLL95_EXPORT_LIST(X)\n")
  string(APPEND text "#define ORV_EXPORT_COUNT ORV_ORVDLL95_EXPORT_COUNT\n")
  string(APPEND text "#define ORV_FIRST_ORDINAL ORV_ORVDLL95_FIRST_ORDINAL\n\n#endif\n")
  orv_write_if_changed(${out} "${text}")
endfunction()

cmake_policy(POP)
