// Creating and deleting keys; writing, reading and deleting one value.
#include <cstring>
#include <vector>

#include "api/export_frame.h"
#include "api/live_registry_handles.h"
#include "api/key_walk.h"
#include "api/prepared_name.h"
#include "tkorv.h"

namespace orv {
namespace {

constexpr size_t kMaxKeyName = RegistryRecord::kMaxKeyName;
constexpr size_t kMaxValueName = RegistryRecord::kMaxValueName;
constexpr char kKeySeparator = '\\';

// True when `name` is `key` itself or a key below it: `key` followed by a
// backslash and anything.
bool IsKeyOrBelow(const char *name, const PreparedName &key) {
  if (std::strncmp(name, key.c_str(), key.size()) != 0) return false;
  return OrvDirCompareStrings(name, key.c_str()) == 0 || name[key.size()] == kKeySeparator;
}

}  // namespace
}  // namespace orv

using orv::CLiveRegistryHandles;
using orv::CRegistryHandle;
using orv::CRegistryTable;
using orv::PreparedName;
using orv::RegistryRecord;

extern "C" {

TKORV_EXPORT int32_t TKORV_API TKORVCreateKey(TKORV_HANDLE h, const char *key) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      PreparedName key_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName)) return TKORV_ERR_FAILED;
      CRegistryTable &table = registry->table();
      table.Rewind();
      table.record().SetKeyName(key_name.c_str());
      // Any record of the key, a key record or a value, means it exists.
      if (table.Seek() == 0) return TKORV_ERR_KEY_EXISTS;
      table.ClearRecord();
      table.Rewind();
      table.record().SetKeyName(key_name.c_str());
      return table.Append() == 0 ? TKORV_OK : TKORV_ERR_FAILED;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVDeleteKey(TKORV_HANDLE h, const char *key) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      PreparedName key_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName)) return TKORV_ERR_FAILED;
      CRegistryTable &table = registry->table();
      // Subkeys do not lie next to their key in index order ('A B', 'A!' and
      // 'AB' sort between 'A' and 'A\B'), but every name that begins with
      // the key's does, from the key's own first entry on. Walking that run
      // visits the records to delete in the order a walk over the whole
      // registry would, and stops at the first name that does not begin so.
      bool deleted = false;
      table.Rewind();
      table.record().SetKeyName(key_name.c_str());
      // A subtree's records go together, in a few writes.
      table.BeginBatch();
      if (table.SeekFrom() == 0) {
        do {
          const char *name = table.record().key_name;
          if (std::strncmp(name, key_name.c_str(), key_name.size()) != 0) break;
          if (orv::IsKeyOrBelow(name, key_name)) {
            deleted = true;
            table.DeleteCurrent();
          }
        } while (table.Skip(1) == 0);
      }
      table.EndBatch();
      return deleted ? TKORV_OK : TKORV_ERR_KEY_NOT_FOUND;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVDeleteValue(TKORV_HANDLE h, const char *key,
                                                const char *value) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      PreparedName key_name, value_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName) ||
          !value_name.Prepare(value, orv::kMaxValueName)) {
        return TKORV_ERR_FAILED;
      }
      CRegistryTable &table = registry->table();
      bool key_found = false, value_found = false;
      bool every_instance = registry->multi_value();
      orv::WalkKey(table, key_name.c_str(), [&](const RegistryRecord &record) {
        key_found = true;
        if (!orv::ValueNameIs(record, value_name)) return true;
        value_found = true;
        table.DeleteCurrent();
        return every_instance;
      });
      if (!key_found) return TKORV_ERR_KEY_NOT_FOUND;
      return value_found ? TKORV_OK : TKORV_ERR_VALUE_NOT_FOUND;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVWriteValue(TKORV_HANDLE h, const char *key,
                                               const char *value, const void *data,
                                               uint8_t type, uint16_t *length) {
  return orv::RunExport([&]() -> int32_t {
    if (!orv::IsValueType(type)) return TKORV_ERR_BAD_VALUE_TYPE;
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      if (length == nullptr) return TKORV_ERR_FAILED;
      if (*length > RegistryRecord::kMaxData) {
        *length = static_cast<uint16_t>(RegistryRecord::kMaxData);
        return TKORV_ERR_VALUE_TOO_LONG;
      }
      uint16_t count = *length;
      if (data == nullptr && count > 0) return TKORV_ERR_FAILED;
      PreparedName key_name, value_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName) ||
          !value_name.Prepare(value, orv::kMaxValueName)) {
        return TKORV_ERR_FAILED;
      }
      CRegistryTable &table = registry->table();
      const bool every_instance = registry->multi_value();
      // The instances to replace, in the order the walk meets them: the
      // first one, or every one in multi-value mode.
      std::vector<int32_t> instances;
      orv::WalkKey(table, key_name.c_str(), [&](const RegistryRecord &record) {
        if (!orv::ValueNameIs(record, value_name)) return true;
        instances.push_back(table.current_record());
        return every_instance;
      });
      if (table.io_failed_anywhere()) return TKORV_ERR_FAILED;
      // Deleting every instance and appending the new record would put it in
      // the slot the last deletion freed, since freed slots are handed out
      // last freed first, under the same index key. So all but the last
      // instance are deleted and the last one's slot is rewritten in place:
      // the same records in the same slots, but the old value stays whole
      // until the one write that replaces it, and a crash leaves the old
      // value or the new one, never none.
      for (size_t i = 0; i + 1 < instances.size(); ++i) {
        if (table.ReadRecord(instances[i]) != 0 || table.DeleteCurrent() != 0) {
          return TKORV_ERR_FAILED;
        }
      }
      const bool in_place = !instances.empty();
      if (in_place && table.ReadRecord(instances.back()) != 0) return TKORV_ERR_FAILED;
      // Bytes past the length are zero rather than left over from an earlier record.
      table.ClearRecord();
      RegistryRecord &record = table.record();
      record.SetKeyName(key_name.c_str());
      record.SetValueName(value_name.c_str());
      record.type = type;
      record.sequence = 0;
      record.SetData(data, count);
      if (in_place) return table.RewriteRecord() == 0 ? TKORV_OK : TKORV_ERR_FAILED;
      return table.Append() == 0 ? TKORV_OK : TKORV_ERR_FAILED;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVGetValue(TKORV_HANDLE h, const char *key,
                                             const char *value, void *buffer, uint8_t *type,
                                             uint16_t *length) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      if (type == nullptr || length == nullptr) return TKORV_ERR_FAILED;
      PreparedName key_name, value_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName) ||
          !value_name.Prepare(value, orv::kMaxValueName)) {
        return TKORV_ERR_FAILED;
      }
      CRegistryTable &table = registry->table();
      if (registry->multi_value() &&
          orv::HasSeveralInstances(table, key_name.c_str(), value_name.c_str()) == 1) {
        return TKORV_ERR_MULTIPLE_INSTANCES;
      }
      bool key_found = false, value_found = false;
      orv::WalkKey(table, key_name.c_str(), [&](const RegistryRecord &record) {
        key_found = true;
        value_found = orv::ValueNameIs(record, value_name);
        return !value_found;
      });
      if (!value_found) return key_found ? TKORV_ERR_VALUE_NOT_FOUND : TKORV_ERR_KEY_NOT_FOUND;
      const RegistryRecord &record = table.record();
      // A length outside the data field is never used to copy.
      if (!record.HasUsableLength()) return TKORV_ERR_FAILED;
      if (record.length > *length) {
        *length = record.length;
        return TKORV_ERR_BUFFER_TOO_SMALL;
      }
      if (record.length > 0) {
        if (buffer == nullptr) return TKORV_ERR_FAILED;
        std::memcpy(buffer, record.data, record.length);
      }
      *type = static_cast<uint8_t>(record.type);
      *length = record.length;
      return TKORV_OK;
    });
  });
}

}  // extern "C"
