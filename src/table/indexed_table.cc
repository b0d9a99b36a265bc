// A record is in its slot before it is indexed and out of the indexes before its slot is freed.
#include "table/indexed_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/format.h"

namespace orv {

namespace {
// The table's records are written straight to the Data stream.
constexpr CStreamAccess::AccessMode kDirectAccess = CStreamAccess::kDirect;
}  // namespace

CIndexedTable::CIndexedTable(ORVDIR_CONTEXT context, const char *object_name,
                             const char *logical_name, int32_t record_length)
    : CStreamFile(context, object_name, logical_name, record_length, kDirectAccess,
                  CStreamFile::kOpenAtOnce) {}

CIndexedTable::~CIndexedTable() {
  // Each index closes its own stream; the record file closes last, in the
  // base destructor.
  indexes_.clear();
  key_buffer_.reset();
}

void CIndexedTable::BuildKey(int32_t, int32_t) {}

void CIndexedTable::AddIndex(std::unique_ptr<CBTreeIndex> index) {
  indexes_.push_back(std::move(index));
}

bool CIndexedTable::indexes_open() const {
  if (indexes_.empty() || key_buffer_ == nullptr) return false;
  for (const auto &index : indexes_) {
    if (index == nullptr || !index->usable()) return false;
  }
  return true;
}

void CIndexedTable::Rewind() {
  set_current_record(-1);
  walk_steps_ = 0;
  if (index(kPositioningIndex) != nullptr) index(kPositioningIndex)->Rewind();
}

int32_t CIndexedTable::LoadFromIndex(int32_t r) {
  if (ReadRecord(r) != 0) {
    set_current_record(-1);
    return -1;
  }
  return 0;
}

bool CIndexedTable::StepWalk() {
  // Each entry of a sound index names a record of its own, so no walk has
  // more entries to visit than the record file has slots.
  if (++walk_steps_ <= slot_count()) return true;
  MarkIoFailure();
  return false;
}

int32_t CIndexedTable::Seek() { return SeekFirst(/*same_name_only=*/true); }

int32_t CIndexedTable::SeekFrom() { return SeekFirst(/*same_name_only=*/false); }

int32_t CIndexedTable::SeekFirst(bool same_name_only) {
  set_current_record(-1);
  walk_steps_ = 0;
  if (!indexes_open() || io_failed_anywhere()) return -1;
  CBTreeIndex *current = indexes_[kPositioningIndex].get();
  // Record number 0 sorts at or before every record of the name, so the
  // first entry not below this key is the lowest-numbered record.
  BuildKey(kPositioningIndex, 0);
  int32_t r = current->Find(key_buffer());
  // Find stops on the first entry not below the key whether or not its name
  // matches; it reports only a match, so the position is read back.
  if (r == -1 && !same_name_only) r = current->Current();
  if (r == -1 || io_failed_anywhere()) return -1;
  if (LoadFromIndex(r) != 0) return -1;
  // Searching again would find the same entry: an index that does not
  // stand on what it delivered is not trusted.
  if (current->Current() != r) {
    set_current_record(-1);
    return -1;
  }
  return 0;
}

int32_t CIndexedTable::Skip(int32_t n) {
  if (!indexes_open() || n < 1 || io_failed_anywhere()) return -1;
  CBTreeIndex *current = indexes_[kPositioningIndex].get();
  for (;;) {
    set_current_record(-1);
    int32_t r = current->Next(n);
    if (r == -1 || !StepWalk()) return -1;
    if (LoadFromIndex(r) != 0) return -1;
    if (current->Current() == r) return 0;
    // A number the index yields without standing on it is never taken.
    n = 1;
  }
}

int32_t CIndexedTable::SkipEntry(int32_t n) {
  if (!indexes_open() || n < 1 || io_failed_anywhere()) return -1;
  set_current_record(-1);
  if (indexes_[kPositioningIndex]->Next(n) == -1 || !StepWalk()) return -1;
  return CurrentKey() != nullptr ? 0 : -1;
}

const uint8_t *CIndexedTable::CurrentKey() const {
  return indexes_open() ? indexes_[kPositioningIndex]->CurrentKey() : nullptr;
}

int32_t CIndexedTable::Append() {
  if (!indexes_open() || io_failed_anywhere()) return -1;
  // A record that did not reach a slot must not be indexed: the current
  // record would still name some other slot.
  if (AppendRecord() != 0) return -1;
  int32_t record = current_record();
  for (int32_t i = 0; i < index_count(); ++i) {
    BuildKey(i, record);
    const int32_t inserted = indexes_[i]->Insert(record, key_buffer());
    if (inserted == 0) continue;
    // A failed insertion has marked its index failed; the record stays in
    // its slot unindexed until the rebuild at the next open takes it in.
    if (inserted != CBTreePage::kDuplicateKey) return -1;
    // An Insert that split a page leaves no usable cursor, so each earlier
    // key is found again before it is removed.
    for (int32_t j = i - 1; j >= 0; --j) {
      BuildKey(j, record);
      if (indexes_[j]->Find(key_buffer()) == record) indexes_[j]->DeleteCurrent();
    }
    set_current_record(record);
    FreeRecord();
    return -1;
  }
  return 0;
}

int32_t CIndexedTable::DeleteCurrent() {
  int32_t record = current_record();
  if (record == -1 || io_failed_anywhere()) return -1;
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] == nullptr) continue;
    BuildKey(i, record);
    // The key carries the record's own number, so Find stops on its entry;
    // when that entry is missing, Find may stop on another record of the
    // same name, which must be left alone. A walk that stands on the entry
    // already (a DeleteKey) needs no Find: the key is the whole key.
    const uint8_t *at = indexes_[i]->CurrentKey();
    const bool standing = at != nullptr && indexes_[i]->Current() == record &&
                          std::memcmp(at, key_buffer(), static_cast<size_t>(indexes_[i]->key_length())) == 0;
    if (standing || indexes_[i]->Find(key_buffer()) == record) indexes_[i]->DeleteCurrent();
  }
  // A record whose key could not be taken out of an index stays in use: the
  // failed table is rebuilt from its records at the next open.
  if (io_failed_anywhere()) return -1;
  set_current_record(record);
  return FreeRecord();
}

