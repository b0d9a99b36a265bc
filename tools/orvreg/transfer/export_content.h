// export_content.h - the keys and values of an export text, as the tool
// writes them from a registry's records and parses them back for an import:
// its keys, and each key's records in record-number order.
#ifndef ORVREG_EXPORT_CONTENT_H
#define ORVREG_EXPORT_CONTENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvreg {

// One record of a key: either the key record (type 0, no value name, no
// data) or one instance of a value.
struct ExportRecord {
  bool is_key_record = false;
  std::string value_name;
  uint16_t type = 0;  // as stored; the exports write 208..211 only
  uint16_t sequence = 0;
  std::string data;
  int line = 0;  // where the record stood in an imported file; 0 otherwise

  bool operator==(const ExportRecord &other) const {
    return is_key_record == other.is_key_record && value_name == other.value_name &&
           type == other.type && sequence == other.sequence && data == other.data;
  }
};

struct ExportKey {
  std::string name;
  std::vector<ExportRecord> records;
  int line = 0;

  bool operator==(const ExportKey &other) const {
    return name == other.name && records == other.records;
  }
};

struct ExportContent {
  std::vector<ExportKey> keys;

  bool operator==(const ExportContent &other) const { return keys == other.keys; }
};

}  // namespace orvreg

#endif  // ORVREG_EXPORT_CONTENT_H
