// Keys are listed, then each key's values and instances read back through the exports.
#include "transfer/registry_reader.h"

#include <memory>

#include "transfer/text_codec.h"
#include "cli/tool_error.h"

namespace orvreg {
namespace {

// Reads a registry through the exports into a RegistryImage. ReadRegistryImage takes the key
// without a name first and then the keys that ReadKeyNames lists, passing each to ReadKey. ReadKey
// joins two queries, the listed values and the records without a value name, because the key
// record shows up only in the second. Lists from the exports are owned by smart pointers that free
// them on every way out, and a failing export ends the reading with a ToolError.
struct FreeKeyList {
  void operator()(KeyListNode *first) const { (void)TKORVFreeEnumKeys(first); }
};
struct FreeValueInfoList {
  void operator()(ValueInfoNode *first) const { (void)TKORVFreeEnumValues(first); }
};
struct FreeValueList {
  void operator()(ValueListNode *first) const { (void)TKORVFreeValueList(first); }
};

}  // namespace

std::vector<std::string> ReadKeyNames(RegistrySession &session) {
  KeyListNode *first = nullptr;
  const int32_t rc = TKORVEnumKeys(session.handle(), &first);
  // Takes ownership before rc is looked at, so a list handed out by a failing call is freed too.
  // With a null pointer the deleter does not run.
  std::unique_ptr<KeyListNode, FreeKeyList> list(first);
  if (rc != TKORV_OK) throw ToolError::FromCode("cannot list the keys", rc);
  std::vector<std::string> names;
  for (const KeyListNode *node = first; node != nullptr; node = node->next) {
    // The name is copied, as the list is freed on return.
    names.emplace_back(node->name);
  }
  return names;
}

ImageKey ReadKey(RegistrySession &session, const std::string &name) {
  ImageKey key;
  key.name = name;

  ValueInfoNode *values = nullptr;
  int32_t rc = TKORVEnumValues(session.handle(), name.c_str(), &values);
  std::unique_ptr<ValueInfoNode, FreeValueInfoList> value_list(values);
  if (rc != TKORV_OK) throw ToolError::FromCode("cannot list the values of " + QuoteName(name), rc);

  uint16_t unnamed_values = 0;
  for (const ValueInfoNode *node = values; node != nullptr; node = node->next) {
    ImageRecord record;
    record.value_name = node->name;
    record.type = node->type;
    record.sequence = node->sequence;
    // The length is given explicitly, so zero bytes inside the data are kept.
    record.data.assign(static_cast<const char *>(node->data), node->length);
    // Counted to be subtracted from the unnamed records read below.
    if (record.value_name.empty()) ++unnamed_values;
    key.records.push_back(std::move(record));
  }

  // Every record without a value name, the key record among them.
  uint8_t type = 0;
  ValueListNode *unnamed = nullptr;
  uint16_t unnamed_records = 0;
  rc = TKORVGetMultiValue(session.handle(), name.c_str(), "", &type, &unnamed, &unnamed_records);
  std::unique_ptr<ValueListNode, FreeValueList> unnamed_list(unnamed);
  if (rc != TKORV_OK) throw ToolError::FromCode("cannot read the key record of " + QuoteName(name), rc);
  // What the listing did not show must be key records: three unnamed records against two unnamed
  // values leave one. Equal counts mean there is none.
  if (unnamed_records > unnamed_values) {
    const size_t key_records = unnamed_records - unnamed_values;
    std::vector<ImageRecord> records(key_records);
    for (ImageRecord &record : records) record.is_key_record = true;
    // Key records go ahead of the values, with type and sequence 0 and no data.
    key.records.insert(key.records.begin(), records.begin(), records.end());
  }
  return key;
}

RegistryImage ReadRegistryImage(RegistrySession &session) {
  RegistryImage image;
  ImageKey unnamed = ReadKey(session, "");
  // The key without a name is added only if it holds records, so an image does not gain an empty
  // key.
  if (!unnamed.records.empty()) image.keys.push_back(std::move(unnamed));
  for (const std::string &name : ReadKeyNames(session)) {
    image.keys.push_back(ReadKey(session, name));
  }
  return image;
}

}  // namespace orvreg
