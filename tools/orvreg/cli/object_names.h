// object_names.h - directory names (objects, classes, machines) as the tool
// prints them and reads them back from its command line.
//
// A name made only of letters, digits and _ - . : @ + , / = % ~ (and not
// beginning with -) is printed as it is; any other name in double quotes,
// with \" \\ and \xhh escapes as the export writes names. An argument that
// begins with a double quote is read that way, so every name the tree
// holds, however awkward (spaces, quotes, backslashes, control bytes,
// bytes beyond ASCII), goes back as `object list` or `machine list` printed it.
#ifndef ORVREG_OBJECT_NAMES_H
#define ORVREG_OBJECT_NAMES_H

#include <optional>
#include <string>
#include <string_view>

namespace orvreg {

std::string ListedName(std::string_view name);

// The name an argument stands for; nullopt and *error for a quoted one
// that is cut short, holds a bad escape or text after its closing quote,
// or stands for the empty name.
std::optional<std::string> NameFromArgument(const std::string &argument, std::string *error);

}  // namespace orvreg

#endif  // ORVREG_OBJECT_NAMES_H
