// registry_changes.cc - slots decoded as the export reads them; a merge of
// two sorted maps for the changes.
#include "table/registry_changes.h"

#include <span>

#include "storage/format.h"
#include "table/registry_record.h"
#include "table/registry_scan.h"

namespace orv {

namespace {

constexpr int32_t kSlotSize = CRegistryScan::kDataSlotSize;
constexpr char kKeySeparator = '\\';

// Type 0 alone does not make a key record: a type 0 record that carries a value name is kept by
// Decode as a value.
bool IsKeyRecord(const RegistryRecord &record) {
  return record.type == 0 && record.value_name[0] == '\0';
}

// A null instance or value leaves those fields at their defaults, so a key-level change has an
// empty value name, sequence 0 and no data.
RegistryChange Change(RegistryChange::Kind kind, const std::string &key,
                      const RegistryContents::Instance *instance,
                      const RegistryContents::Value *value) {
  RegistryChange change;
  change.kind = kind;
  change.key = key;
  if (instance != nullptr) {
    change.value = instance->first;
    change.sequence = instance->second;
  }
  if (value != nullptr) {
    change.type = value->type;
    change.data = value->data;
  }
  return change;
}

// The changes within one key, present before and after.
void DiffValues(const std::string &key, const RegistryContents::KeyValues &before,
                const RegistryContents::KeyValues &after, std::vector<RegistryChange> *changes) {
  // Both maps are sorted by (name, sequence), so the smaller of the two front instances can exist
  // on one side only. Before {A#0, B#0} and after {B#0, C#0} gives A removed, B compared, C added.
  auto old_it = before.begin();
  auto new_it = after.begin();
  while (old_it != before.end() || new_it != after.end()) {
    // The end checks come first in each condition because an iterator at the end must not be
    // dereferenced.
    if (new_it == after.end() || (old_it != before.end() && old_it->first < new_it->first)) {
      changes->push_back(Change(RegistryChange::kValueRemoved, key, &old_it->first, &old_it->second));
      ++old_it;
    } else if (old_it == before.end() || new_it->first < old_it->first) {
      changes->push_back(Change(RegistryChange::kValueAdded, key, &new_it->first, &new_it->second));
      ++new_it;
    } else {
      if (!(old_it->second == new_it->second)) {
        changes->push_back(
            Change(RegistryChange::kValueChanged, key, &new_it->first, &new_it->second));
      }
      ++old_it;
      ++new_it;
    }
  }
}

}  // namespace

bool RegistryContents::Decode(const uint8_t *bytes, size_t size, RegistryContents *contents) {
  // Cleared ahead of the checks, so every early return leaves the contents empty.
  contents->keys_.clear();
  if (size == 0) return true;
  if (size < static_cast<size_t>(format::kFirstSubclassHeaderOffset)) return false;
  const std::span<const uint8_t> data(bytes, size);
  int16_t slot_size = 0;
  if (!CRegistryScan::HeaderSlotSize(data, &slot_size) || slot_size != kSlotSize) return false;
  const int32_t slots = CRegistryScan::WholeSlots(static_cast<int64_t>(size), kSlotSize);
  RegistryRecord record;
  for (int32_t slot = 0; slot < slots; ++slot) {
    if (!CRegistryScan::ReadSlot(data, slot, &record)) continue;
    // The lookup creates the key before the value is judged: a key record, or a value with an
    // unusable length, still makes its key present, only without an instance.
    KeyValues &values = contents->keys_[record.key_name];
    if (IsKeyRecord(record) || !record.HasUsableLength()) continue;
    Value value;
    value.type = record.type;
    // The length was checked to lie in 0..512 above, so the copy stays inside the data field; the
    // explicit count keeps zero bytes within the data.
    value.data.assign(reinterpret_cast<const char *>(record.data), record.length);
    // emplace leaves an existing entry alone, which is how the record in the lowest slot wins over
    // a later duplicate.
    values.emplace(Instance(record.value_name, record.sequence), std::move(value));
  }
  return true;
}

bool IsKeyOrBelow(const std::string &name, const std::string &key) {
  if (key.empty()) return true;
  if (name.compare(0, key.size(), key) != 0) return false;
  // For key "A" this takes "A" and "A\B" but not "AB". The prefix matched, so a name of another
  // size is longer and the index is in range.
  return name.size() == key.size() || name[key.size()] == kKeySeparator;
}

std::vector<RegistryChange> DiffContents(const RegistryContents &before,
                                         const RegistryContents &after, const std::string &key) {
  std::vector<RegistryChange> changes;
  static const RegistryContents::KeyValues kNone;
  const auto &old_keys = before.keys();
  const auto &new_keys = after.keys();
  // Keys below `key` sort after it, but not together (a name with a byte
  // below the backslash comes between): each key is checked on its own.
  auto old_it = old_keys.lower_bound(key);
  auto new_it = new_keys.lower_bound(key);
  while (old_it != old_keys.end() || new_it != new_keys.end()) {
    // At most one of the two flags is true; both false means the same key stands at the front of
    // both maps.
    const bool take_old =
        new_it == new_keys.end() || (old_it != old_keys.end() && old_it->first < new_it->first);
    const bool take_new =
        old_it == old_keys.end() || (new_it != new_keys.end() && new_it->first < old_it->first);
    const std::string &name = take_old ? old_it->first : new_it->first;
    if (name.compare(0, key.size(), key) != 0) break;  // past every name that starts with key
    if (!IsKeyOrBelow(name, key)) {
      // With neither flag set both iterators move, so a shared name outside the subtree is passed
      // in both maps at once.
      if (!take_new) ++old_it;
      if (!take_old) ++new_it;
      continue;
    }
    if (take_old) {
      DiffValues(name, old_it->second, kNone, &changes);
      changes.push_back(Change(RegistryChange::kKeyRemoved, name, nullptr, nullptr));
      ++old_it;
    } else if (take_new) {
      changes.push_back(Change(RegistryChange::kKeyAdded, name, nullptr, nullptr));
      DiffValues(name, kNone, new_it->second, &changes);
      ++new_it;
    } else {
      DiffValues(name, old_it->second, new_it->second, &changes);
      ++old_it;
      ++new_it;
    }
  }
  return changes;
}

}  // namespace orv
