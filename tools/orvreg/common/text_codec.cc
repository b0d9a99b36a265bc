// Bytes outside printable ASCII are written as hex escapes, so every name survives the text form.
#include "common/text_codec.h"

namespace orvreg {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool NeedsHexEscape(unsigned char byte) { return byte < 0x20 || byte >= 0x7F; }

// The high half of the byte is written first, so 0xC3 becomes \xc3. The byte must be unsigned,
// since a negative value would shift to a negative index into the digit table.
void AppendHexEscape(std::string *out, unsigned char byte) {
  out->append("\\x");
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0x0F]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Both characters are printable but have a meaning inside the quotes, so each gets a
    // backslash: the name a"b is written as "a\"b".
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (NeedsHexEscape(byte)) {
      AppendHexEscape(&out, byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Works on a local index and moves *pos only on success; whatever follows the closing quote is
// left for the caller to judge.
std::optional<std::string> UnquoteName(std::string_view text, size_t *pos,
                                       std::string *error) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') {
    *error = "expected a name in double quotes";
    return std::nullopt;
  }
  ++i;
  std::string name;
  while (true) {
    if (i >= text.size()) {
      *error = "the name has no closing quote";
      return std::nullopt;
    }
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') break;
    // Bytes from 0x80 up are accepted here unescaped, although QuoteName writes them as escapes.
    if (byte < 0x20 || byte == 0x7F) {
      *error = "a control byte in a name must be written as \\xhh";
      return std::nullopt;
    }
    if (c != '\\') {
      name.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      *error = "the name ends inside an escape";
      return std::nullopt;
    }
    const char kind = text[i + 1];
    if (kind == '"' || kind == '\\') {
      name.push_back(kind);
      i += 2;
    } else if (kind == 'x') {
      // The bound is tested before each read and a missing digit counts as a bad one, so text that
      // stops after \x4 gives the same error as \x4g.
      const int high = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      const int low = i + 3 < text.size() ? HexValue(text[i + 3]) : -1;
      if (high < 0 || low < 0) {
        *error = "\\x must be followed by two hex digits";
        return std::nullopt;
      }
      // Refused although the escape is well formed, so no accepted name holds a zero byte; a raw
      // one already fails the control byte test above.
      if (high == 0 && low == 0) {
        *error = "a name cannot hold a zero byte";
        return std::nullopt;
      }
      name.push_back(static_cast<char>(high * 16 + low));
      i += 4;
    } else {
      *error = std::string("unknown escape \\") + kind + " in a name";
      return std::nullopt;
    }
  }
  *pos = i + 1;
  return name;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // The even count is what keeps hex[i + 1] below inside the text. Empty text decodes to an empty
  // string, not to nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// For display only, as the result is ambiguous: a line feed and a name made of the four characters
// \x0a come out the same.
std::string PrintableName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsHexEscape(byte)) {
      AppendHexEscape(&out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvreg
