// registry_image.h - everything a registry holds, as the tool exports and
// imports it: its keys, and each key's records in record-number order.
#ifndef ORVREG_REGISTRY_IMAGE_H
#define ORVREG_REGISTRY_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvreg {

// One record of a key: either the key record (type 0, no value name, no
// data) or one instance of a value.
struct ImageRecord {
  bool is_key_record = false;
  std::string value_name;
  uint16_t type = 0;  // as stored; the exports write 208..211 only
  uint16_t sequence = 0;
  std::string data;
  int line = 0;  // where the record stood in an imported file; 0 otherwise

  bool operator==(const ImageRecord &other) const {
    return is_key_record == other.is_key_record && value_name == other.value_name &&
           type == other.type && sequence == other.sequence && data == other.data;
  }
};

struct ImageKey {
  std::string name;
  std::vector<ImageRecord> records;
  int line = 0;

  bool operator==(const ImageKey &other) const {
    return name == other.name && records == other.records;
  }
};

struct RegistryImage {
  std::vector<ImageKey> keys;

  bool operator==(const RegistryImage &other) const { return keys == other.keys; }
};

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_IMAGE_H
