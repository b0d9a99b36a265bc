// prepared_name.h - a key or value name as the exports use it.
#ifndef ORV_API_PREPARED_NAME_H
#define ORV_API_PREPARED_NAME_H

#include <cstddef>
#include <string>

namespace orv {

// The export's own upper-cased copy of a caller's name. The caller's string
// is only read, never written; a null pointer is the empty name. A name longer
// than its record field is refused rather than cut, and is read no further
// than one byte past the limit.
class PreparedName {
 public:
  // False when the name has more than max_length bytes; nothing is kept then.
  // May throw std::bad_alloc, which the export frame reports.
  bool Prepare(const char *name, size_t max_length);

  const char *c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace orv

#endif  // ORV_API_PREPARED_NAME_H
