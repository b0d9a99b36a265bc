// The B+-tree index over the Index stream: the worked insertions and
// deletions page by page, and the edge cases of search, walking and removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/btree_index.h"
#include "storage/format.h"
#include "storage/store_checker.h"
#include "storage_fixture.h"

namespace orv::storage_test {
namespace {

// One page as the stream holds it.
struct PageImage {
  // The tests see 0 here for a page in use and 1 for a freed one, whose next four bytes link to
  // another free page.
  int16_t state = 0;
  int32_t previous = 0, next = 0;
  int16_t count = 0, kind = 0;
  uint32_t store_count = 0;
  std::vector<int32_t> pointers;
  std::vector<std::vector<uint8_t>> keys;
};

// The orders expected below rely on these keys sorting by n, so that K(10) follows K(9).
std::vector<uint8_t> K(uint32_t n) { return RegistryKey("K", n); }

class BTreeIndexTest : public StorageTest {
 protected:
  std::unique_ptr<CBTreeIndex> OpenIndex(int32_t whole_key = 0) {
    // With whole_key at 0, Find matches on the key name alone. A stream that already has pages is
    // opened as it stands, so a second OpenIndex in a test goes on with the entries of the first.
    auto index = std::make_unique<CBTreeIndex>(context(), kObject, "INDEX", kRegistryKeyLength,
                                               whole_key);
    EXPECT_TRUE(index->usable());
    return index;
  }

  // The stream after the index's dirty ranges were written back.
  std::vector<uint8_t> IndexImage(CBTreeIndex &index) {
    EXPECT_TRUE(index.Flush());
    return Image(kIndexAttribute);
  }

  PageImage Page(const std::vector<uint8_t> &image, int32_t n) {
    PageImage page;
    // The header takes 1024 bytes, then each page a slot of 1024: two bytes of state and a payload
    // of 1022. Page 2 starts at 1024 + 2 * 1024 = 3072, its payload at 3074.
    const size_t slot = 1024 + static_cast<size_t>(n) * 1024;
    if (image.size() < slot + 1024) {
      ADD_FAILURE() << "no page " << n;
      return page;
    }
    const uint8_t *p = image.data() + slot + 2;
    page.state = DecodeSigned16(image.data() + slot);
    page.previous = DecodeSigned32(p);
    page.next = DecodeSigned32(p + 4);
    page.count = DecodeSigned16(p + 8);
    page.kind = DecodeSigned16(p + 10);
    page.store_count = DecodeFixed32(p + 12);
    // An entry is a four-byte pointer and a 132-byte key, 136 in all, after 16 bytes of page
    // header. The bound of 7 keeps the reads inside the slot when count is damaged, as 16 + 7 *
    // 136 = 968 still fits.
    for (int32_t i = 0; i < page.count && i < 7; ++i) {
      page.pointers.push_back(DecodeSigned32(p + 16 + i * 136));
      page.keys.emplace_back(p + 20 + i * 136, p + 20 + i * 136 + 132);
    }
    return page;
  }

  // Checks the stream and returns the record numbers in leaf order.
  std::vector<int32_t> CheckedEntries(CBTreeIndex &index) {
    const IndexFileReport report =
        CStoreChecker::CheckIndexFile(IndexImage(index), kRegistryKeyLength);
    // A problem is recorded without ending the test, and the entries are still returned, so the
    // caller's comparison shows the order as well.
    for (const std::string &problem : report.problems) ADD_FAILURE() << problem;
    std::vector<int32_t> records;
    for (const IndexEntry &e : report.entries) records.push_back(e.pointer);
    return records;
  }

  void InsertAll(CBTreeIndex &index, uint32_t first, uint32_t last) {
    // Pointer and key carry the same number, so a list of pointers reads as a list of keys. An
    // insertion that splits a page returns 0 too; the -2 with which a page reports itself full
    // stays inside the index.
    for (uint32_t n = first; n <= last; ++n) ASSERT_EQ(index.Insert(static_cast<int32_t>(n), K(n).data()), 0) << n;
  }

