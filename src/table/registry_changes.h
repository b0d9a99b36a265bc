// registry_changes.h - a registry's contents as a watcher keeps them, and
// what changed between two of them.
#ifndef ORV_TABLE_REGISTRY_CHANGES_H
#define ORV_TABLE_REGISTRY_CHANGES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orv {

// Every key and value instance the Data stream's live slots hold, names as
// stored (upper-cased). The index is never consulted, so the contents are
// what the records say whatever state the Index stream is in.
class RegistryContents {
 public:
  struct Value {
    uint16_t type = 0;
    std::string data;
    bool operator==(const Value &other) const { return type == other.type && data == other.data; }
  };
  // A value instance of a key: its name and sequence.
  using Instance = std::pair<std::string, uint16_t>;
  using KeyValues = std::map<Instance, Value>;

  // Reads the slots of a Data stream's bytes. An empty stream holds
  // nothing; a header of another slot size is no registry (false, and
  // *contents is left empty). A slot cut short at the end holds no record;
  // a value whose length lies outside 0..512 is left out, and a second
  // record of the same instance gives way to the first.
  static bool Decode(const uint8_t *bytes, size_t size, RegistryContents *contents);

  // The key names a record carries (a key record or a value), each with
  // its value instances.
  const std::map<std::string, KeyValues> &keys() const { return keys_; }
  void Clear() { keys_.clear(); }
  bool operator==(const RegistryContents &other) const { return keys_ == other.keys_; }

 private:
  std::map<std::string, KeyValues> keys_;
};

struct RegistryChange {
  enum Kind { kKeyAdded, kKeyRemoved, kValueAdded, kValueChanged, kValueRemoved };
  Kind kind = kKeyAdded;
  std::string key;
  // The value instance; for a removed one, what it was, else what it is now.
  std::string value;
  uint16_t type = 0;
  uint16_t sequence = 0;
  std::string data;
};

// True when `name` is `key` or a key below it (`key` then a backslash and
// more); every name is below the empty key.
bool IsKeyOrBelow(const std::string &name, const std::string &key);

// What turns `before` into `after`, for the keys at or below `key` only, in
// byte order of the key names: a new key comes before its values, a key
// that went after its values, and within a key the instances go in order of
// name and sequence.
std::vector<RegistryChange> DiffContents(const RegistryContents &before,
                                         const RegistryContents &after, const std::string &key);

}  // namespace orv

#endif  // ORV_TABLE_REGISTRY_CHANGES_H
