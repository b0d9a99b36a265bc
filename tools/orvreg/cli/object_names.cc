// The bare form is kept to bytes no shell takes apart, so a listed name can
// be pasted as well as read by a script.
#include "cli/object_names.h"

#include <cstring>

#include "common/text_codec.h"

namespace orvreg {
namespace {

bool Bare(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("_-.:@+,/=%~", c) != nullptr;
}

}  // namespace

std::string ListedName(std::string_view name) {
  bool bare = !name.empty() && name.front() != '-';
  for (char c : name) bare = bare && Bare(static_cast<unsigned char>(c));
  return bare ? std::string(name) : QuoteName(name);
}

std::optional<std::string> NameFromArgument(const std::string &argument, std::string *error) {
  if (argument.empty() || argument.front() != '"') return argument;
  size_t pos = 0;
  std::optional<std::string> name = UnquoteName(argument, &pos, error);
  if (!name) return std::nullopt;
  if (pos != argument.size()) {
    *error = "text after the closing quote (a quoted name is the whole argument)";
    return std::nullopt;
  }
  if (name->empty()) {
    *error = "the empty name";
    return std::nullopt;
  }
  return name;
}

}  // namespace orvreg
