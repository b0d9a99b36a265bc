// registry_table.h - the table behind a registry handle.
#ifndef ORV_TABLE_REGISTRY_TABLE_H
#define ORV_TABLE_REGISTRY_TABLE_H

#include <cstdint>

#include "table/index_key.h"
#include "table/indexed_table.h"
#include "table/registry_record.h"

namespace orv {

// The registry's records (RegistryRecord, 710-byte payloads) over the Data
// stream, with one index over the Index stream that orders them
// by key name and then by record number (IndexKey, 132 bytes).
//
// Construction opens the Data stream, then the Index stream (each is given a
// value and a fresh header when it has none), and fills a freshly created
// Index stream from the live records. It always runs to its end; open_status()
// then says whether the table can be used. The record buffer is what every
// operation reads and fills.
class CRegistryTable : public CIndexedTable {
 public:
  static constexpr int32_t kRecordLength = static_cast<int32_t>(RegistryRecordLayout::kSize);
  static constexpr int32_t kKeyLength = static_cast<int32_t>(IndexKeyLayout::kSize);

  // May throw std::bad_alloc; whatever was opened is closed again then.
  CRegistryTable(ORVDIR_CONTEXT context, const char *object_name, const char *data_file_name,
                 const char *index_file_name);
  // Over the object's registry streams, under the names storage gives them
  // (CStreamAccess::kDataFileName, kIndexFileName).
  CRegistryTable(ORVDIR_CONTEXT context, const char *object_name);
  ~CRegistryTable() override;

  // kOpened when both streams are open with the expected headers. Otherwise
  // the reason of the stream that failed first, the Data stream's before the
  // Index stream's: kNoSuchObject, kNoSuchAttribute, kBadStream, kNoAccess,
  // kStreamRefused, or kFailed for any other failure.
  OpenStatus open_status() const;

  // Every field of the record buffer becomes zero.
  void ClearRecord() { record_.Clear(); }
  RegistryRecord &record() { return record_; }
  const RegistryRecord &record() const { return record_; }

 protected:
  bool Unpack(const uint8_t *payload) override;
  void Pack(uint8_t *payload) override;
  void BuildKey(int32_t index, int32_t record_number) override;

 private:
  RegistryRecord record_;
};

}  // namespace orv

#endif  // ORV_TABLE_REGISTRY_TABLE_H