  void Delete(CBTreeIndex &index, uint32_t n) {
    // DeleteCurrent takes no key, so Find has to place the cursor. Its result is checked because
    // Find may stop at a later record of the same name, and the wrong entry would go.
    ASSERT_EQ(index.Find(K(n).data()), static_cast<int32_t>(n));
    ASSERT_EQ(index.DeleteCurrent(), 0) << n;
  }

  // Leaves [K1 K2 K3] [K4 K5 K6] [K7 K8 K9 K10] under one root.
  std::unique_ptr<CBTreeIndex> ThreeLeaves() {
    auto index = OpenIndex();
    // K7 fills page 0, which splits into pages 0 and 1 under a root on page 2; K10 fills page 1,
    // whose upper half moves to page 3. The damage tests rely on these page numbers.
    InsertAll(*index, 1, 10);
    return index;
  }
};

TEST_F(BTreeIndexTest, SevenInsertionsOfTheWorkedExample) {
  auto index = OpenIndex();
  EXPECT_EQ(index->created(), 1);
  std::vector<uint8_t> image = IndexImage(*index);
  // The words at 6 and 10 are the root page and the first leaf, both 0 while the tree is a single
  // leaf on page 0.
  EXPECT_EQ(Bytes(image, 6, 16), std::vector<uint8_t>(16, 0));
  // With no page free, the word at 2 is minus the number of pages, less one: -2 for one page, -4
  // for three, -5 for four.
  EXPECT_EQ(Word32(image, 2), -2);
  PageImage first = Page(image, 0);
  EXPECT_EQ(first.state, 0);
  EXPECT_EQ(first.previous, -1);
  EXPECT_EQ(first.next, -1);
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(first.kind, -1);
  EXPECT_EQ(first.store_count, 1u);

  InsertAll(*index, 1, 6);
  image = IndexImage(*index);
  EXPECT_EQ(Page(image, 0).count, 6);
  // One store at creation and one for each of the six insertions.
  EXPECT_EQ(Page(image, 0).store_count, 7u);

  // The seventh entry fills the page and splits it within the same call, three entries below and
  // four above. The upper half claims page 1 first, so the new root gets page 2.
  ASSERT_EQ(index->Insert(7, K(7).data()), 0);
  image = IndexImage(*index);
  const PageImage low = Page(image, 0), high = Page(image, 1), root = Page(image, 2);
  EXPECT_EQ(low.pointers, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(low.previous, -1);
  EXPECT_EQ(low.next, 1);
  EXPECT_EQ(low.store_count, 10u);
  EXPECT_EQ(high.pointers, (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(high.previous, 0);
  EXPECT_EQ(high.next, -1);
  EXPECT_EQ(high.kind, -1);
  EXPECT_EQ(high.store_count, 11u);
  EXPECT_EQ(root.kind, 0);
  EXPECT_EQ(root.pointers, (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(root.keys.size(), 2u);
  // A separator is the highest key its child held at the split. A search takes the first child
  // whose separator is not below the key: K5 lies above K3 and goes to page 1, where it is entry
  // 1.
  EXPECT_EQ(root.keys[0], K(3));
  EXPECT_EQ(root.keys[1], K(7));
  EXPECT_EQ(root.previous, -1);
  EXPECT_EQ(root.next, -1);
  EXPECT_EQ(root.store_count, 1u);
  EXPECT_EQ(Word32(image, 6), 2);
  EXPECT_EQ(Word32(image, 10), 0);
  EXPECT_EQ(Word32(image, 2), -4);
  EXPECT_EQ(index->root_page(), 2);

  EXPECT_EQ(index->Find(K(5).data()), 5);
  EXPECT_EQ(index->current_record(), 1);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}), CheckedEntries(*index));
}

TEST_F(BTreeIndexTest, DeletionsOfTheWorkedExampleAndPagesReusedInOrder) {
  auto index = OpenIndex();
  InsertAll(*index, 1, 7);
  // A leaf is given up when it runs empty, not when it runs low, so the one entry left keeps page
  // 1 in the tree.
  for (uint32_t n : {4u, 5u, 6u}) Delete(*index, n);
  std::vector<uint8_t> image = IndexImage(*index);
  EXPECT_EQ(Page(image, 1).pointers, (std::vector<int32_t>{7}));
  EXPECT_EQ(Page(image, 2).keys, (std::vector<std::vector<uint8_t>>{K(3), K(7)}))
      << "separators stay as they are";
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 7}), CheckedEntries(*index));

