// The text is parsed and printed line by line: a section line per key, a line per value record.
#include "transfer/export_format.h"

#include <charconv>
#include <optional>

#include "common/text_codec.h"
#include "tkorv.h"

namespace orvreg {
namespace {

constexpr std::string_view kKeyRecordLine = "key";
constexpr std::string_view kTypeField = "type=";
constexpr std::string_view kSequenceField = "seq=";
constexpr std::string_view kDataField = "data=";

// Parses one line; any fault is stored in error and ends the line.
class LineReader {
 public:
  // Keeps a view and no copy, so the text of the line must outlive the reader.
  explicit LineReader(std::string_view line) : line_(line) {}

  bool AtEnd() const { return pos_ >= line_.size(); }
  // Relies on pos_ never passing the end of the line, since substr throws for a start beyond it.
  // The methods here move pos_ only over text they have found.
  std::string_view Rest() const { return line_.substr(pos_); }

  // Sets no error text, unlike Name, Number and Data; the caller words the fault, as it knows what
  // the whole line should look like.
  bool Expect(char c) {
    if (pos_ < line_.size() && line_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Takes any run of spaces but no tabs, and returns false when there was none, which lets callers
  // insist on a separator.
  bool SkipSpaces() {
    const size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    return pos_ > start;
  }

  std::optional<std::string> Name(std::string *error) {
    return UnquoteName(line_, &pos_, error);
  }

  // "<field><decimal>" within [low, high].
  std::optional<unsigned> Number(std::string_view field, unsigned low, unsigned high,
                                 std::string *error) {
    if (Rest().substr(0, field.size()) != field) {
      *error = "expected " + std::string(field);
      return std::nullopt;
    }
    pos_ += field.size();
    const char *begin = line_.data() + pos_;
    const char *end = line_.data() + line_.size();
    unsigned value = 0;
    // For an unsigned value from_chars takes no sign and no leading space, and reports overflow
    // through ec. It stops at the first non-digit: "type=208 seq=0" gives 208 and leaves pos_ at
    // the space, while "type=208x" is caught by the caller's check for a space.
    const auto [next, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || next == begin || value < low || value > high) {
      *error = std::string(field) + " needs a number from " + std::to_string(low) + " to " +
               std::to_string(high);
      return std::nullopt;
    }
    pos_ += static_cast<size_t>(next - begin);
    return value;
  }

  // "data=HEX" up to the next space or the end of the line.
  std::optional<std::string> Data(std::string *error) {
    if (Rest().substr(0, kDataField.size()) != kDataField) {
      *error = "expected data=";
      return std::nullopt;
    }
    pos_ += kDataField.size();
    size_t end = line_.find(' ', pos_);
    if (end == std::string_view::npos) end = line_.size();
    // For "data=2f757372" this decodes eight digits to the four bytes "/usr". With nothing after
    // the equals sign the view is empty, the form an empty value takes.
    std::optional<std::string> bytes = HexDecode(line_.substr(pos_, end - pos_));
    if (!bytes) {
      *error = "data must be hex digits, two a byte";
      return std::nullopt;
    }
    pos_ = end;
    return bytes;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

std::string_view TrimLine(std::string_view line) {
  // Removing '\r' lets files with CRLF line ends parse. Spaces within a name are not touched,
  // because its quotes stand outside them.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool ParseSection(std::string_view line, ExportKey *key, std::string *error) {
  LineReader reader(line);
  // The result is not needed: ParseExport calls this only for lines that begin with '['.
  reader.Expect('[');
  std::optional<std::string> name = reader.Name(error);
  if (!name) return false;
  if (!reader.Expect(']') || !reader.AtEnd()) {
    *error = "a section line is [\"KEY NAME\"] and nothing else";
    return false;
  }
  if (name->size() > TKORV_MAX_KEY_NAME) {
    *error = "the key name is " + std::to_string(name->size()) + " bytes; at most " +
             std::to_string(TKORV_MAX_KEY_NAME) + " fit";
    return false;
  }
  // The key is changed only here, after every check has passed.
  key->name = std::move(*name);
  return true;
}

// The fields have one fixed order (name, type, seq, data), with at least one space between them.
// The first fault ends the parse, and `record` is filled only once the whole line has passed.
bool ParseValueRecord(std::string_view line, ExportRecord *record, std::string *error) {
  LineReader reader(line);
  std::optional<std::string> name = reader.Name(error);
  if (!name) return false;
  if (name->size() > TKORV_MAX_VALUE_NAME) {
    *error = "the value name is " + std::to_string(name->size()) + " bytes; at most " +
             std::to_string(TKORV_MAX_VALUE_NAME) + " fit";
    return false;
  }
  if (!reader.SkipSpaces()) {
    *error = "expected a space after the value name";
    return false;
  }
  std::optional<unsigned> type =
      reader.Number(kTypeField, TKORV_TYPE_FIRST, TKORV_TYPE_LAST, error);
  if (!type) return false;
  if (!reader.SkipSpaces()) {
    *error = "expected a space after the type";
    return false;
  }
  // The upper bound is the largest 16-bit value, so the cast to uint16_t below loses nothing.
  std::optional<unsigned> sequence = reader.Number(kSequenceField, 0, 0xFFFF, error);
  if (!sequence) return false;
  if (!reader.SkipSpaces()) {
    *error = "expected a space after the sequence";
    return false;
  }
  std::optional<std::string> data = reader.Data(error);
  if (!data) return false;
  // Data stops at the first space, so a line such as "data=2f 75" is refused here instead of
  // losing its second part.
  if (!reader.AtEnd()) {
    *error = "unexpected text after the data";
    return false;
  }
  // The limit applies to the decoded bytes, which are half as many as the hex digits.
  if (data->size() > TKORV_MAX_VALUE_LENGTH) {
    *error = "the data is " + std::to_string(data->size()) + " bytes; a value holds at most " +
             std::to_string(TKORV_MAX_VALUE_LENGTH);
    return false;
  }
  record->value_name = std::move(*name);
  record->type = static_cast<uint8_t>(*type);
  record->sequence = static_cast<uint16_t>(*sequence);
  record->data = std::move(*data);
  return true;
}

}  // namespace

std::string FormatValueRecord(const ExportRecord &record) {
  return QuoteName(record.value_name) + " type=" + std::to_string(record.type) +
         " seq=" + std::to_string(record.sequence) + " data=" + HexEncode(record.data);
}

std::string FormatExport(const ExportContent &content) {
  std::string out(kExportSignature);
  out.push_back('\n');
  for (const ExportKey &key : content.keys) {
    // The blank line before each section is for the reader alone, as ParseExport skips it. A key
    // without records still gets its section, so it survives a round trip.
    out.append("\n[").append(QuoteName(key.name)).append("]\n");
    for (const ExportRecord &record : key.records) {
      // A key record is written as the bare word; its other fields are not printed.
      out.append(record.is_key_record ? std::string(kKeyRecordLine) : FormatValueRecord(record));
      out.push_back('\n');
    }
  }
  return out;
}

ExportParseResult ParseExport(std::string_view text) {
  ExportParseResult result;
  auto fail = [&result](int line, std::string message) {
    result.error_line = line;
    result.error = std::move(message);
    // Drops the keys parsed so far, so that a failed result never carries part of an export.
    result.content.keys.clear();
    return result;
  };

  int line_number = 0;
  bool seen_signature = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; `start` then lands one past it
    // and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimLine(text.substr(start, end - start));
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that reported numbers match the lines
    // of the text.
    ++line_number;

    // Stands before the signature test, so blank lines and comments may come ahead of the
    // signature. The empty test must come first, as front() needs a character.
    if (line.empty() || line.front() == ';') continue;
    if (!seen_signature) {
      if (line != kExportSignature) {
        return fail(line_number,
                    "not an orvreg export: the first line must be \"" +
                        std::string(kExportSignature) + "\"");
      }
      seen_signature = true;
      continue;
    }

    std::string error;
    if (line.front() == '[') {
      ExportKey key;
      key.line = line_number;
      if (!ParseSection(line, &key, &error)) return fail(line_number, error);
      // Sections are not merged: a name that appears twice gives two keys, in the order of the
      // text.
      result.content.keys.push_back(std::move(key));
      continue;
    }
    if (result.content.keys.empty()) {
      return fail(line_number, "a record before the first [\"KEY\"] section");
    }
    ExportRecord record;
    record.line = line_number;
    if (line == kKeyRecordLine) {
      record.is_key_record = true;
    } else if (line.front() == '"') {
      if (!ParseValueRecord(line, &record, &error)) return fail(line_number, error);
    } else {
      return fail(line_number,
                  "expected a [\"KEY\"] section, \"key\" or a \"VALUE\" type=... line");
    }
    // Records join the section opened last, in the order of their lines; the check above made sure
    // there is one.
    result.content.keys.back().records.push_back(std::move(record));
  }
  if (!seen_signature) {
    return fail(line_number == 0 ? 1 : line_number, "the file is empty: not an orvreg export");
  }
  return result;
}

}  // namespace orvreg
