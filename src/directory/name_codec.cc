// name_codec.cc - the %XX encoding of names.
#include "directory/name_codec.h"

namespace orv {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsKept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not an encoding we write
}

}  // namespace

std::string NameCodec::Encode(const std::string &name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsKept(c)) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHexDigits[c >> 4]);
      encoded.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return encoded;
}

std::optional<std::string> NameCodec::Decode(const std::string &encoded) {
  std::string name;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (IsKept(c)) {
      name.push_back(encoded[i]);
      continue;
    }
    if (c != '%' || i + 2 >= encoded.size()) return std::nullopt;
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>((high << 4) | low);
    if (IsKept(byte)) return std::nullopt;  // we never escape a kept byte
    name.push_back(static_cast<char>(byte));
    i += 2;
  }
  return name;
}

bool NameCodec::IsUsable(const std::string &name) {
  if (name.empty()) return false;
  size_t length = 0;
  for (char ch : name) length += IsKept(static_cast<unsigned char>(ch)) ? 1 : 3;
  if (length > kMaxEncodedLength) return false;
#if defined(_WIN32)
  // Windows opens the device, not a file, under such a name: a lookup would
  // find a "file" that is always there and a creation would write nowhere.
  // These names are refused everywhere on Windows, lookups included, as any
  // other name the tree cannot hold; on POSIX they are ordinary names.
  if (NamesWindowsDevice(Encode(name))) return false;
#endif
  return true;
}

bool NameCodec::NamesWindowsDevice(const std::string &encoded) {
  // Windows also takes "NUL.txt" or "NUL " for the device, but the encoding
  // writes "." and " " as %XX, so only the bare device name is left to catch.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string name;
  for (char c : encoded) name.push_back(upper(c));
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  return name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) &&
         name[3] >= '1' && name[3] <= '9';
}

}  // namespace orv
