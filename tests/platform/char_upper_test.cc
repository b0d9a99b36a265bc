// CharUpperA against code page 1252, byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/winapi.h"

namespace {

// Every lower-case letter of code page 1252 that has an upper-case partner,
// with that partner, written out from the code page's chart.
constexpr std::array<std::pair<unsigned char, unsigned char>, 60> kLetterPairs = {{
    {'a', 'A'}, {'b', 'B'}, {'c', 'C'}, {'d', 'D'}, {'e', 'E'}, {'f', 'F'}, {'g', 'G'},
    {'h', 'H'}, {'i', 'I'}, {'j', 'J'}, {'k', 'K'}, {'l', 'L'}, {'m', 'M'}, {'n', 'N'},
    {'o', 'O'}, {'p', 'P'}, {'q', 'Q'}, {'r', 'R'}, {'s', 'S'}, {'t', 'T'}, {'u', 'U'},
    {'v', 'V'}, {'w', 'W'}, {'x', 'X'}, {'y', 'Y'}, {'z', 'Z'},
    {0x9A, 0x8A},  // s caron
    {0x9C, 0x8C},  // oe
    {0x9E, 0x8E},  // z caron
    {0xFF, 0x9F},  // y diaeresis
    {0xE0, 0xC0}, {0xE1, 0xC1}, {0xE2, 0xC2}, {0xE3, 0xC3}, {0xE4, 0xC4}, {0xE5, 0xC5},  // a
    {0xE6, 0xC6},                                                                      // ae
    {0xE7, 0xC7},                                                                      // c cedilla
    {0xE8, 0xC8}, {0xE9, 0xC9}, {0xEA, 0xCA}, {0xEB, 0xCB},                            // e
    {0xEC, 0xCC}, {0xED, 0xCD}, {0xEE, 0xCE}, {0xEF, 0xCF},                            // i
    {0xF0, 0xD0},                                                                      // eth
    {0xF1, 0xD1},                                                                      // n tilde
    {0xF2, 0xD2}, {0xF3, 0xD3}, {0xF4, 0xD4}, {0xF5, 0xD5}, {0xF6, 0xD6},              // o
    {0xF8, 0xD8},                                                                      // o slash
    {0xF9, 0xD9}, {0xFA, 0xDA}, {0xFB, 0xDB}, {0xFC, 0xDC},                            // u
    {0xFD, 0xDD},                                                                      // y acute
    {0xFE, 0xDE},                                                                      // thorn
}};

// Starts from the identity table and lays the pairs over it, so a byte with no entry in
// kLetterPairs is expected back unchanged. 0x9A becomes 0x8A, while '1', the capitals and 0xDF,
// the sharp s, keep their own value.
std::array<unsigned char, 256> ExpectedUpper() {
  std::array<unsigned char, 256> upper;
  for (int c = 0; c < 256; ++c) upper[c] = static_cast<unsigned char>(c);
  for (auto [lower, capital] : kLetterPairs) upper[lower] = capital;
  return upper;
}

TEST(CharUpperA, EveryByteValueMatchesCodePage1252) {
  const std::array<unsigned char, 256> expected = ExpectedUpper();
  // Byte 0 is left out because it is the terminator and would make the string empty.
  for (int c = 1; c < 256; ++c) {
    char text[2] = {static_cast<char>(c), '\0'};
    CharUpperA(text);
    // Both sides have to be unsigned: where plain char is signed, 0xE0 reads back as -32 and would
    // not equal the expected 192 or even its own value 224.
    EXPECT_EQ(static_cast<unsigned char>(text[0]), expected[c]) << "byte 0x" << std::hex << c;
    EXPECT_EQ(text[1], '\0');
  }
}

TEST(CharUpperA, WorksInPlaceOverAWholeString) {
  const std::array<unsigned char, 256> expected = ExpectedUpper();
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string text = all;
  // The call converts the buffer it is given and returns that same pointer. The copy in all stays
  // unconverted, so the loop below can look up what each position held before.
  EXPECT_EQ(CharUpperA(text.data()), text.data());
  for (size_t i = 0; i < all.size(); ++i) {
    // The cast on the index matters as well, since a negative char would index outside the table.
    EXPECT_EQ(static_cast<unsigned char>(text[i]),
              expected[static_cast<unsigned char>(all[i])]);
  }
}

TEST(CharUpperA, StopsAtTheTerminator) {
  char text[] = {'a', 'b', '\0', 'c', 'd', '\0'};
  CharUpperA(text);
  // memcmp over six bytes looks past the inner zero, where a string compare would stop after "AB".
  // The literal has five characters plus its own terminator, which matches the last element of
  // text.
  EXPECT_EQ(std::memcmp(text, "AB\0cd", 6), 0);
}

TEST(CharUpperA, NullAndEmpty) {
  EXPECT_EQ(CharUpperA(nullptr), nullptr);
  char empty[] = "";
  // An empty string is still a valid buffer, so its own address comes back, not null.
  EXPECT_EQ(CharUpperA(empty), empty);
  EXPECT_EQ(empty[0], '\0');
}

}  // namespace
