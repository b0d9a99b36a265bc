// name_codec.h - how a directory name becomes one file-system name.
#ifndef ORV_DIRECTORY_NAME_CODEC_H
#define ORV_DIRECTORY_NAME_CODEC_H

#include <cstddef>
#include <optional>
#include <string>

namespace orv {

// Names are data, never paths. The encoding keeps A-Z a-z 0-9 _ - and writes
// every other byte as %XX (upper-case hex), so "." and ".." and "/" cannot
// appear, no two names share an encoding and no encoding starts with ".":
// names starting with "." are free for the tree's own temporary files.
class NameCodec {
 public:
  // The longest encoded name a file system holds in one path component.
  static constexpr size_t kMaxEncodedLength = 255;

  static std::string Encode(const std::string &name);
  // The name whose encoding is exactly encoded, or nothing for any other text.
  static std::optional<std::string> Decode(const std::string &encoded);
  // A name is usable when it is not empty, its encoding fits and, on
  // Windows, its encoding is no device name.
  static bool IsUsable(const std::string &name);
  // Whether Windows takes this encoded name for a device (CON, PRN, AUX,
  // NUL, COM1-COM9, LPT1-LPT9, in any case) instead of a file.
  static bool NamesWindowsDevice(const std::string &encoded);
};

}  // namespace orv

#endif  // ORV_DIRECTORY_NAME_CODEC_H