  // Emptying page 1 frees it and leaves the root with a single child; the root on page 2 is then
  // freed as well and page 0 takes over.
  Delete(*index, 7);
  image = IndexImage(*index);
  EXPECT_EQ(Word32(image, 6), 0) << "the root collapsed onto page 0";
  EXPECT_EQ(Word32(image, 10), 0);
  EXPECT_EQ(Word32(image, 2), 2);
  // Free pages form a chain, the last freed first: the header names page 2, page 2 links to page
  // 1, and page 1 holds -4, the header's earlier value, by which the next new page is number 3.
  EXPECT_EQ(Bytes(image, 1024 + 2 * 1024, 6), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(image, 1024 + 1 * 1024, 6), (std::vector<uint8_t>{1, 0, 0xFC, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Page(image, 0).next, -1);
  EXPECT_EQ(index->Current(), -1);
  EXPECT_EQ(index->Next(1), -1);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), CheckedEntries(*index));

  // Refill: the split takes page 2 for the upper half and page 1 for the
  // new root; the next split grows the file with page 3.
  InsertAll(*index, 4, 7);
  image = IndexImage(*index);
  EXPECT_EQ(Page(image, 2).pointers, (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(Page(image, 1).kind, 0);
  EXPECT_EQ(Word32(image, 6), 1);
  EXPECT_EQ(Word32(image, 2), -4);
  InsertAll(*index, 8, 10);
  image = IndexImage(*index);
  EXPECT_EQ(Page(image, 3).pointers, (std::vector<int32_t>{7, 8, 9, 10}));
  EXPECT_EQ(Word32(image, 2), -5);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), CheckedEntries(*index));
}

TEST_F(BTreeIndexTest, NewStreamReopensWithTheSameRootAndFirstLeaf) {
  {
    auto index = OpenIndex();
    EXPECT_EQ(index->Find(K(1).data()), -1);
    index->Rewind();
    EXPECT_EQ(index->Next(1), -1);
    EXPECT_EQ(index->Current(), -1);
    InsertAll(*index, 1, 9);
  }
  // The first index ended with its block, so the root and the first leaf come from the stream's
  // header here.
  auto again = OpenIndex();
  EXPECT_EQ(again->created(), 0);
  EXPECT_EQ(again->root_page(), 2);
  EXPECT_EQ(again->first_leaf(), 0);
  EXPECT_EQ(again->Find(K(8).data()), 8);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), CheckedEntries(*again));
}

TEST_F(BTreeIndexTest, IdenticalKeyIsRefusedWithoutWriting) {
  auto index = OpenIndex();
  InsertAll(*index, 1, 4);
  const std::vector<uint8_t> before = IndexImage(*index);
  // The key alone decides, so another pointer does not make the entry new. The image comparison
  // takes in the store counts, so even a page rewritten with equal contents would show.
  EXPECT_EQ(index->Insert(99, K(3).data()), -3);
  EXPECT_EQ(IndexImage(*index), before);
  EXPECT_EQ(index->Insert(3, RegistryKey("K", 3).data()), -3);
}

