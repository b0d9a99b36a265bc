// btree_index.cc - construction, search, insertion with upward splits, and the
// walk along the leaves. Deletion is in btree_delete.cc.
#include "storage/btree_index.h"

#include <algorithm>
#include <cstring>

#include "storage/coding.h"
#include "storage/format.h"
#include "storage/stream_io.h"

namespace orv {

CBTreeIndex::CBTreeIndex(ORVDIR_CONTEXT context, const char *object_name,
                         const char *logical_name, int32_t key_length, int32_t whole_key,
                         uint32_t creation_mark)
    : CStreamFile(context, object_name, logical_name, kRecordLength, CStreamAccess::kCached,
                  kOpenLater),
      key_length_(key_length),
      compared_length_(whole_key != 0 ? key_length : std::max(key_length - 4, 0)),
      creation_mark_(creation_mark),
      whole_key_(whole_key),
      page_(format::kPageSize, key_length) {
  if (!page_.valid()) return;
  // The index is the record file's first subclass, so its header words
  // stand where format.h names them.
  root_word_offset_ = format::kRootWordOffset;
  first_leaf_word_offset_ = format::kFirstLeafWordOffset;
  reserved_word_offsets_[0] = format::kOpenMarkOffset;
  reserved_word_offsets_[1] = format::kReservedWord2Offset;
  set_header_offset(format::kIndexHeaderEnd);
  path_.reserve(32);
  Open();
  if (!is_open()) return;
  // A stream cut short during its creation ends before the header fields;
  // there is no tree to read, only one to rebuild.
  const int64_t size = StreamIo::Size(stream_handle());
  if (size >= 0 && size < header_offset()) {
    MarkIoFailure();
    open_mark_ = format::kMarkOpen;
    return;
  }
  uint8_t word[format::kHeaderWordWidth];
  EncodeSigned32(word, -1);
  ReadBytes(root_word_offset_, word, format::kHeaderWordWidth);
  root_page_ = DecodeSigned32(word);
  EncodeSigned32(word, -1);
  ReadBytes(first_leaf_word_offset_, word, format::kHeaderWordWidth);
  first_leaf_ = DecodeSigned32(word);
  // A mark that cannot be read counts as one left open: the owner then
  // rebuilds rather than trust the tree.
  EncodeFixed32(word, format::kMarkOpen);
  ReadBytes(reserved_word_offsets_[0], word, format::kHeaderWordWidth);
  open_mark_ = DecodeFixed32(word);
  EncodeFixed32(word, format::kNoDataIdentity);
  ReadBytes(reserved_word_offsets_[1], word, format::kHeaderWordWidth);
  data_identity_ = DecodeFixed32(word);
  Rewind();
}

bool CBTreeIndex::WriteDataIdentity(uint32_t value) {
  if (!is_open()) return false;
  uint8_t word[format::kHeaderWordWidth];
  EncodeFixed32(word, value);
  return WriteBytes(reserved_word_offsets_[1], word, format::kHeaderWordWidth) ==
         format::kHeaderWordWidth;
}

bool CBTreeIndex::WriteOpenMark(uint32_t value) {
  if (!is_open()) return false;
  uint8_t word[format::kHeaderWordWidth];
  EncodeFixed32(word, value);
  const bool written =
      WriteBytes(reserved_word_offsets_[0], word, format::kHeaderWordWidth) ==
      format::kHeaderWordWidth;
  return Flush() && written;
}

int32_t CBTreeIndex::Clear() {
  if (!usable()) return -1;
  // The free list is emptied before the pages go, so no later append can
  // take a page number past the cut.
  uint8_t word[format::kFreeListWordWidth];
  EncodeSigned32(word, format::kEmptyFreeList);
  if (WriteBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) !=
          format::kFreeListWordWidth ||
      !CutAfterSlot(0)) {
    return -1;
  }
  path_.clear();
  page_.Reset(CBTreePage::kLeaf);
  if (AppendRecord() != 0) return -1;
  root_page_ = current_record();
  first_leaf_ = root_page_;
  WriteHeaderWord(root_word_offset_, root_page_);
  WriteHeaderWord(first_leaf_word_offset_, first_leaf_);
  if (io_failed()) return -1;
  Rewind();
  return 0;
}

CBTreeIndex::~CBTreeIndex() = default;

