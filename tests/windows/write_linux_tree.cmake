# Writes, with the build host's case-sensitive file names, the tree that
# windows_directory_names reads as one written on Linux: attributes "X" and
# "x", class "C" listing both, object "O" with a value of "X" ("upper") and
# object "o" with a value of "x" ("lower").
#   cmake -DTREE=<folder> -P write_linux_tree.cmake
if(NOT TREE)
  message(FATAL_ERROR "TREE is not set")
endif()
file(REMOVE_RECURSE "${TREE}")
file(WRITE "${TREE}/schema/attributes/X" "1 21")
file(WRITE "${TREE}/schema/attributes/x" "1 21")
file(WRITE "${TREE}/schema/classes/C" "X\nx\n")
file(WRITE "${TREE}/objects/O/class" "C")
file(WRITE "${TREE}/objects/O/values/X" "upper")
file(WRITE "${TREE}/objects/o/class" "C")
file(WRITE "${TREE}/objects/o/values/x" "lower")
