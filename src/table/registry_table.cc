// Opens the Data stream, then the Index stream, and rebuilds an index it had to create.
#include "table/registry_table.h"

#include <memory>

#include "storage/format.h"
#include "storage/stream_access.h"

namespace orv {

namespace {
// The index compares whole keys when ordering but only the key name when
// Find decides whether it found a match.
constexpr int32_t kCompareKeyNameOnly = 0;
}  // namespace

CRegistryTable::CRegistryTable(ORVDIR_CONTEXT context, const char *object_name,
                               const char *data_file_name, const char *index_file_name)
    : CIndexedTable(context, object_name, data_file_name, kRecordLength) {
  set_key_buffer(std::make_unique<uint8_t[]>(kKeyLength));
  // The Index stream is opened whatever became of the Data stream.
  // The Index stream is born marked open: until a close clears the mark,
  // any open that finds it rebuilds the index from the records.
  auto index = std::make_unique<CBTreeIndex>(context, object_name, index_file_name, kKeyLength,
                                             kCompareKeyNameOnly, format::kMarkOpen);
  bool created = index->created();
  AddIndex(std::move(index));
  // A fresh Index stream over an existing Data stream learns every live
  // record; its mark, set since its creation, says so to the next open if
  // the rebuild is cut short.
  if (created && is_open()) RebuildIndexes();
}

CRegistryTable::CRegistryTable(ORVDIR_CONTEXT context, const char *object_name)
    : CRegistryTable(context, object_name, CStreamAccess::kDataFileName,
                     CStreamAccess::kIndexFileName) {}

CRegistryTable::~CRegistryTable() = default;

OpenStatus CRegistryTable::open_status() const {
  if (status() != OpenStatus::kOpened || !is_open()) {
    return status() == OpenStatus::kOpened ? OpenStatus::kFailed : status();
  }
  const CBTreeIndex *key_index = index(0);
  if (key_index == nullptr) return OpenStatus::kFailed;
  if (!key_index->usable()) {
    // The index is opened later than construction, so its status holds a
    // reason only when its open failed; anything else is no reason at all.
    const OpenStatus reason = key_index->status();
    return reason == OpenStatus::kOpened ? OpenStatus::kFailed : reason;
  }
  return indexes_open() ? OpenStatus::kOpened : OpenStatus::kFailed;
}

bool CRegistryTable::Unpack(const uint8_t *payload) {
  // Every byte pattern decodes; readers check the length before they copy.
  record_.DecodeFrom(payload);
  return true;
}

void CRegistryTable::Pack(uint8_t *payload) { record_.EncodeTo(payload); }

void CRegistryTable::BuildKey(int32_t, int32_t record_number) {
  IndexKey(record_.key_name, record_number).EncodeTo(key_buffer());
}

}  // namespace orv