TEST_F(BTreeIndexTest, FindMatchesOnTheKeyNameAlone) {
  auto index = OpenIndex();
  const std::string x(128, 'X');
  auto key = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    std::vector<uint8_t> k(x.begin(), x.end());
    k.insert(k.end(), {a, b, c, d});
    return k;
  };
  ASSERT_EQ(index->Insert(5, key(0, 0, 0, 5).data()), 0);
  ASSERT_EQ(index->Insert(12, key(0, 0, 0, 0x0C).data()), 0);
  struct Case {
    std::vector<uint8_t> key;
    int32_t found;
  };
  // Find goes to the first entry not below all 132 bytes and then compares the 128 bytes of the
  // name. The key ending in 7 passes record 5 and stops at 12, whose name matches; the one ending
  // in 0xFF bytes has no entry after it.
  const Case cases[] = {{key(0, 0, 0, 0), 5}, {key(0, 0, 0, 7), 12}, {key(0xFF, 0xFF, 0xFF, 0xFF), -1}};
  for (const Case &c : cases) EXPECT_EQ(index->Find(c.key.data()), c.found);

  auto whole = std::make_unique<CBTreeIndex>(context(), "reg", "INDEX", kRegistryKeyLength, 1);
  EXPECT_EQ(whole->compared_length(), 132);
  // No Flush has run, so the Finds below also depend on the close making the entries visible to a
  // later open.
  index.reset();
  auto whole_again = std::make_unique<CBTreeIndex>(context(), "reg", "INDEX", kRegistryKeyLength, 1);
  EXPECT_EQ(whole_again->Find(key(0, 0, 0, 0).data()), -1) << "whole keys must match exactly";
  EXPECT_EQ(whole_again->Find(key(0, 0, 0, 5).data()), 5);
}

TEST_F(BTreeIndexTest, NextCountsEntriesAndRefusesNonPositiveSteps) {
  auto index = ThreeLeaves();
  // Rewind puts the cursor before the first entry, so Next(3) gives 3. From there Next(5) passes
  // 4, 5 and 6 in the second leaf and 7 and 8 in the third.
  index->Rewind();
  EXPECT_EQ(index->Next(3), 3);
  EXPECT_EQ(index->Next(0), -1);
  EXPECT_EQ(index->Next(-1), -1);
  EXPECT_EQ(index->Current(), 3) << "refused steps do not move";
  EXPECT_EQ(index->Next(5), 8) << "across two leaf boundaries";
  EXPECT_EQ(index->Next(2), 10);
  EXPECT_EQ(index->Next(1), -1);
  EXPECT_EQ(index->Next(1), -1);
}

TEST_F(BTreeIndexTest, FindGoesOnIntoTheNextLeafWhenASeparatorStayedHigh) {
  auto index = OpenIndex();
  const std::vector<std::vector<uint8_t>> keys = {RegistryKey("A", 1), RegistryKey("A", 2),
                                                  RegistryKey("B", 1), RegistryKey("B", 2),
                                                  RegistryKey("B", 3), RegistryKey("B", 4),
                                                  RegistryKey("B", 5)};
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(index->Insert(static_cast<int32_t>(10 + i), keys[i].data()), 0);
  }
  // Leaves [A1 A2 B1] [B2 .. B5]; the root's first separator is B1.
  ASSERT_EQ(index->Find(RegistryKey("B", 1).data()), 12);
  ASSERT_EQ(index->DeleteCurrent(), 0);
  EXPECT_EQ(index->Next(1), 13);

  // B0 sorts after A2 but below the separator B1, which outlived its entry, so the descent ends in
  // [A1 A2] with no match. The search has to follow the link to the next leaf, where B2 has the
  // name asked for.
  EXPECT_EQ(index->Find(RegistryKey("B", 0).data()), 13);
  EXPECT_EQ(index->Current(), 13);
  // The cursor reached this leaf over the side link, so the pages of the descent are not its
  // parents and the path is dropped.
  EXPECT_TRUE(index->path().empty());
  ASSERT_EQ(index->DeleteCurrent(), 0) << "deletion finds its way down again";
  EXPECT_EQ(index->Next(1), 14);
  EXPECT_EQ(index->Find(RegistryKey("C", 0).data()), -1);
  EXPECT_EQ(index->Current(), -1);
  EXPECT_EQ((std::vector<int32_t>{10, 11, 14, 15, 16}), CheckedEntries(*index));
}

