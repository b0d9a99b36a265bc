// Values with several instances, the two enumerations, and the three
// functions that take the lists back.
#include <cstring>
#include <vector>

#include "api/export_frame.h"
#include "api/live_registry_handles.h"
#include "api/key_walk.h"
#include "api/list_memory.h"
#include "api/list_table.h"
#include "api/prepared_name.h"
#include "table/index_key.h"
#include "tkorv.h"

namespace orv {
namespace {

constexpr size_t kMaxKeyName = RegistryRecord::kMaxKeyName;
constexpr size_t kMaxValueName = RegistryRecord::kMaxValueName;
// Sequence numbers and the count TKORVGetMultiValue hands back are 16 bits
// wide: a longer list could not be told apart or counted when read back, and
// a list that never ends is no list.
constexpr size_t kMaxInstances = 0xFFFF;

// A heap copy of a record's data bytes; the length has been checked.
void *CopyData(const RegistryRecord &record) {
  void *block = ListAllocate(record.length);
  if (block != nullptr && record.length > 0) std::memcpy(block, record.data, record.length);
  return block;
}

char *CopyName(const char *name) {
  size_t size = std::strlen(name) + 1;
  auto *block = static_cast<char *>(ListAllocate(size));
  if (block != nullptr) std::memcpy(block, name, size);
  return block;
}

void FreeValueNodes(ValueListNode *first) {
  while (first != nullptr) {
    ValueListNode *next = first->next;
    ListFree(first->data);
    ListFree(first);
    first = next;
  }
}

void FreeKeyNodes(KeyListNode *first) {
  while (first != nullptr) {
    KeyListNode *next = first->next;
    ListFree(first->name);
    ListFree(first);
    first = next;
  }
}

void FreeValueInfoNodes(ValueInfoNode *first) {
  while (first != nullptr) {
    ValueInfoNode *next = first->next;
    ListFree(first->data);
    ListFree(first->name);
    ListFree(first);
    first = next;
  }
}

// Hands a built list to the caller: tracked, so that only its free function
// takes it back. A list that cannot be tracked is freed and not handed out.
template <class Node>
Node *HandOut(Node *first, ListKind kind, void (*free_nodes)(Node *)) {
  if (first == nullptr) return nullptr;
  try {
    CListTable::Instance().Add(first, kind);
  } catch (...) {
    free_nodes(first);
    return nullptr;
  }
  return first;
}

// The instances of one value by sequence number while they are gathered; a
// later instance with the same number replaces (and frees) the earlier one.
class InstanceTable {
 public:
  ~InstanceTable() {
    for (ValueListNode *node : nodes_) FreeValueNodes(node);
  }

  // False when memory ran out; the table then still owns what it had.
  bool Put(const RegistryRecord &record) {
    auto *node = static_cast<ValueListNode *>(ListAllocate(sizeof(ValueListNode)));
    if (node == nullptr) return false;
    node->data = CopyData(record);
    if (node->data == nullptr) {
      ListFree(node);
      return false;
    }
    node->length = record.length;
    node->sequence = record.sequence;
    node->next = nullptr;
    try {
      if (nodes_.size() <= record.sequence) nodes_.resize(size_t{record.sequence} + 1, nullptr);
    } catch (...) {
      FreeValueNodes(node);
      return false;
    }
    FreeValueNodes(nodes_[record.sequence]);
    nodes_[record.sequence] = node;
    return true;
  }

  // Links the nodes in ascending sequence number and gives them up.
  ValueListNode *Release() {
    ValueListNode *first = nullptr;
    ValueListNode **link = &first;
    for (ValueListNode *&node : nodes_) {
      if (node == nullptr) continue;
      *link = node;
      link = &node->next;
      node = nullptr;
    }
    return first;
  }

 private:
  std::vector<ValueListNode *> nodes_;
};

}  // namespace
}  // namespace orv

using orv::CLiveRegistryHandles;
using orv::CListTable;
using orv::CRegistryHandle;
using orv::CRegistryTable;
using orv::ListKind;
using orv::PreparedName;
using orv::RegistryRecord;

