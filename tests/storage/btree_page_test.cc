// Node page: search, insertion, removal, cursor steps, split and the page
// image, on a 132-byte key as the registry uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/btree_page.h"
#include "storage/coding.h"

namespace orv {
namespace {

// A slot of 1024 bytes in the index stream less its two bytes of state.
constexpr int32_t kPageSize = 1022;
constexpr int32_t kKeyLength = 132;

std::vector<uint8_t> Key(const std::string &text) {
  // The zero padding gives the key its fixed length and also ends the text for KeyAt. The text
  // must fit into 132 bytes, as the copy does not check it.
  std::vector<uint8_t> key(kKeyLength, 0);
  std::memcpy(key.data(), text.data(), text.size());
  return key;
}

// A page holding the given keys with pointers 10, 20, 30, ...
void Fill(CBTreePage &page, const std::vector<std::string> &keys) {
  int32_t pointer = 10;
  for (const std::string &k : keys) {
    // A result of -2 is accepted because the entry went in and filled the page. Pointers follow
    // the order of the list, so keys must be given ascending for entry i to hold pointer 10 * (i +
    // 1).
    ASSERT_GE(page.InsertSorted(pointer, Key(k).data()), -2) << k;
    pointer += 10;
  }
}

std::string KeyAt(const CBTreePage &page, int32_t i) {
  return std::string(reinterpret_cast<const char *>(page.key(i)));
}

TEST(BTreePageTest, CapacityFollowsPageSizeAndKeyLength) {
  struct Case {
    int32_t page_size, key_length, capacity;
  };
  // The 16-byte header leaves 1006 bytes, and an entry takes its key and a four-byte pointer: 1006
  // / 136 gives 7, 1006 / 12 gives 83 and 1006 / 5 gives 201, rounded down.
  for (const Case &c : {Case{1022, 132, 7}, Case{1022, 8, 83}, Case{1022, 1, 201}}) {
    CBTreePage page(c.page_size, c.key_length);
    ASSERT_TRUE(page.valid());
    EXPECT_EQ(page.capacity(), c.capacity) << c.key_length;
    EXPECT_EQ(page.count(), 0);
    EXPECT_TRUE(page.is_leaf());
    EXPECT_EQ(page.previous_page(), -1);
    EXPECT_EQ(page.next_page(), -1);
    EXPECT_EQ(page.cursor(), -1);
  }
}

TEST(BTreePageTest, PageWithoutBuffersRefusesEveryOperation) {
  // A key length of 0 leaves the page invalid, and the calls must then refuse instead of reaching
  // for entries.
  CBTreePage page(kPageSize, 0);
  EXPECT_FALSE(page.valid());
  const std::vector<uint8_t> key = Key("K");
  std::vector<uint8_t> image(kPageSize, 0);
  EXPECT_EQ(page.InsertSorted(1, key.data()), -1);
  EXPECT_EQ(page.Search(key.data()), -1);
  EXPECT_EQ(page.RemoveAt(0), -1);
  EXPECT_EQ(page.NextPointer(), -1);
  EXPECT_EQ(page.CurrentPointer(), -1);
  EXPECT_FALSE(page.Load(image.data()));
}

TEST(BTreePageTest, LowerBoundAndSearchOnKMP) {
  struct Case {
    const char *key;
    int32_t lower_bound;
    int32_t leaf_cursor, leaf_result;
    int32_t inner_cursor, inner_result;
  };
  // LowerBound gives the first entry not below the key, or -1. L falls on M, entry 1 with pointer
  // 20. For Q a leaf puts the cursor at its count, 3, and answers -1, while an inner page falls
  // back to its last child, where keys above the separators belong.
  const Case cases[] = {
      {"J", 0, 0, 10, 0, 10},  {"K", 0, 0, 10, 0, 10},  {"L", 1, 1, 20, 1, 20},
      {"P", 2, 2, 30, 2, 30},  {"Q", -1, 3, -1, 2, 30},
  };
  for (const Case &c : cases) {
    CBTreePage leaf(kPageSize, kKeyLength);
    Fill(leaf, {"K", "M", "P"});
    EXPECT_EQ(leaf.LowerBound(Key(c.key).data(), 0, 2), c.lower_bound) << c.key;
    EXPECT_EQ(leaf.Search(Key(c.key).data()), c.leaf_result) << c.key;
    EXPECT_EQ(leaf.cursor(), c.leaf_cursor) << c.key;

    CBTreePage inner(kPageSize, kKeyLength);
    inner.Reset(CBTreePage::kInner);
    Fill(inner, {"K", "M", "P"});
    EXPECT_EQ(inner.Search(Key(c.key).data()), c.inner_result) << c.key;
    EXPECT_EQ(inner.cursor(), c.inner_cursor) << c.key;
  }
}

TEST(BTreePageTest, SearchOnEmptyPageKeepsCursor) {
  CBTreePage page(kPageSize, kKeyLength);
  // The value lies beyond the entries on purpose: Search on an empty page returns before it sets
  // the cursor.
  page.set_cursor(4);
  EXPECT_EQ(page.Search(Key("A").data()), -1);
  EXPECT_EQ(page.cursor(), 4);
}

TEST(BTreePageTest, InsertSortedKeepsOrderRefusesDuplicatesAndSignalsFull) {
  CBTreePage page(kPageSize, kKeyLength);
  page.set_cursor(-1);
  EXPECT_EQ(page.InsertSorted(4, Key("D").data()), 0);
  EXPECT_EQ(page.InsertSorted(1, Key("A").data()), 0);
  EXPECT_EQ(page.InsertSorted(6, Key("F").data()), 0);
  EXPECT_EQ(page.InsertSorted(2, Key("B").data()), 0);
  // The refusal comes before any change, so B keeps pointer 2.
  EXPECT_EQ(page.InsertSorted(99, Key("B").data()), -3);
  EXPECT_EQ(page.count(), 4);
  EXPECT_EQ(page.pointer(1), 2);
  EXPECT_EQ(page.InsertSorted(5, Key("E").data()), 0);
  EXPECT_EQ(page.InsertSorted(3, Key("C").data()), 0);
  EXPECT_EQ(page.InsertSorted(7, Key("G").data()), -2);  // the seventh fills it
  EXPECT_EQ(page.count(), 7);
  EXPECT_EQ(page.cursor(), -1);  // insertion never moves the cursor
  for (int32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(page.pointer(i), i + 1);
    EXPECT_EQ(KeyAt(page, i), std::string(1, static_cast<char>('A' + i)));
  }
  EXPECT_EQ(page.InsertSorted(8, Key("H").data()), -1);  // a full page takes nothing
  EXPECT_EQ(page.count(), 7);
}

TEST(BTreePageTest, RemoveAtEdgeCases) {
  CBTreePage single(kPageSize, kKeyLength);
  Fill(single, {"K"});
  // With a single entry left the index is not looked at: the page becomes empty, and -1 tells the
  // caller so.
  EXPECT_EQ(single.RemoveAt(5), -1);
  EXPECT_EQ(single.count(), 0);

  CBTreePage three(kPageSize, kKeyLength);
  Fill(three, {"K", "M", "P"});
  three.set_cursor(-1);
  // An index of -1 means the entry at the cursor, but the cursor is at -1 too and names none. The
  // 3 below equals the count, just past the last entry.
  EXPECT_EQ(three.RemoveAt(-1), -4);
  EXPECT_EQ(three.RemoveAt(3), -4);
  EXPECT_EQ(three.count(), 3);
}

TEST(BTreePageTest, RemoveAtMovesCursorWithTheEntries) {
  struct Case {
    int32_t remove;
    int32_t cursor_after;
    int32_t next_pointer;  // what NextPointer delivers afterwards
  };
  // Five entries A..E with pointers 10..50, the cursor on C.
  for (const Case &c : {Case{2, 1, 40}, Case{0, 1, 40}, Case{4, 2, 40}, Case{-1, 1, 40}}) {
    CBTreePage page(kPageSize, kKeyLength);
    Fill(page, {"A", "B", "C", "D", "E"});
    page.set_cursor(2);
    // Removing an entry at or before the cursor moves the cursor down by one, removing one behind
    // it does not: without C it stands on B, without A it is still on C, now entry 1, and without
    // E it stays at 2. D, pointer 40, is next in each case.
    EXPECT_EQ(page.RemoveAt(c.remove), 0) << c.remove;
    EXPECT_EQ(page.count(), 4);
    EXPECT_EQ(page.cursor(), c.cursor_after) << c.remove;
    EXPECT_EQ(page.NextPointer(), c.next_pointer) << c.remove;
  }
}

TEST(BTreePageTest, NextPointerStopsAtCount) {
  CBTreePage page(kPageSize, kKeyLength);
  Fill(page, {"A", "B"});
  page.set_cursor(-1);
  EXPECT_EQ(page.NextPointer(), 10);
  EXPECT_EQ(page.NextPointer(), 20);
  EXPECT_EQ(page.NextPointer(), -1);
  // The cursor stops at the count, so further calls past the end change nothing. On an empty page
  // the first call takes it from -1 to 0, the count there.
  EXPECT_EQ(page.cursor(), 2);
  EXPECT_EQ(page.NextPointer(), -1);
  EXPECT_EQ(page.cursor(), 2);

  CBTreePage empty(kPageSize, kKeyLength);
  EXPECT_EQ(empty.NextPointer(), -1);
  EXPECT_EQ(empty.cursor(), 0);
}

TEST(BTreePageTest, StoreWritesTheImageLayoutAndLoadReadsItBack) {
  CBTreePage page(kPageSize, kKeyLength);
  page.Reset(CBTreePage::kInner);
  Fill(page, {"A", "B"});
  page.set_previous_page(3);
  page.set_next_page(9);
  std::vector<uint8_t> image(kPageSize, 0xEE);
  page.Store(image.data());

  // The fields are little-endian: previous 3, next 9, count 2, kind 0 for an inner page, and a
  // store count that Store raised from 0 to 1 while writing.
  const std::vector<uint8_t> header = {3, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 16), header);
  EXPECT_EQ(DecodeSigned32(image.data() + 16), 10);
  EXPECT_EQ(image[20], 'A');
  EXPECT_EQ(DecodeSigned32(image.data() + 16 + 136), 20);
  EXPECT_EQ(image[20 + 136], 'B');
  EXPECT_EQ(image[16 + 2 * 136], 0xEE) << "bytes after the last entry are not written";