void CIndexedTable::RebuildIndexes() {
  if (key_buffer_ == nullptr) return;
  for (int32_t i = 0; i < index_count(); ++i) {
    CBTreeIndex *index = indexes_[i].get();
    if (index == nullptr || !index->usable()) continue;
    // Every live record's key is gathered into one buffer sized for every
    // slot, so the entries' key addresses stay put, then sorted and loaded
    // in one pass.
    const size_t key_length = static_cast<size_t>(index->key_length());
    std::vector<uint8_t> keys(static_cast<size_t>(slot_count()) * key_length);
    std::vector<CBTreeIndex::BulkEntry> entries;
    entries.reserve(static_cast<size_t>(slot_count()));
    set_current_record(-1);  // the scan starts at slot 0
    while (NextLiveRecord() == 0 && entries.size() < static_cast<size_t>(slot_count())) {
      const int32_t record = current_record();
      BuildKey(i, record);
      uint8_t *key = keys.data() + entries.size() * key_length;
      std::memcpy(key, key_buffer(), key_length);
      entries.push_back(CBTreeIndex::BulkEntry{key, record});
    }
    std::sort(entries.begin(), entries.end(),
              [key_length](const CBTreeIndex::BulkEntry &a, const CBTreeIndex::BulkEntry &b) {
                return std::memcmp(a.key, b.key, key_length) < 0;
              });
    const int32_t loaded = index->BulkLoad(entries);
    if (loaded == CBTreePage::kDuplicateKey) return;
    // An index that was not empty takes none of the keys; the open must not
    // pass that off as a rebuilt index.
    if (loaded != 0 && !index->io_failed()) MarkIoFailure();
  }
  set_current_record(-1);
}

void CIndexedTable::BeginBatch() { BeginFreeBatch(); }

int32_t CIndexedTable::EndBatch() { return EndFreeBatch(); }

void CIndexedTable::CloseFiles() {
  if (!is_open()) return;
  set_current_record(-1);
  Close();
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] != nullptr) indexes_[i]->Close();
  }
}

}  // namespace orv

namespace orv {

bool CIndexedTable::FlushIndexes() {
  bool whole = true;
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] != nullptr) whole = indexes_[i]->Flush() && whole;
  }
  return whole;
}

bool CIndexedTable::io_failed_anywhere() const {
  if (io_failed()) return true;
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] != nullptr && indexes_[i]->io_failed()) return true;
  }
  return false;
}

bool CIndexedTable::left_open() const {
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] != nullptr && indexes_[i]->open_mark() != format::kMarkClosed) return true;
  }
  return false;
}

bool CIndexedTable::MarkIndexes(uint32_t mark) {
  bool written = true;
  int32_t word = 0;
  const bool closing = mark == format::kMarkClosed;
  if (closing && !ReadFreeListWord(&word)) return false;
  const uint32_t identity = format::DataIdentity(slot_count(), word);
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] == nullptr) continue;
    if (closing) written = indexes_[i]->WriteDataIdentity(identity) && written;
    written = indexes_[i]->WriteOpenMark(mark) && written;
  }
  return written;
}

bool CIndexedTable::indexes_belong_elsewhere() {
  int32_t word = 0;
  if (!ReadFreeListWord(&word)) return true;
  const uint32_t identity = format::DataIdentity(slot_count(), word);
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i] == nullptr) continue;
    const uint32_t recorded = indexes_[i]->data_identity();
    if (recorded != format::kNoDataIdentity && recorded != identity) return true;
  }
  return false;
}

int32_t CIndexedTable::Recover() {
  if (!is_open() || !indexes_open()) return -1;
  // The record file first: the rebuilt indexes then hold exactly the slots
  // that are in use, and a crash in the middle only repeats the recovery.
  if (RebuildFreeList() != 0) return -1;
  for (int32_t i = 0; i < index_count(); ++i) {
    if (indexes_[i]->Clear() != 0) return -1;
  }
  RebuildIndexes();
  FlushIndexes();
  return io_failed_anywhere() ? -1 : 0;
}

}  // namespace orv
