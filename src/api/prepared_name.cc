// A name is measured without reading past its limit, copied and upper-cased with CharUpperA.
#include "api/prepared_name.h"

#include <cstring>

#include "platform/winapi.h"

namespace orv {

bool PreparedName::Prepare(const char *name, size_t max_length) {
  if (name == nullptr) name = "";
  size_t length = strnlen(name, max_length + 1);
  if (length > max_length) return false;
  text_.assign(name, length);
  CharUpperA(text_.data());
  return true;
}

}  // namespace orv