bool CBTreeIndex::Unpack(const uint8_t *payload) { return page_.Load(payload); }

void CBTreeIndex::Pack(uint8_t *payload) { page_.Store(payload); }

void CBTreeIndex::OnCreate() {
  created_ = 1;
  reserved_values_[0] = creation_mark_;
  reserved_values_[1] = 0;
  page_.Reset(CBTreePage::kLeaf);
  if (AppendRecord() != 0) return;
  const int32_t first_page = current_record();
  WriteHeaderWord(root_word_offset_, first_page);
  WriteHeaderWord(first_leaf_word_offset_, first_page);
  WriteHeaderWord(reserved_word_offsets_[0], static_cast<int32_t>(reserved_values_[0]));
  WriteHeaderWord(reserved_word_offsets_[1], static_cast<int32_t>(reserved_values_[1]));
}

bool CBTreeIndex::WriteHeaderWord(int32_t offset, int32_t value) {
  uint8_t word[format::kHeaderWordWidth];
  EncodeSigned32(word, value);
  return WriteBytes(offset, word, format::kHeaderWordWidth) == format::kHeaderWordWidth;
}

int CBTreeIndex::CompareCurrent(const uint8_t *key) const {
  if (!page_.cursor_on_entry()) return 0;
  return std::memcmp(key, page_.key(page_.cursor()), static_cast<size_t>(compared_length_));
}

int32_t CBTreeIndex::Descend(const uint8_t *key, int32_t start) {
  int32_t page = start;
  int32_t r = -1;
  for (;;) {
    // A sound tree is no deeper than the pages it has.
    if (static_cast<int64_t>(path_.size()) >= slot_count()) {
      MarkIoFailure();
      set_current_record(-1);
      return -1;
    }
    path_.push_back(page);
    const uint8_t *payload = ReadPayload(page);
    if (payload == nullptr) return -1;
    // An inner page is routed through where its bytes lie; only the page
    // the descent ends on is loaded.
    int32_t child = -1;
    if (page_.RouteInImage(payload, key, &child)) {
      page = child;
      continue;
    }
    if (TakePayload(page, payload) != 0) return -1;
    r = page_.Search(key);
    if (r == -1 || page_.is_leaf()) break;
    page = r;
  }
  return CompareCurrent(key) != 0 ? -1 : r;
}

int32_t CBTreeIndex::Find(const uint8_t *key) {
  if (!usable()) return -1;
  path_.clear();
  const int32_t r = Descend(key, root_page_);
  if (current_record() == -1) return -1;
  if (!page_.is_leaf()) {  // only an empty inner page ends a descent early
    MarkIoFailure();
    return -1;
  }
  if (page_.cursor_on_entry()) return r;
  // Separators stay high after deletions, so the entries of a key can begin
  // in a later leaf than the one the descent reaches.
  path_.clear();
  for (int64_t crossed = 0; !page_.cursor_on_entry(); ++crossed) {
    const int32_t next = page_.next_page();
    if (next == format::kNoPage) return -1;
    if (crossed >= slot_count()) {
      MarkIoFailure();
      set_current_record(-1);
      return -1;
    }
    if (ReadRecord(next) != 0) return -1;
    page_.Search(key);
  }
  return CompareCurrent(key) == 0 ? page_.CurrentPointer() : -1;
}

int32_t CBTreeIndex::Insert(int32_t record, const uint8_t *key) {
  if (!usable()) return -1;
  path_.clear();
  Descend(key, root_page_);
  if (current_record() == -1 || !page_.is_leaf()) {
    if (current_record() != -1) MarkIoFailure();
    path_.clear();
    return -1;
  }
  const int32_t r = page_.InsertSorted(record, key);
  if (r == CBTreePage::kDuplicateKey) return CBTreePage::kDuplicateKey;
  if (r == -1) {  // a leaf stored full: no sound stream holds one
    MarkIoFailure();
    return -1;
  }
  RewriteRecord();
  if (r != CBTreePage::kPageFull) return 0;
  const int32_t split = SplitUpward();
  // The last page a split writes is an inner page or a neighbour, not a
  // position: leave none, so that Current, Next and DeleteCurrent refuse
  // until the caller positions again.
  path_.clear();
  set_current_record(-1);
  return split;
}

