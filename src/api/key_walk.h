// key_walk.h - visiting the records of one key name.
#ifndef ORV_API_KEY_WALK_H
#define ORV_API_KEY_WALK_H

#include <cstdint>

#include "api/prepared_name.h"
#include "orvdir.h"
#include "table/registry_table.h"
#include "tkorv.h"

namespace orv {

// The header's limits are the record's field sizes.
static_assert(RegistryRecord::kMaxKeyName == TKORV_MAX_KEY_NAME);
static_assert(RegistryRecord::kMaxValueName == TKORV_MAX_VALUE_NAME);
static_assert(RegistryRecord::kMaxData == TKORV_MAX_VALUE_LENGTH);

// True for the value types a caller may store (and a record may carry).
inline bool IsValueType(uint16_t type) {
  return type >= TKORV_TYPE_FIRST && type <= TKORV_TYPE_LAST;
}

// True when the record carries the prepared value name.
inline bool ValueNameIs(const RegistryRecord &record, const PreparedName &value) {
  return OrvDirCompareStrings(record.value_name, value.c_str()) == 0;
}

// Visits the records whose key name equals `key` (prepared, at most 127
// bytes) in ascending record number. step(record) returns true to go on; it
// may delete the record it visits, and the walk still reaches the next one.
// The walk ends at the first record of another name or at the end of the
// index.
template <class Step>
void WalkKey(CRegistryTable &table, const char *key, Step &&step) {
  table.Rewind();
  if (!table.record().SetKeyName(key)) return;
  if (table.Seek() != 0) return;
  do {
    if (OrvDirCompareStrings(table.record().key_name, key) != 0) return;
    if (!step(table.record())) return;
  } while (table.Skip(1) == 0);
}

// 1 when at least two records of `key` carry the value name `value`, else 0.
// Both names must already be prepared.
int HasSeveralInstances(CRegistryTable &table, const char *key, const char *value);

}  // namespace orv

#endif  // ORV_API_KEY_WALK_H
