// btree_delete.cc - removing the entry at the cursor. Pages are never merged
// or rebalanced and separators stay as they are; only a page that becomes
// empty is unlinked from its level and freed, and a root left with one child
// hands the root role to it.
#include <cstring>
#include <vector>

#include "storage/btree_index.h"
#include "storage/format.h"

namespace orv {

int32_t CBTreeIndex::DeleteCurrent() {
  if (!usable() || current_record() == -1) return -1;
  if (!page_.cursor_on_entry() || !page_.is_leaf()) return -1;
  const size_t key_bytes = static_cast<size_t>(key_length_);
  std::vector<uint8_t> key(page_.key(page_.cursor()), page_.key(page_.cursor()) + key_bytes);

  // The climb needs the path to this leaf; after Rewind, Next across a
  // boundary, a Find that went on, a split or a freeing there is none.
  if (path_.empty() || path_.back() != current_record()) {
    path_.clear();
    Descend(key.data(), root_page_);
    if (current_record() == -1 || !page_.is_leaf() || !page_.cursor_on_entry() ||
        page_.Compare(page_.key(page_.cursor()), key.data()) != 0) {
      MarkIoFailure();  // the key at the cursor cannot be reached from the root
      path_.clear();
      return -1;
    }
  }
  const int32_t successor = page_.next_page();
  std::vector<uint8_t> parent_key(key_bytes);
  // A page on the way up that cannot be read, or a parent that does not
  // route to its child, ends the deletion with no usable position.
  auto abandon = [this]() {
    path_.clear();
    set_current_record(-1);
    return -1;
  };
  bool moved_on = false;

  for (int32_t i = static_cast<int32_t>(path_.size()) - 1;;) {
    std::memcpy(parent_key.data(), page_.key(page_.count() - 1), key_bytes);
    const int32_t removed = page_.RemoveAt(-1);
    if (removed == 0) {
      RewriteRecord();
      if (i == 0 && !page_.is_leaf() && page_.count() == 1) {
        const int32_t child = page_.pointer(0);
        FreeRecord();
        root_page_ = child;
        WriteHeaderWord(root_word_offset_, root_page_);
      }
      break;
    }
    if (removed != -1) {
      MarkIoFailure();
      return abandon();
    }
    if (i == 0) {
      // The root stays the root; an empty tree is one empty leaf.
      if (!page_.is_leaf()) page_.Reset(CBTreePage::kLeaf);
      RewriteRecord();
      moved_on = true;
      break;
    }
    const int32_t freed_page = current_record();
    const int32_t previous = page_.previous_page();
    const int32_t next = page_.next_page();
    const bool freed_leaf = page_.is_leaf();
    FreeRecord();
    moved_on = true;
    if (previous != format::kNoPage) {
      if (ReadRecord(previous) != 0) return abandon();
      page_.set_next_page(next);
      RewriteRecord();
    } else if (freed_leaf) {
      first_leaf_ = next != format::kNoPage ? next : root_page_;
      WriteHeaderWord(first_leaf_word_offset_, first_leaf_);
    }
    if (next != format::kNoPage) {
      if (ReadRecord(next) != 0) return abandon();
      page_.set_previous_page(previous);
      RewriteRecord();
    }
    --i;
    if (ReadRecord(path_[i]) != 0) return abandon();
    // The separator of a child is never below the keys it held.
    page_.Search(parent_key.data());
    if (page_.CurrentPointer() != freed_page) {
      MarkIoFailure();
      return abandon();
    }
  }

  if (!moved_on) return 0;  // the leaf kept entries: cursor before the successor entry
  path_.clear();
  if (successor == format::kNoPage) {
    set_current_record(-1);
  } else if (ReadRecord(successor) == 0) {
    page_.set_cursor(-1);
  }
  return 0;
}

}  // namespace orv