int32_t CBTreeIndex::SplitUpward() {
  std::vector<uint8_t> lower(format::kPageSize, 0);
  std::vector<uint8_t> upper(format::kPageSize, 0);
  std::vector<uint8_t> upper_key(static_cast<size_t>(key_length_));
  std::vector<uint8_t> lower_key(static_cast<size_t>(key_length_));
  std::vector<uint8_t> old_separator(static_cast<size_t>(key_length_));
  const size_t key_bytes = static_cast<size_t>(key_length_);

  for (int32_t i = static_cast<int32_t>(path_.size()) - 1; i >= 0; --i) {
    const int32_t split_page = path_[i];
    if (ReadRecord(split_page) != 0) return -1;
    const bool split_leaf = page_.is_leaf();
    page_.SplitInto(lower.data(), upper.data());

    page_.Load(upper.data());
    page_.set_previous_page(split_page);
    const int32_t following = page_.next_page();
    std::memcpy(upper_key.data(), page_.key(page_.count() - 1), key_bytes);
    if (AppendRecord() != 0) return -1;
    const int32_t new_page = current_record();

    set_current_record(split_page);
    page_.Load(lower.data());
    page_.set_next_page(new_page);
    std::memcpy(lower_key.data(), page_.key(page_.count() - 1), key_bytes);
    RewriteRecord();

    if (following != format::kNoPage) {
      if (ReadRecord(following) != 0) return -1;
      page_.set_previous_page(new_page);
      RewriteRecord();
    }

    if (i == 0) {
      page_.Reset(CBTreePage::kInner);
      page_.InsertSorted(split_page, lower_key.data());
      page_.InsertSorted(new_page, upper_key.data());
      if (AppendRecord() != 0) return -1;
      root_page_ = current_record();
      WriteHeaderWord(root_word_offset_, root_page_);
      return 0;
    }

    if (ReadRecord(path_[i - 1]) != 0) return -1;
    page_.Search(upper_key.data());
    if (page_.CurrentPointer() != split_page) {
      MarkIoFailure();  // the parent does not route to the page it holds
      return -1;
    }
    std::memcpy(old_separator.data(), page_.key(page_.cursor()), key_bytes);
    page_.RemoveAt(-1);
    const int32_t lower_result = page_.InsertSorted(split_page, lower_key.data());
    // An inner page's last child may hold keys above its highest separator;
    // they stay under the new page, so its limit must not fall below the
    // one the split page had.
    const uint8_t *separator =
        split_leaf || page_.Compare(upper_key.data(), old_separator.data()) >= 0
            ? upper_key.data()
            : old_separator.data();
    const int32_t r = page_.InsertSorted(new_page, separator);
    RewriteRecord();
    if (lower_result == CBTreePage::kDuplicateKey || lower_result == -1 ||
        r == CBTreePage::kDuplicateKey || r == -1) {
      MarkIoFailure();
      return -1;
    }
    if (r != CBTreePage::kPageFull) return 0;
  }
  return 0;
}

int32_t CBTreeIndex::Current() const {
  if (!usable() || current_record() == -1) return -1;
  return page_.CurrentPointer();
}

const uint8_t *CBTreeIndex::CurrentKey() const {
  if (Current() == -1) return nullptr;
  return page_.key(page_.cursor());
}

int32_t CBTreeIndex::Next(int32_t n) {
  if (n <= 0 || !usable() || current_record() == -1) return -1;
  int32_t r = -1;
  for (int32_t step = 0; step < n; ++step) {
    r = page_.NextPointer();
    int64_t crossed = 0;
    while (r == -1) {
      path_.clear();
      const int32_t next = page_.next_page();
      if (next == format::kNoPage) return -1;
      if (++crossed > slot_count()) {
        MarkIoFailure();
        set_current_record(-1);
        return -1;
      }
      if (ReadRecord(next) != 0) return -1;
      // A walk along the leaves reads the one after this next.
      if (page_.next_page() >= 0 && page_.next_page() < slot_count()) {
        CStreamAccess::Prefetch(stream_handle(),
                                static_cast<int32_t>(format::SlotOffset(page_.next_page(), slot_size())),
                                slot_size());
      }
      page_.set_cursor(-1);
      r = page_.NextPointer();
    }
  }
  return r;
}

void CBTreeIndex::Rewind() {
  if (!usable()) return;
  path_.clear();
  ReadRecord(first_leaf_);
  page_.set_cursor(-1);
}

}  // namespace orv
