// result_names.h - names for the codes the registry module and the directory
// client return, as they appear in the headers.
#ifndef ORVREG_RESULT_NAMES_H
#define ORVREG_RESULT_NAMES_H

#include <cstdint>
#include <string>

namespace orvreg {

// "TKORV_ERR_KEY_NOT_FOUND (4101)", "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"; a code
// that no header names comes out as "code N". The two sets of codes do not
// overlap, so one table serves both.
std::string NameOfCode(int32_t code);

// A few words on what the code means, for the line after the name.
const char *MeaningOfCode(int32_t code);

// Whether the directory client may know more about a failure with this code
// than the code says (OrvDirLastErrorText). Not for the registry's own
// verdicts on what it holds (no such key, a value too long), which no
// server's trouble explains.
bool DirectoryMayExplain(int32_t code);

}  // namespace orvreg

#endif  // ORVREG_RESULT_NAMES_H
