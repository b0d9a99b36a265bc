// text_codec.h - how names and bytes are written in the tool's text.
//
// A name is written in double quotes; a quote, a backslash, a control byte
// (below 0x20, and 0x7F) and a byte above 127 are escaped (\" \\ \xhh), so a
// name of any bytes reads back exactly and prints safely. Data is written as
// lower-case hex, two digits a byte.
#ifndef ORVREG_TEXT_CODEC_H
#define ORVREG_TEXT_CODEC_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvreg {

std::string QuoteName(std::string_view name);

// Reads a quoted name starting at text[*pos] (which must be the opening
// quote) and leaves *pos after the closing quote. On a fault returns nullopt
// and sets *error; *pos is then unspecified.
std::optional<std::string> UnquoteName(std::string_view text, size_t *pos,
                                       std::string *error);

std::string HexEncode(std::string_view bytes);

// Accepts upper- and lower-case digits; nullopt for an odd count or a
// character that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// The name as a terminal can show it: printable ASCII as it is, everything
// else escaped as in QuoteName, but without the quotes and without escaping
// quotes and backslashes (which are common in key names).
std::string PrintableName(std::string_view name);

}  // namespace orvreg

#endif  // ORVREG_TEXT_CODEC_H
