// The text form: quoting, hex, and the parser's faults with their lines.
#include "transfer/export_format.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_codec.h"

namespace orvreg {
namespace {

// Names are taken through QuoteName and back. Zero is left out of the full range because
// UnquoteName refuses a zero byte; the short names pin the edges of the printable range, 0x1f and
// 0x7f among them.
TEST(QuoteName, EveryByteReadsBackExactly) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  for (const std::string &name : {std::string(), std::string("plain"), std::string("a\"b\\c"),
                                  std::string("\x01\x1f\x7f\x80\xff"), all}) {
    const std::string quoted = QuoteName(name);
    for (char c : quoted) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "unescaped byte " << int(byte);
    }
    size_t pos = 0;
    std::string error;
    EXPECT_EQ(UnquoteName(quoted, &pos, &error), name) << error;
    // pos enters at the opening quote and must leave just past the closing one, so that a caller
    // can read on from there.
    EXPECT_EQ(pos, quoted.size());
  }
}

// The round trip above would accept any spelling that reads back, so this pins the exact one:
// doubled backslash, escaped quote, and two lower-case hex digits for other bytes, such as \x0a
// for a newline.
TEST(QuoteName, EscapesAsDocumented) {
  EXPECT_EQ(QuoteName("SOFTWARE\\ACME"), "\"SOFTWARE\\\\ACME\"");
  EXPECT_EQ(QuoteName("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(QuoteName("\xe4\n"), "\"\\xe4\\x0a\"");
}

TEST(UnquoteName, RefusesBadNames) {
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"name\"", "double quotes"},
      {"\"open", "closing quote"},
      {"\"bad \\q\"", "unknown escape"},
      {"\"\\x4\"", "two hex digits"},
      {"\"\\x00\"", "zero byte"},
      {"\"tab\there\"", "control byte"},
      {"\"ends\\", "inside an escape"},
  };
  for (const auto &c : cases) {
    size_t pos = 0;
    std::string error;
    EXPECT_FALSE(UnquoteName(c.text, &pos, &error).has_value()) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
}

TEST(HexDecode, AcceptsBothCasesAndRefusesTheRest) {
  // The length is given because the first byte is zero; a plain literal would stop there and give
  // an empty string.
  EXPECT_EQ(HexDecode("00aBfF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(HexDecode(""), std::string());
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

// Gathers the awkward shapes: a key with an empty name, a key whose name needs escapes, values of
// 0 and 512 bytes, and a key with no key record whose LIST instances jump from 2 to 7. Sequences
// must be kept as they are, not renumbered.
ExportContent EveryKindOfRecord() {
  ExportRecord key_record;
  key_record.is_key_record = true;
  ExportRecord empty_value{false, "EMPTY", 209, 0, "", 0};
  ExportRecord long_value{false, "LONG", 211, 0, std::string(512, '\xa5'), 0};
  ExportRecord gap_a{false, "LIST", 208, 2, std::string("\x00\x01", 2), 0};
  ExportRecord gap_b{false, "LIST", 208, 7, "x", 0};
  ExportContent content;
  content.keys.push_back({"", {key_record}, 0});
  content.keys.push_back({"A \"QUOTED\" \\ KEY\xe9", {key_record, empty_value, long_value}, 0});
  content.keys.push_back({"LISTS", {gap_a, empty_value, gap_b}, 0});
  return content;
}

TEST(ExportFormat, ParsesWhatItFormats) {
  const ExportContent content = EveryKindOfRecord();
  const std::string text = FormatExport(content);
  const ExportParseResult parsed = ParseExport(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error_line << ": " << parsed.error;
  // Parsed entries carry the line they were read from while the built ones have 0, so this passes
  // only if equality leaves line numbers out.
  EXPECT_EQ(parsed.content, content);
  EXPECT_EQ(FormatExport(parsed.content), text);
}

TEST(ExportFormat, ToleratesCommentsBlankLinesAndCrLf) {
  const ExportParseResult parsed = ParseExport(
      "; saved by hand\r\norvreg export 1\r\n\r\n  [\"K\"]  \r\n; a comment\r\nkey\r\n"
      "\"V\"  type=208   seq=3 data=AB\r\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  ASSERT_EQ(parsed.content.keys.size(), 1u);
  const ExportKey &key = parsed.content.keys[0];
  EXPECT_EQ(key.line, 4);
  ASSERT_EQ(key.records.size(), 2u);
  EXPECT_TRUE(key.records[0].is_key_record);
  EXPECT_EQ(key.records[1].sequence, 3);
  EXPECT_EQ(key.records[1].data, "\xab");
  EXPECT_EQ(key.records[1].line, 7);
}

TEST(ExportFormat, ReportsTheLineOfEachFault) {
  const std::string head = "orvreg export 1\n[\"K\"]\n";
  const struct {
    std::string text;
    int line;
    const char *error;
  } cases[] = {
      {"", 1, "empty"},
      {"[\"K\"]\n", 1, "first line"},
      {"orvreg export 1\nkey\n", 2, "before the first"},
      {head + "\"V\" type=212 seq=0 data=\n", 3, "type="},
      {head + "\"V\" type=207 seq=0 data=\n", 3, "type="},
      {head + "\"V\" type=208 seq=65536 data=\n", 3, "seq="},
      {head + "\"V\" type=208 seq=-1 data=\n", 3, "seq="},
      {head + "\"V\" type=208 seq=0 data=abc\n", 3, "hex"},
      {head + "\"V\" type=208 seq=0 data=" + std::string(1026, 'a') + "\n", 3, "at most 512"},
      {head + "\"V\" type=208 seq=0\n", 3, "expected a space"},
      {head + "\"V\" type=208 seq=0 data=00 more\n", 3, "after the data"},
      {head + "\"V\"type=208 seq=0 data=\n", 3, "space after the value name"},
      {head + "\"" + std::string(64, 'v') + "\" type=208 seq=0 data=\n", 3, "at most 63"},
      {"orvreg export 1\n[\"" + std::string(128, 'k') + "\"]\n", 2, "at most 127"},
      {"orvreg export 1\n[\"K\"] extra\n", 2, "nothing else"},
      {head + "value=1\n", 3, "expected a"},
      {head + "key\n\n\n\"V\" type=208 seq=0 data=0g\n", 6, "hex"},
  };
  for (const auto &c : cases) {
    const ExportParseResult parsed = ParseExport(c.text);
    EXPECT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error_line, c.line) << c.text;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.text << ": " << parsed.error;
    // A fault drops the keys read before it as well, so a caller cannot act on half a file.
    EXPECT_TRUE(parsed.content.keys.empty());
  }
}

}  // namespace
}  // namespace orvreg