TEST_F(BTreeIndexTest, DeletionEdgeCases) {
  struct Case {
    const char *what;
    std::vector<uint32_t> delete_first;  // each after a Find
    uint32_t removed;
    int32_t current_after;  // Current() right after DeleteCurrent
    int32_t next_after;     // Next(1) after that
    std::vector<int32_t> remaining;
  };
  // The cursor steps back to the entry before the removed one, or in front of the leaf's first
  // entry, where Current gives -1. Next(1) then reaches the successor: removing 5 gives 4 and then
  // 6, removing 4 gives -1 and then 5.
  const Case cases[] = {
      {"middle of a leaf", {}, 5, 4, 6, {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"first of a leaf", {}, 4, -1, 5, {1, 2, 3, 5, 6, 7, 8, 9, 10}},
      {"only entry of a leaf with a following leaf", {4, 5}, 6, -1, 7, {1, 2, 3, 7, 8, 9, 10}},
      {"only entry of the first leaf", {1, 2}, 3, -1, 4, {4, 5, 6, 7, 8, 9, 10}},
      {"only entry of the last leaf", {8, 9, 10}, 7, -1, -1, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty stream makes ThreeLeaves build a new tree; over the previous case's entries its
    // insertions would be refused as duplicates.
    LayDown(kIndexAttribute, {});
    auto index = ThreeLeaves();
    for (uint32_t n : c.delete_first) Delete(*index, n);
    Delete(*index, c.removed);
    EXPECT_EQ(index->Current(), c.current_after);
    EXPECT_EQ(index->Next(1), c.next_after);
    EXPECT_EQ(CheckedEntries(*index), c.remaining);
    // This catches a first leaf that still names a freed page, as could happen once 1, 2 and 3 are
    // gone.
    index->Rewind();
    EXPECT_EQ(index->Next(1), c.remaining.front());
  }
}

TEST_F(BTreeIndexTest, DeletingEveryEntryLeavesTheRootAsOneEmptyLeaf) {
  auto index = OpenIndex();
  InsertAll(*index, 1, 60);
  // At this depth there are inner pages between root and leaves, so the draining has to take out
  // inner pages too.
  ASSERT_GE(CStoreChecker::CheckIndexFile(IndexImage(*index), kRegistryKeyLength).depth, 3);
  for (uint32_t n = 1; n <= 60; ++n) {
    // As 61 is prime, the product runs through 1 to 60 once each in scattered order: 37, 13, 50
    // and so on.
    Delete(*index, (n * 37) % 61);
    CheckedEntries(*index);
  }
  EXPECT_EQ(index->Current(), -1);
  const std::vector<uint8_t> image = IndexImage(*index);
  const RecordFileReport records = CStoreChecker::CheckRecordFile(image, 1024);
  EXPECT_EQ(records.live_slots, (std::vector<int32_t>{index->root_page()}));
  EXPECT_EQ(Word32(image, 10), index->root_page());
  const PageImage root = Page(image, index->root_page());
  EXPECT_EQ(root.kind, -1);
  EXPECT_EQ(root.count, 0);
  index->Rewind();
  EXPECT_EQ(index->Next(1), -1);
  InsertAll(*index, 1, 3);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), CheckedEntries(*index));
}

TEST_F(BTreeIndexTest, DeleteCurrentWorksFromEveryKindOfPosition) {
  auto index = ThreeLeaves();
  index->Rewind();
  EXPECT_EQ(index->DeleteCurrent(), -1) << "the cursor stands before the first entry";
  ASSERT_EQ(index->Next(1), 1);
  ASSERT_EQ(index->DeleteCurrent(), 0) << "after Rewind and Next, with no path";
  EXPECT_EQ(index->Next(1), 2);
  ASSERT_EQ(index->Next(3), 5);  // across a leaf boundary
  ASSERT_EQ(index->DeleteCurrent(), 0);
  EXPECT_EQ(index->Next(1), 6);
  // An insertion that split leaves no position to delete at.
  ASSERT_EQ(index->Insert(11, K(11).data()), 0);
  ASSERT_EQ(index->Insert(12, K(12).data()), 0);
  ASSERT_EQ(index->Find(K(12).data()), 12);
  ASSERT_EQ(index->Insert(13, K(13).data()), 0);  // splits [7 .. 12, 13]
  EXPECT_EQ(index->Current(), -1);
  EXPECT_EQ(index->DeleteCurrent(), -1);
  EXPECT_EQ(index->Next(1), -1);
  index->Rewind();
  // The first ten entries are 2, 3, 4 and 6 to 12, as 1 and 5 were deleted above.
  ASSERT_EQ(index->Next(10), 12);
  ASSERT_EQ(index->DeleteCurrent(), 0);
  EXPECT_EQ(index->Next(1), 13);
  EXPECT_EQ((std::vector<int32_t>{2, 3, 4, 6, 7, 8, 9, 10, 11, 13}), CheckedEntries(*index));

  auto empty_handed = OpenIndex();
  // The tree still has entries, but a cursor at -1 names none of them.
  empty_handed->set_current_record(-1);
  EXPECT_EQ(empty_handed->DeleteCurrent(), -1);
}

