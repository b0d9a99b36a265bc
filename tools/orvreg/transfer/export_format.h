// export_format.h - the text form of a registry's keys and values.
//
//   orvreg export 1                      first line, always
//   ["SOFTWARE\\ACME"]                   a section per key name
//   key                                  the key record, when the key has one
//   "PATH" type=208 seq=0 data=2f757372  one line per value instance
//
// Records stand in record-number order within their section. Blank lines and
// lines that begin with ';' are ignored. Names are quoted as text_codec.h
// says; data is hex (nothing after "data=" for an empty value).
#ifndef ORVREG_EXPORT_FORMAT_H
#define ORVREG_EXPORT_FORMAT_H

#include <string>
#include <string_view>

#include "transfer/export_content.h"

namespace orvreg {

inline constexpr std::string_view kExportSignature = "orvreg export 1";

std::string FormatExport(const ExportContent &content);

// "<quoted name> type=T seq=S data=HEX", the line of one value instance.
std::string FormatValueRecord(const ExportRecord &record);

struct ExportParseResult {
  ExportContent content;
  int error_line = 0;  // 0 when the text parsed
  std::string error;

  bool ok() const { return error_line == 0; }
};

// Reads the whole text; stops at the first fault and reports its line. Checks
// what the registry itself would refuse (name lengths, types, data longer than
// a value holds) so that an import finds it before it changes anything.
ExportParseResult ParseExport(std::string_view text);

}  // namespace orvreg

#endif  // ORVREG_EXPORT_FORMAT_H
