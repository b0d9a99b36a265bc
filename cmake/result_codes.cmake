# Reads the failure codes the public headers define and writes the table of
# their names and meanings that src/api/result_codes.cc includes, so that a
# program tells a person what a code means in the header's own words.
#
# A code is "#define NAME VALUE" or "#define NAME (VALUE)" with NAME
# TKORV_ERR_* or ORVDIR_ERR_*; its meaning is the comment that follows it on
# its line, continued on the lines below until "*/". A leading "TKORVOpen: "
# (the call that gives the code) is left out of the meaning. A code without
# such a comment, or a name or value defined twice, stops the configure with
# the header's line.

cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

# One row of the table: the name spelled as the macro (so the compiler checks
# it is defined), then the name and the meaning as C strings.
function(_orv_result_code_row out name meaning)
  string(REGEX REPLACE "[ \t]+" " " meaning "${meaning}")
  string(STRIP "${meaning}" meaning)
  string(REGEX REPLACE "^TKORV[A-Za-z]+: " "" meaning "${meaning}")
  if(meaning STREQUAL "")
    message(FATAL_ERROR "${name}: its comment says nothing")
  endif()
  string(REPLACE "\\" "\\\\" meaning "${meaning}")
  string(REPLACE "\"" "\\\"" meaning "${meaning}")
  set(${out} "    {${name}, \"${name}\", \"${meaning}\"},\n" PARENT_SCOPE)
endfunction()

# orv_write_result_codes(OUT HEADER...)
function(orv_write_result_codes out)
  set(rows "")
  set(names)
  set(values)
  foreach(header IN LISTS ARGN)
    file(STRINGS ${header} lines)
    set(number 0)
    set(pending "")  # the name of a code whose comment goes on below
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(NOT pending STREQUAL "")
        if(line MATCHES "^(.*)\\*/[ \t]*$")
          string(APPEND meaning " ${CMAKE_MATCH_1}")
          _orv_result_code_row(row ${pending} "${meaning}")
          string(APPEND rows "${row}")
          set(pending "")
        else()
          string(APPEND meaning " ${line}")
        endif()
        continue()
      endif()
      if(NOT line MATCHES "^#define[ \t]+((TKORV|ORVDIR)_ERR_[A-Z0-9_]+)[ \t]+\\(?(-?[0-9]+)\\)?[ \t]*(.*)$")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_3})
      set(rest "${CMAKE_MATCH_4}")
      set(where "${header}:${number}")
      if(name IN_LIST names)
        message(FATAL_ERROR "${where}: ${name} is defined twice")
      endif()
      if(value IN_LIST values)
        message(FATAL_ERROR "${where}: ${name} has the value ${value} of another code")
      endif()
      list(APPEND names ${name})
      list(APPEND values ${value})
      if(rest MATCHES "^/\\*(.*)\\*/[ \t]*$")
        _orv_result_code_row(row ${name} "${CMAKE_MATCH_1}")
        string(APPEND rows "${row}")
      elseif(rest MATCHES "^/\\*(.*)$")
        set(meaning "${CMAKE_MATCH_1}")
        set(pending ${name})
      else()
        message(FATAL_ERROR "${where}: ${name} has no comment beside it that says what it means")
      endif()
    endforeach()
    if(NOT pending STREQUAL "")
      message(FATAL_ERROR "${header}: the comment of ${pending} has no end")
    endif()
  endforeach()
  if(rows STREQUAL "")
    message(FATAL_ERROR "no result codes found in ${ARGN}")
  endif()
  set(text "// Made by cmake/result_codes.cmake from the public headers' comments.\n")
  string(APPEND text "${rows}")
  orv_write_if_changed(${out} "${text}")
endfunction()

cmake_policy(POP)