TEST_F(BTreeIndexTest, DamagedPageImageIsRefusedNotWrittenPast) {
  {
    auto index = ThreeLeaves();
  }
  std::vector<uint8_t> image = Image(kIndexAttribute);
  // Forty entries would need 16 + 40 * 136 = 5456 bytes, far more than the payload of 1022.
  // Opening does not look at this leaf, so the damage comes to light when a search arrives there.
  EncodeSigned16(image.data() + 1024 + 1 * 1024 + 2 + 8, 40);  // leaf 1 claims 40 entries
  LayDown(kIndexAttribute, image);
  auto index = OpenIndex();
  EXPECT_FALSE(index->io_failed());
  EXPECT_EQ(index->Find(K(5).data()), -1);
  EXPECT_TRUE(index->io_failed());
  EXPECT_EQ(index->Current(), -1);
  EXPECT_EQ(index->Insert(55, K(5).data()), -1);
  EXPECT_EQ(index->Find(K(2).data()), 2) << "the sound pages still serve";
  index->Rewind();
  EXPECT_EQ(index->Next(3), 3);
  EXPECT_EQ(index->Next(1), -1) << "the walk stops at the damaged leaf";
  index.reset();
  EXPECT_EQ(Image(kIndexAttribute), image) << "nothing was written over the damage";
}

// A cycle in a damaged stream ends a descent or a walk across empty leaves
// as a failure after no more pages than the stream holds, instead of never.
TEST_F(BTreeIndexTest, CyclesInADamagedStreamEndTheWalkAsAFailure) {
  // ThreeLeaves: leaves 0, 1 and 3 under the root, page 2.
  constexpr size_t kPage = 1024;
  // The damage functions are plain function pointers and cannot capture, so this helper is handed
  // to them as an argument. The payload of page 1 starts at 1024 + 1024 + 2 = 2050.
  auto payload = [](int32_t page) { return 1024 + static_cast<size_t>(page) * kPage + 2; };
  struct Case {
    const char *name;
    void (*damage)(std::vector<uint8_t> &image, size_t (*payload)(int32_t));
    int32_t (*walk)(CBTreeIndex &index);
  } cases[] = {
      {"the root names itself as its first child",
       [](std::vector<uint8_t> &image, size_t (*at)(int32_t)) {
         // Offset 16 is the pointer of the root's first entry. K1 is not above the first
         // separator, so the descent takes that child and arrives at page 2 again.
         EncodeSigned32(image.data() + at(2) + 16, 2);
       },
       [](CBTreeIndex &index) { return index.Find(K(1).data()); }},
      {"an emptied leaf whose next page is itself",
       [](std::vector<uint8_t> &image, size_t (*at)(int32_t)) {
         EncodeSigned16(image.data() + at(1) + 8, 0);
         EncodeSigned32(image.data() + at(1) + 4, 1);
       },
       [](CBTreeIndex &index) {
         // Three steps use up leaf 0; the fourth enters the emptied leaf 1 and follows its link
         // back to itself.
         index.Rewind();
         return index.Next(4);
       }},
      {"a search sent on through empty leaves that loop",
       [](std::vector<uint8_t> &image, size_t (*at)(int32_t)) {
         // The separator K3 still sends K2 to leaf 0, which has no entries now and whose side link
         // leads to the same leaf.
         EncodeSigned16(image.data() + at(0) + 8, 0);
         EncodeSigned32(image.data() + at(0) + 4, 0);
       },
       [](CBTreeIndex &index) { return index.Find(K(2).data()); }},
  };
  {
    auto index = ThreeLeaves();
  }
  const std::vector<uint8_t> sound = Image(kIndexAttribute);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = sound;
    c.damage(image, payload);
    LayDown(kIndexAttribute, image);
    auto index = OpenIndex();
    EXPECT_EQ(c.walk(*index), -1);
    // The reads themselves succeed and only the contents are wrong, so io_failed is set while
    // transfer_failed stays down.
    EXPECT_TRUE(index->io_failed());
    EXPECT_FALSE(index->transfer_failed());
    EXPECT_EQ(index->Current(), -1);
  }
}