  CBTreePage loaded(kPageSize, kKeyLength);
  loaded.set_cursor(1);
  ASSERT_TRUE(loaded.Load(image.data()));
  EXPECT_EQ(loaded.previous_page(), 3);
  EXPECT_EQ(loaded.next_page(), 9);
  EXPECT_EQ(loaded.count(), 2);
  EXPECT_EQ(loaded.kind(), CBTreePage::kInner);
  EXPECT_EQ(loaded.store_count(), 1u);
  EXPECT_EQ(loaded.cursor(), -1);
  EXPECT_EQ(KeyAt(loaded, 1), "B");
  EXPECT_EQ(loaded.pointer(1), 20);
}

TEST(BTreePageTest, LoadRefusesImagesThatCannotBe) {
  struct Case {
    const char *what;
    size_t offset;
    int32_t value;
    bool wide;
  };
  // The wide cases overwrite a four-byte link, the others a two-byte count or kind. The values 8
  // and -2 lie just outside what is allowed: a capacity of 7, and -1 for no neighbour.
  const Case cases[] = {
      {"negative count", 8, -1, false},  {"count above capacity", 8, 8, false},
      {"unknown kind", 10, 5, false},    {"previous page below -1", 0, -2, true},
      {"next page below -1", 4, -7, true},
  };
  for (const Case &c : cases) {
    CBTreePage source(kPageSize, kKeyLength);
    Fill(source, {"A"});
    std::vector<uint8_t> image(kPageSize, 0);
    source.Store(image.data());
    if (c.wide) {
      EncodeSigned32(image.data() + c.offset, c.value);
    } else {
      EncodeSigned16(image.data() + c.offset, static_cast<int16_t>(c.value));
    }
    CBTreePage page(kPageSize, kKeyLength);
    // The page has contents of its own so that a refused Load can be seen to leave entries and
    // cursor alone; the image has to be checked before anything is taken over.
    Fill(page, {"X", "Y"});
    page.set_cursor(1);
    EXPECT_FALSE(page.Load(image.data())) << c.what;
    EXPECT_EQ(page.count(), 2) << c.what;
    EXPECT_EQ(page.cursor(), 1) << c.what;
    EXPECT_EQ(KeyAt(page, 0), "X") << c.what;
  }
  // A full page is what an insertion stores before its split reads it back.
  CBTreePage full(kPageSize, kKeyLength);
  Fill(full, {"A", "B", "C", "D", "E", "F", "G"});
  std::vector<uint8_t> image(kPageSize, 0);
  full.Store(image.data());
  CBTreePage page(kPageSize, kKeyLength);
  EXPECT_TRUE(page.Load(image.data()));
  EXPECT_EQ(page.count(), 7);
}

TEST(BTreePageTest, SplitIntoHalvesAFullPage) {
  CBTreePage page(kPageSize, kKeyLength);
  Fill(page, {"K1", "K2", "K3", "K4", "K5", "K6", "K7"});
  page.set_previous_page(4);
  page.set_next_page(8);
  // The cursor is on K6. The lower half takes the first three entries and the page itself goes on
  // as the upper half, so K6 becomes entry 5 - 3 = 2.
  page.set_cursor(5);
  const uint32_t before = page.store_count();
  std::vector<uint8_t> lower(kPageSize, 0), upper(kPageSize, 0);
  page.SplitInto(lower.data(), upper.data());

  CBTreePage low(kPageSize, kKeyLength), high(kPageSize, kKeyLength);
  ASSERT_TRUE(low.Load(lower.data()));
  ASSERT_TRUE(high.Load(upper.data()));
  ASSERT_EQ(low.count(), 3);
  ASSERT_EQ(high.count(), 4);
  EXPECT_EQ(KeyAt(low, 0), "K1");
  EXPECT_EQ(KeyAt(low, 2), "K3");
  EXPECT_EQ(KeyAt(high, 0), "K4");
  EXPECT_EQ(KeyAt(high, 3), "K7");
  EXPECT_EQ(high.pointer(0), 40);
  for (const CBTreePage *half : {&low, &high}) {
    // Both halves carry the old neighbours. Linking them to each other is left to the caller,
    // since SplitInto is not given their page numbers.
    EXPECT_EQ(half->previous_page(), 4);
    EXPECT_EQ(half->next_page(), 8);
    EXPECT_TRUE(half->is_leaf());
  }
  EXPECT_EQ(low.store_count(), before + 1);
  EXPECT_EQ(high.store_count(), before + 2);
  EXPECT_EQ(page.store_count(), before + 2);
  ASSERT_EQ(page.count(), 4);
  EXPECT_EQ(KeyAt(page, 0), "K4");
  EXPECT_EQ(page.cursor(), 2) << "the cursor moves down with its entry";
}

TEST(BTreePageTest, ResetMakesAnEmptyPageOfTheKind) {
  CBTreePage page(kPageSize, kKeyLength);
  Fill(page, {"A", "B"});
  page.set_previous_page(1);
  page.set_next_page(2);
  std::vector<uint8_t> image(kPageSize, 0);
  page.Store(image.data());
  // The page has been stored once by now, so the store count of 0 after Reset is a real change and
  // the next Store writes 1 again.
  ASSERT_TRUE(page.Load(image.data()));
  page.Reset(CBTreePage::kInner);
  EXPECT_EQ(page.count(), 0);
  EXPECT_FALSE(page.is_leaf());
  EXPECT_EQ(page.previous_page(), -1);
  EXPECT_EQ(page.next_page(), -1);
  EXPECT_EQ(page.store_count(), 0u);
  page.Store(image.data());
  EXPECT_EQ(DecodeFixed32(image.data() + 12), 1u);
}

}  // namespace
}  // namespace orv
