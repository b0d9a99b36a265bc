// char_upper.cc - CharUpperA under code page 1252.
#include <cstdint>

#include "platform/winapi.h"

namespace {

// The upper-case partner of one code page 1252 byte; bytes without one stay.
unsigned char UpperCp1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe ligature
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    default: return c;
  }
}

}  // namespace

extern "C" char *CharUpperA(char *text) {
  if (text == nullptr) return nullptr;
  for (char *p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(UpperCp1252(static_cast<unsigned char>(*p)));
  }
  return text;
}