TEST_F(BTreeIndexTest, OpenMarkIsWrittenThroughAndReadBackAtOpen) {
  {
    auto index = OpenIndex();
    EXPECT_EQ(index->open_mark(), format::kMarkClosed);
    InsertAll(*index, 1, 3);
    // The image below is taken without a Flush, so mark and entries must have reached the stream
    // when this call returns.
    ASSERT_TRUE(index->WriteOpenMark(format::kMarkOpen));
    const std::vector<uint8_t> image = Image(kIndexAttribute);
    EXPECT_EQ(Word32(image, format::kOpenMarkOffset), 1) << "on the stream, not only cached";
    EXPECT_EQ(Page(image, 0).count, 3) << "with everything cached before it";
  }
  EXPECT_EQ(OpenIndex()->open_mark(), format::kMarkOpen);

  // An owner that keeps the mark has a new stream born with it set.
  LayDown(kIndexAttribute, {});
  {
    CBTreeIndex index(context(), kObject, "INDEX", kRegistryKeyLength, 0, format::kMarkOpen);
    EXPECT_EQ(index.created(), 1);
  }
  EXPECT_EQ(Word32(Image(kIndexAttribute), format::kOpenMarkOffset), 1);
}

TEST_F(BTreeIndexTest, ClearLeavesOneEmptyLeafAndKeepsTheMark) {
  auto index = ThreeLeaves();
  ASSERT_TRUE(index->WriteOpenMark(format::kMarkOpen));
  ASSERT_EQ(index->Clear(), 0);
  EXPECT_EQ(index->Find(K(5).data()), -1);
  EXPECT_EQ(index->root_page(), 0);
  EXPECT_EQ(index->first_leaf(), 0);
  EXPECT_EQ(index->slot_count(), 1);
  EXPECT_TRUE(CheckedEntries(*index).empty());
  const std::vector<uint8_t> image = Image(kIndexAttribute);
  // That is the header and one slot: Clear cuts the other pages off the stream and does not keep
  // them as free ones.
  EXPECT_EQ(image.size(), 2048u);
  EXPECT_EQ(Word32(image, format::kOpenMarkOffset), 1);
  InsertAll(*index, 20, 30);
  EXPECT_EQ(CheckedEntries(*index), (std::vector<int32_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
}

TEST_F(BTreeIndexTest, StreamCutBeforeItsHeaderFieldsIsDamageToRebuild) {
  // The root's page number would take bytes 6 to 9, but the stream ends after byte 7. The
  // constructor is called directly because OpenIndex expects usable().
  LayDown(kIndexAttribute, {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
  auto index = std::make_unique<CBTreeIndex>(context(), kObject, "INDEX", kRegistryKeyLength, 0);
  EXPECT_TRUE(index->is_open());
  EXPECT_TRUE(index->io_failed());
  EXPECT_FALSE(index->transfer_failed()) << "nothing was read past the end";
  // A mark that could not be read must not pass for a closed one, or an owner going by it would
  // see no reason to rebuild.
  EXPECT_NE(index->open_mark(), format::kMarkClosed);
  index->ClearIoFailure();
  ASSERT_EQ(index->Clear(), 0);
  InsertAll(*index, 1, 2);
  EXPECT_EQ(CheckedEntries(*index), (std::vector<int32_t>{1, 2}));
}

}  // namespace
}  // namespace orv::storage_test