extern "C" {

TKORV_EXPORT int32_t TKORV_API TKORVWriteMultiValue(TKORV_HANDLE h, const char *key,
                                                    const char *value, uint8_t type,
                                                    ValueListNode *first) {
  return orv::RunExport([&]() -> int32_t {
    if (!orv::IsValueType(type)) return TKORV_ERR_BAD_VALUE_TYPE;
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      if (!registry->multi_value()) return TKORV_ERR_NOT_MULTI_VALUE;
      PreparedName key_name, value_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName) ||
          !value_name.Prepare(value, orv::kMaxValueName)) {
        return TKORV_ERR_FAILED;
      }
      // The whole list is checked before anything is deleted.
      size_t nodes = 0;
      for (const ValueListNode *node = first; node != nullptr; node = node->next) {
        if (node->length > RegistryRecord::kMaxData) return TKORV_ERR_VALUE_TOO_LONG;
        if (node->data == nullptr && node->length > 0) return TKORV_ERR_FAILED;
        if (++nodes > orv::kMaxInstances) return TKORV_ERR_FAILED;
      }
      CRegistryTable &table = registry->table();
      orv::WalkKey(table, key_name.c_str(), [&](const RegistryRecord &record) {
        if (orv::ValueNameIs(record, value_name)) table.DeleteCurrent();
        return true;
      });
      uint16_t sequence = 0;
      for (const ValueListNode *node = first; node != nullptr; node = node->next) {
        table.ClearRecord();
        RegistryRecord &record = table.record();
        record.SetKeyName(key_name.c_str());
        record.SetValueName(value_name.c_str());
        record.type = type;
        record.sequence = sequence++;
        record.SetData(node->data, node->length);
        if (table.Append() != 0) return TKORV_ERR_FAILED;
      }
      return TKORV_OK;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVGetMultiValue(TKORV_HANDLE h, const char *key,
                                                  const char *value, uint8_t *type,
                                                  ValueListNode **first, uint16_t *count) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      if (!registry->multi_value()) return TKORV_ERR_NOT_MULTI_VALUE;
      if (type == nullptr || first == nullptr || count == nullptr) return TKORV_ERR_FAILED;
      PreparedName key_name, value_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName) ||
          !value_name.Prepare(value, orv::kMaxValueName)) {
        return TKORV_ERR_FAILED;
      }
      *count = 0;
      *first = nullptr;
      orv::InstanceTable instances;
      size_t read = 0;
      uint16_t last_type = 0;
      bool out_of_memory = false;
      orv::WalkKey(registry->table(), key_name.c_str(), [&](const RegistryRecord &record) {
        if (!orv::ValueNameIs(record, value_name)) return true;
        // A record whose length does not fit its data field is not an instance.
        if (!record.HasUsableLength()) return true;
        if (!instances.Put(record)) {
          out_of_memory = true;
          return false;
        }
        last_type = record.type;
        ++read;
        return true;
      });
      // Instances read past a failed transfer are not all there is, and more
      // than a 16-bit count can say (written before the writer refused such
      // lists) cannot be reported honestly.
      if (out_of_memory || registry->table().io_failed_anywhere() || read > orv::kMaxInstances) {
        return TKORV_ERR_FAILED;
      }
      ValueListNode *list =
          orv::HandOut(instances.Release(), ListKind::kValueList, orv::FreeValueNodes);
      if (read > 0 && list == nullptr) return TKORV_ERR_FAILED;
      // The type is that of the instance read last, the highest record number.
      if (read > 0) *type = static_cast<uint8_t>(last_type);
      *first = list;
      *count = static_cast<uint16_t>(read);
      return TKORV_OK;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVFreeValueList(ValueListNode *first) {
  return orv::RunExport([&]() -> int32_t {
    if (first != nullptr && CListTable::Instance().Take(first, ListKind::kValueList)) {
      orv::FreeValueNodes(first);
    }
    return TKORV_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVEnumKeys(TKORV_HANDLE h, KeyListNode **first) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr || first == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      *first = nullptr;
      CRegistryTable &table = registry->table();
      // The empty name is never listed, because the previous name starts empty.
      char previous[sizeof RegistryRecord().key_name] = "";
      KeyListNode *list = nullptr;
      KeyListNode **link = &list;
      // The index keys carry every record's key name, in index order, so the
      // walk reads the leaves alone and no record of the Data stream.
      char name[sizeof previous];
      // The name field of the entry before: an entry whose field is the
      // same byte for byte carries the same name, without decoding it.
      uint8_t previous_field[orv::IndexKeyLayout::kKeyNameSize] = {};
      table.Rewind();
      if (table.SkipEntry(1) == 0) {
        do {
          const uint8_t *field = table.CurrentKey() + orv::IndexKeyLayout::kKeyNameOffset;
          if (std::memcmp(field, previous_field, sizeof previous_field) == 0) continue;
          std::memcpy(previous_field, field, sizeof previous_field);
          orv::IndexKey::DecodeKeyName(table.CurrentKey(), name);
          if (OrvDirCompareStrings(name, previous) != 0) {
            auto *node = static_cast<KeyListNode *>(orv::ListAllocate(sizeof(KeyListNode)));
            char *copy = node != nullptr ? orv::CopyName(name) : nullptr;
            if (copy == nullptr) {
              orv::ListFree(node);
              break;  // the names gathered so far are the result
            }
            node->name = copy;
            node->next = nullptr;
            *link = node;
            link = &node->next;
          }
          std::memcpy(previous, name, std::strlen(name) + 1);
        } while (table.SkipEntry(1) == 0);
      }
      if (table.io_failed_anywhere()) {
        orv::FreeKeyNodes(list);
        return TKORV_ERR_FAILED;
      }
      *first = orv::HandOut(list, ListKind::kKeyList, orv::FreeKeyNodes);
      return TKORV_OK;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVFreeEnumKeys(KeyListNode *first) {
  return orv::RunExport([&]() -> int32_t {
    if (first != nullptr && CListTable::Instance().Take(first, ListKind::kKeyList)) {
      orv::FreeKeyNodes(first);
    }
    return TKORV_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVEnumValues(TKORV_HANDLE h, const char *key,
                                               ValueInfoNode **first) {
  return orv::RunExport([&]() -> int32_t {
    CRegistryHandle *registry = CLiveRegistryHandles::Instance().FindUsable(h);
    if (registry == nullptr || first == nullptr) return TKORV_ERR_FAILED;
    return orv::WorkOnTable(*registry, [&]() -> int32_t {
      PreparedName key_name;
      if (!key_name.Prepare(key, orv::kMaxKeyName)) return TKORV_ERR_FAILED;
      *first = nullptr;
      ValueInfoNode *list = nullptr;
      ValueInfoNode **link = &list;
      orv::WalkKey(registry->table(), key_name.c_str(), [&](const RegistryRecord &record) {
        // Only sound value records are listed; the key record (type 0) never is.
        if (!record.HasUsableLength() || !orv::IsValueType(record.type)) return true;
        auto *node = static_cast<ValueInfoNode *>(orv::ListAllocate(sizeof(ValueInfoNode)));
        if (node == nullptr) return false;
        node->data = orv::CopyData(record);
        node->name = node->data != nullptr ? orv::CopyName(record.value_name) : nullptr;
        if (node->name == nullptr) {
          orv::ListFree(node->data);
          orv::ListFree(node);
          return false;  // the records gathered so far are the result
        }
        node->type = static_cast<uint8_t>(record.type);
        node->length = record.length;
        node->sequence = record.sequence;
        node->next = nullptr;
        *link = node;
        link = &node->next;
        return true;
      });
      if (registry->table().io_failed_anywhere()) {
        orv::FreeValueInfoNodes(list);
        return TKORV_ERR_FAILED;
      }
      *first = orv::HandOut(list, ListKind::kValueInfoList, orv::FreeValueInfoNodes);
      return TKORV_OK;
    });
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVFreeEnumValues(ValueInfoNode *first) {
  return orv::RunExport([&]() -> int32_t {
    if (first != nullptr && CListTable::Instance().Take(first, ListKind::kValueInfoList)) {
      orv::FreeValueInfoNodes(first);
    }
    return TKORV_OK;
  });
}

}  // extern "C"
