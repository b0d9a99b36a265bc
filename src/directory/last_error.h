// last_error.h - the reason of the calling thread's last failure, behind
// OrvDirLastErrorText.
#ifndef ORV_DIRECTORY_LAST_ERROR_H
#define ORV_DIRECTORY_LAST_ERROR_H

#include <cstdint>
#include <string>

namespace orv {

// A store that knows more about a failure than its code can say (which
// server did not answer, which credential is unusable, what the server
// refused) notes it here, in words for an administrator. A reason never
// holds a secret: no password, and nothing read from a password file.
//
// The text is the calling thread's own. The exported functions clear it
// when they fail without noting a reason, so that it never stands beside a
// failure it does not explain; a call that succeeds leaves it alone.
class LastError {
 public:
  static void Set(std::string reason);
  static void Clear();
  static const std::string &Text();
  // Grows with every Set on this thread: a call that sees it unchanged
  // noted nothing.
  static uint64_t Serial();
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LAST_ERROR_H
