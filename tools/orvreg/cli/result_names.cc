// Codes are looked up in one table of names and meanings.
#include "cli/result_names.h"

#include <iterator>

#include "tkorv.h"

namespace orvreg {
namespace {

// One row of the table. Its strings are literals, so pointers to them stay valid for the whole
// run.
struct CodeName {
  int32_t code;
  const char *name;
  const char *meaning;
};

// The # operator spells the argument as written, without expanding it, so a name cannot drift from
// its constant: ORVREG_CODE(TKORV_ERR_FAILED, m) gives {TKORV_ERR_FAILED, "TKORV_ERR_FAILED", m}.
#define ORVREG_CODE(c, m) {c, #c, m}

// Order has no meaning for distinct codes, but Find stops at the first match, so a second row with
// the same code would never be seen. TKORV_OK and ORVDIR_OK have no row: callers look up failures.
constexpr CodeName kCodeNames[] = {
    ORVREG_CODE(TKORV_ERR_FAILED, "the registry call failed"),
    ORVREG_CODE(TKORV_ERR_KEY_EXISTS, "the key already exists"),
    ORVREG_CODE(TKORV_ERR_VALUE_TOO_LONG, "value data is longer than 512 bytes"),
    ORVREG_CODE(TKORV_ERR_BUFFER_TOO_SMALL, "the buffer is shorter than the stored value"),
    ORVREG_CODE(TKORV_ERR_BAD_VALUE_TYPE, "the value type is outside 208 to 211"),
    ORVREG_CODE(TKORV_ERR_MULTIPLE_INSTANCES, "the value has more than one instance"),
    ORVREG_CODE(TKORV_ERR_KEY_NOT_FOUND, "no record carries the key"),
    ORVREG_CODE(TKORV_ERR_VALUE_NOT_FOUND, "the key carries no such value"),
    ORVREG_CODE(TKORV_ERR_NO_SUCH_OBJECT, "the directory object does not exist"),
    ORVREG_CODE(TKORV_ERR_NO_SUCH_ATTRIBUTE, "the object's class has no registry streams"),
    ORVREG_CODE(TKORV_ERR_ALREADY_IN_CLASS, "the class already lists the registry streams"),
    ORVREG_CODE(TKORV_ERR_NO_SUCH_CLASS, "the class does not exist"),
    ORVREG_CODE(TKORV_ERR_NOT_MULTI_VALUE, "the registry is not open in multi-value mode"),
    ORVREG_CODE(TKORV_ERR_BAD_STREAM, "the Data stream was written with another slot size"),
    ORVREG_CODE(TKORV_ERR_NO_ACCESS, "the directory refused the Data stream its first value"),
    ORVREG_CODE(TKORV_ERR_STREAM_REFUSED, "the directory refused to open the Data stream"),
    ORVREG_CODE(ORVDIR_ERR_REFUSED, "the stream was refused (read-only object)"),
    ORVREG_CODE(ORVDIR_ERR_BAD_CONTEXT, "unknown or freed directory context"),
    ORVREG_CODE(ORVDIR_ERR_NO_MEMORY, "out of memory"),
    ORVREG_CODE(ORVDIR_ERR_IO, "the file system failed"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_OBJECT, "the object does not exist"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_VALUE, "the attribute has no value"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_ATTRIBUTE, "the attribute is not listed or not defined"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_CLASS, "the class does not exist"),
    ORVREG_CODE(ORVDIR_ERR_ALREADY_EXISTS, "it already exists"),
    ORVREG_CODE(ORVDIR_ERR_VALUE_EXISTS, "the attribute already has a value"),
    ORVREG_CODE(ORVDIR_ERR_BAD_NAME, "the name is empty or the tree cannot hold it"),
    ORVREG_CODE(ORVDIR_ERR_BAD_ARGUMENT, "bad argument"),
    ORVREG_CODE(ORVDIR_ERR_REQUEST_FULL, "the request buffer is full"),
    ORVREG_CODE(ORVDIR_ERR_BAD_REQUEST, "the request buffer is not set up for this"),
    ORVREG_CODE(ORVDIR_ERR_ALREADY_IN_CLASS, "the class already lists the attribute"),
    ORVREG_CODE(ORVDIR_ERR_NO_ACCESS, "the object is read-only"),
    ORVREG_CODE(ORVDIR_ERR_LOCKED, "another holder has the registry open"),
};

#undef ORVREG_CODE

// Scans the rows in order and returns a pointer into the table, which the caller must not free, or
// null when no row has the code.
const CodeName *Find(int32_t code) {
  for (const CodeName &entry : kCodeNames) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// A listed code gives its name and number, as in "TKORV_ERR_KEY_NOT_FOUND (4101)"; an unlisted one
// keeps its number as "code N", so the message still tells which result came back.
std::string NameOfCode(int32_t code) {
  const CodeName *entry = Find(code);
  if (entry == nullptr) return "code " + std::to_string(code);
  return std::string(entry->name) + " (" + std::to_string(code) + ")";
}

// Never returns null, so ToolError::FromCode can append the result to its message without a test.
const char *MeaningOfCode(int32_t code) {
  const CodeName *entry = Find(code);
  return entry == nullptr ? "unknown result" : entry->meaning;
}

}  // namespace orvreg
