// Codes are looked up in one table of the headers' names and meanings.
#include "common/result_names.h"

#include <iterator>

#include "tkorv.h"

namespace orvreg {
namespace {

struct CodeName {
  int32_t code;
  const char *name;
  const char *meaning;
};

#define ORVREG_CODE(c, m) {c, #c, m}

// The names are the headers' own (the macro spells them); each meaning is
// the comment beside its #define in tkorv.h or orvdir.h, in the same words.
constexpr CodeName kCodeNames[] = {
    ORVREG_CODE(TKORV_ERR_FAILED, "the call failed without a code of its own"),
    ORVREG_CODE(TKORV_ERR_KEY_EXISTS, "the key already exists"),
    ORVREG_CODE(TKORV_ERR_VALUE_TOO_LONG, "value data longer than 512 bytes"),
    ORVREG_CODE(TKORV_ERR_BUFFER_TOO_SMALL, "the buffer is shorter than the value"),
    ORVREG_CODE(TKORV_ERR_BAD_VALUE_TYPE, "a value type outside 208 to 211"),
    ORVREG_CODE(TKORV_ERR_MULTIPLE_INSTANCES, "the value has several instances"),
    ORVREG_CODE(TKORV_ERR_KEY_NOT_FOUND, "no record carries the key"),
    ORVREG_CODE(TKORV_ERR_VALUE_NOT_FOUND, "the key carries no such value"),
    ORVREG_CODE(TKORV_ERR_NO_SUCH_OBJECT, "the directory object does not exist"),
    ORVREG_CODE(TKORV_ERR_NO_SUCH_ATTRIBUTE, "the class lacks a stream attribute"),
    ORVREG_CODE(TKORV_ERR_ALREADY_IN_CLASS, "the class already lists the registry streams"),
    ORVREG_CODE(TKORV_ERR_NO_SUCH_CLASS, "the class does not exist"),
    ORVREG_CODE(TKORV_ERR_NOT_MULTI_VALUE, "a multi-value call on a handle not in that mode"),
    ORVREG_CODE(TKORV_ERR_BAD_STREAM, "a stream written with another slot size"),
    ORVREG_CODE(TKORV_ERR_NO_ACCESS, "a stream could not get its first value"),
    ORVREG_CODE(TKORV_ERR_STREAM_REFUSED,
                "the directory refused a stream, or another process holds the registry"),
    ORVREG_CODE(ORVDIR_ERR_REFUSED, "stream refused (read-only object)"),
    ORVREG_CODE(ORVDIR_ERR_BAD_CONTEXT, "unknown or freed context"),
    ORVREG_CODE(ORVDIR_ERR_NO_MEMORY, "out of memory"),
    ORVREG_CODE(ORVDIR_ERR_IO, "the file system or the directory server failed"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_OBJECT, "object not there"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_VALUE, "attribute without a value"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_ATTRIBUTE, "attribute not listed or not defined"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_CLASS, "class not there"),
    ORVREG_CODE(ORVDIR_ERR_ALREADY_EXISTS, "object, class or attribute already there"),
    ORVREG_CODE(ORVDIR_ERR_VALUE_EXISTS, "the attribute already has a value"),
    ORVREG_CODE(ORVDIR_ERR_BAD_NAME, "empty name, or one the tree cannot hold"),
    ORVREG_CODE(ORVDIR_ERR_BAD_ARGUMENT, "null pointer or value out of range"),
    ORVREG_CODE(ORVDIR_ERR_REQUEST_FULL, "the request buffer has no room left"),
    ORVREG_CODE(ORVDIR_ERR_BAD_REQUEST, "request buffer not initialised for this"),
    ORVREG_CODE(ORVDIR_ERR_ALREADY_IN_CLASS, "the class already lists the attribute"),
    ORVREG_CODE(ORVDIR_ERR_NO_ACCESS, "change to a read-only object"),
    ORVREG_CODE(ORVDIR_ERR_LOCKED, "the stream is locked by another holder"),
    ORVREG_CODE(ORVDIR_ERR_LOCK_LOST, "another holder took this stream's lock over"),
    ORVREG_CODE(ORVDIR_ERR_UNREACHABLE, "no server of the tree answers"),
    ORVREG_CODE(ORVDIR_ERR_BIND_REFUSED, "the server refused the credentials"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_BASE, "the tree's base DN is not on the server"),
    ORVREG_CODE(ORVDIR_ERR_BAD_TREE, "a tree string of no form this client serves"),
    ORVREG_CODE(ORVDIR_ERR_NO_CREDENTIALS, "no usable credentials for the server"),
    ORVREG_CODE(ORVDIR_ERR_NOT_SUPPORTED, "this kind of tree has no such operation (machines need an LDAP tree)"),
    ORVREG_CODE(ORVDIR_ERR_ACCESS_DENIED, "the server refused this identity the change"),
    ORVREG_CODE(ORVDIR_ERR_TLS_REFUSED,
                "the server's certificate does not chain to $ORVDIR_LDAP_CA_FILE or does not name the host"),
    ORVREG_CODE(ORVDIR_ERR_NO_SUCH_TREE, "the folder or base DN holds no directory tree"),
    ORVREG_CODE(ORVDIR_ERR_TOO_LARGE,
                "the registry would pass the size limit its administrator set (orvreg object limit)"),
};

#undef ORVREG_CODE

const CodeName *Find(int32_t code) {
  for (const CodeName &entry : kCodeNames) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string NameOfCode(int32_t code) {
  const CodeName *entry = Find(code);
  if (entry == nullptr) return "code " + std::to_string(code);
  return std::string(entry->name) + " (" + std::to_string(code) + ")";
}

const char *MeaningOfCode(int32_t code) {
  const CodeName *entry = Find(code);
  return entry == nullptr ? "unknown result" : entry->meaning;
}

bool DirectoryMayExplain(int32_t code) {
  switch (code) {
    case TKORV_OK:
    case TKORV_ERR_KEY_EXISTS:
    case TKORV_ERR_VALUE_TOO_LONG:
    case TKORV_ERR_BUFFER_TOO_SMALL:
    case TKORV_ERR_BAD_VALUE_TYPE:
    case TKORV_ERR_MULTIPLE_INSTANCES:
    case TKORV_ERR_KEY_NOT_FOUND:
    case TKORV_ERR_VALUE_NOT_FOUND:
    case TKORV_ERR_NOT_MULTI_VALUE:
    case TKORV_ERR_BAD_STREAM:
      return false;
    default:
      return true;
  }
}

}  // namespace orvreg
