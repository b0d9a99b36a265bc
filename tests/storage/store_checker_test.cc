// The store checker over byte images: sound images pass, each kind of damage
// is named, and arbitrary bytes never crash it or make it loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/btree_page.h"
#include "storage/coding.h"
#include "storage/format.h"
#include "storage/store_checker.h"

namespace orv {
namespace {

// Builds record-file and index images in memory, passes them to CStoreChecker and looks at the
// problems it reports. Each damage test starts from a sound image, applies one change and searches
// the report for a phrase naming that change. Two further tests feed in truncated and random
// images, where it is enough that the checker returns and does not call them sound. No directory
// or stream is involved; ImageBuilder owns the bytes.
constexpr int32_t kKeyLength = 132;

std::vector<uint8_t> Key(char letter) {
  std::vector<uint8_t> key(kKeyLength, 0);
  key[0] = static_cast<uint8_t>(letter);
  return key;
}

// Builds record-file and index images slot by slot.
class ImageBuilder {
 public:
  // Starts as a file without slots: 1024 header bytes, the slot size at offset 0 and the free-list
  // word at offset 2. A negative word ends the free list and counts the slots as -(count + 1), so
  // -1 stands for none and -5 for four.
  explicit ImageBuilder(int32_t slot_size) : slot_size_(slot_size), image_(1024, 0) {
    EncodeSigned16(image_.data(), static_cast<int16_t>(slot_size));
    SetWord(-1);
  }
  void SetWord(int32_t word) { EncodeSigned32(image_.data() + 2, word); }
  // Grows the image with zeros up to the end of slot n, so slots may be written in any order; a
  // skipped one reads as state word 0, in use. The pointer is good only until a later call grows
  // the image and may move its bytes.
  uint8_t *Slot(int32_t n) {
    const size_t end = 1024 + static_cast<size_t>(n + 1) * slot_size_;
    if (image_.size() < end) image_.resize(end, 0);
    return image_.data() + 1024 + static_cast<size_t>(n) * slot_size_;
  }
  void Live(int32_t n) { EncodeSigned16(Slot(n), 0); }
  // A free slot holds state word 1 and then, at offset 2, the link: the next free slot or the
  // negative end value.
  void Free(int32_t n, int32_t link) {
    EncodeSigned16(Slot(n), 1);
    EncodeSigned32(Slot(n) + 2, link);
  }
  // An index page in slot n, with entries (pointer, key letter).
  void Page(int32_t n, int16_t kind, int32_t previous, int32_t next,
            const std::vector<std::pair<int32_t, char>> &entries) {
    // The page goes through CBTreePage, so its bytes have the layout the storage code itself
    // writes. The damage cases patch fields in it by offset.
    CBTreePage page(format::kPageSize, kKeyLength);
    page.Reset(kind);
    page.set_previous_page(previous);
    page.set_next_page(next);
    for (const auto &[pointer, letter] : entries) page.InsertSorted(pointer, Key(letter).data());
    // Sets the state word to 0, so calling Page on a slot that was free also puts it in use. The
    // free-list word is not adjusted; the caller has to do that.
    Live(n);
    page.Store(Slot(n) + 2);
  }
  // Offset 6 holds the root page number and offset 10 the leaf where the leaf chain starts.
  void IndexWords(int32_t root, int32_t first_leaf) {
    EncodeSigned32(image_.data() + 6, root);
    EncodeSigned32(image_.data() + 10, first_leaf);
  }
  std::vector<uint8_t> &image() { return image_; }

 private:
  int32_t slot_size_;
  std::vector<uint8_t> image_;
};

// One change can give rise to several problems, so it is enough that one of them contains the
// phrase.
bool Mentions(const std::vector<std::string> &problems, const std::string &phrase) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const std::string &p) { return p.find(phrase) != std::string::npos; });
}

std::string Joined(const std::vector<std::string> &problems) {
  std::string all;
  for (const std::string &p : problems) all += p + "\n";
  return all;
}

// Slots 0 and 2 live, 1 and 3 free with the chain 3 -> 1 -> end (-5).
ImageBuilder SoundRecordFile() {
  ImageBuilder b(712);
  b.Live(0);
  b.Free(1, -5);
  b.Live(2);
  b.Free(3, 1);
  b.SetWord(3);
  return b;
}

// Walks the chain from the word: 3 links to 1, and 1 holds -5, which fits the four slots. The
// report lists the chain in link order, not by slot number.
TEST(StoreCheckerTest, SoundRecordFilePasses) {
  ImageBuilder b = SoundRecordFile();
  const RecordFileReport report = CStoreChecker::CheckRecordFile(b.image(), 712);
  EXPECT_TRUE(report.ok()) << Joined(report.problems);
  EXPECT_EQ(report.live_slots, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(report.free_chain, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(report.slot_count, 4);

  // A file with no slots may stop after six bytes: C8 02 is 712, least significant byte first, and
  // the four FF bytes are -1.
  std::vector<uint8_t> fresh = {0xC8, 0x02, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(CStoreChecker::CheckRecordFile(fresh, 712).ok());
}

TEST(StoreCheckerTest, RecordFileDamageIsNamed) {
  struct Case {
    const char *what;
    void (*damage)(ImageBuilder &);
    const char *phrase;
  };
  // The sound file has slots 0 to 3 and the chain 3, 1, -5. Linking 1 back to 3 closes a cycle,
  // and starting at 1 leaves 3 off the chain. An end value of -3 speaks of two slots where the
  // file holds four. Cutting 100 bytes from the last 712-byte slot leaves 612.
  const Case cases[] = {
      {"cycle", [](ImageBuilder &b) { b.Free(1, 3); }, "cycle"},
      {"link out of range", [](ImageBuilder &b) { b.Free(1, 9); }, "names slot 9, past the last"},
      {"free slot off the chain", [](ImageBuilder &b) { b.SetWord(1); }, "Slot 3 is free but not on"},
      {"live slot on the chain", [](ImageBuilder &b) { b.Free(3, 2); },
       "Slot 2 is on the free list but is in use"},
      {"wrong end value", [](ImageBuilder &b) { b.Free(1, -3); }, "but the file holds 4"},
      {"word without free slot", [](ImageBuilder &b) {
         b.Live(1);
         b.Live(3);
         b.SetWord(-2);
       }, "The free-list word ends the free list with -2"},
      {"wrong slot size", [](ImageBuilder &b) { EncodeSigned16(b.image().data(), 1024); },
       "slot size of 1024"},
      {"cut inside a slot", [](ImageBuilder &b) { b.image().resize(b.image().size() - 100); },
       "612 bytes into slot 3"},
      {"unknown state word", [](ImageBuilder &b) { EncodeSigned16(b.Slot(2), 7); },
       "Slot 2 has state word 7"},
  };
  for (const Case &c : cases) {
    // A fresh image for each case keeps the damage of one from reaching the next.
    ImageBuilder b = SoundRecordFile();
    c.damage(b);
    const RecordFileReport report = CStoreChecker::CheckRecordFile(b.image(), 712);
    EXPECT_TRUE(Mentions(report.problems, c.phrase))
        << c.what << " gave:\n" << Joined(report.problems);
  }
}

// A two-level tree: root page 2 routes (C -> 0) and (F -> 1); leaves 0 (A, B,
// C) and 1 (D, E, F); page 3 free.
ImageBuilder SoundIndex() {
  ImageBuilder b(1024);
  b.Page(0, -1, -1, 1, {{1, 'A'}, {2, 'B'}, {3, 'C'}});
  b.Page(1, -1, 0, -1, {{4, 'D'}, {5, 'E'}, {6, 'F'}});
  // Kind 0 marks an inner page and -1 a leaf. An inner entry pairs a child page with the highest
  // key below it, here C for leaf 0 and F for leaf 1.
  b.Page(2, 0, -1, -1, {{0, 'C'}, {1, 'F'}});
  b.Free(3, -5);
  b.SetWord(3);
  b.IndexWords(2, 0);
  return b;
}

TEST(StoreCheckerTest, SoundIndexPassesAndListsLeafEntries) {
  ImageBuilder b = SoundIndex();
  const IndexFileReport report = CStoreChecker::CheckIndexFile(b.image(), kKeyLength);
  EXPECT_TRUE(report.ok()) << Joined(report.problems);
  // The entries come out in leaf-chain order, so pointers 1 to 6 must line up with keys A to F
  // across both leaves.
  ASSERT_EQ(report.entries.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(report.entries[i].pointer, static_cast<int32_t>(i + 1));
    EXPECT_EQ(report.entries[i].key[0], static_cast<char>('A' + i));
  }
  EXPECT_EQ(report.depth, 2);

  // The smallest sound index is one empty leaf that is both root and first leaf. Its word is -2,
  // one slot and none free.
  ImageBuilder empty(1024);
  empty.Page(0, -1, -1, -1, {});
  empty.SetWord(-2);
  empty.IndexWords(0, 0);
  EXPECT_TRUE(CStoreChecker::CheckIndexFile(empty.image(), kKeyLength).ok());
}

TEST(StoreCheckerTest, IndexDamageIsNamed) {
  struct Case {
    const char *what;
    void (*damage)(ImageBuilder &);
    const char *phrase;
  };
  // Inside a slot the page begins after the two-byte state word; its entry count is at page offset
  // 8 and its kind at offset 10. That is why the patches below write at Slot(n) + 2 + 8 and
  // Slot(n) + 2 + 10.
  const Case cases[] = {
      {"root out of range", [](ImageBuilder &b) { b.IndexWords(7, 0); },
       "root page word names page 7"},
      {"root on the free list", [](ImageBuilder &b) { b.IndexWords(3, 0); },
       "root page word names page 3"},
      {"first leaf not leftmost", [](ImageBuilder &b) { b.IndexWords(2, 1); },
       "first leaf word names page 1"},
      {"count above capacity", [](ImageBuilder &b) { EncodeSigned16(b.Slot(1) + 2 + 8, 9); },
       "Page 1 gives a count of 9"},
      {"negative count", [](ImageBuilder &b) { EncodeSigned16(b.Slot(0) + 2 + 8, -3); },
       "Page 0 gives a count of -3"},
      {"unknown kind", [](ImageBuilder &b) { EncodeSigned16(b.Slot(1) + 2 + 10, 3); },
       "Page 1 has kind 3"},
      {"full page", [](ImageBuilder &b) {
         // Seven entries reach the capacity of a page with 132-byte keys, and a resting page must
         // stay below it. The root's separator moves to J as well, so the keys still agree with
         // it.
         b.Page(1, -1, 0, -1, {{4, 'D'}, {5, 'E'}, {6, 'F'}, {7, 'G'}, {8, 'H'}, {9, 'I'}, {10, 'J'}});
         b.Page(2, 0, -1, -1, {{0, 'C'}, {1, 'J'}});
       }, "Page 1 holds 7 entries"},
      {"empty non-root page", [](ImageBuilder &b) { b.Page(1, -1, 0, -1, {}); },
       "Page 1 is empty but is not the root"},
      {"bad next link", [](ImageBuilder &b) { b.Page(0, -1, -1, -1, {{1, 'A'}, {2, 'B'}, {3, 'C'}}); },
       "Page 0 has next page -1"},
      {"bad previous link", [](ImageBuilder &b) { b.Page(1, -1, 2, -1, {{4, 'D'}, {5, 'E'}, {6, 'F'}}); },
       "Page 1 has previous page 2"},
      {"root with neighbours", [](ImageBuilder &b) { b.Page(2, 0, -1, 0, {{0, 'C'}, {1, 'F'}}); },
       "root page 2 links to pages"},
      {"key above its separator", [](ImageBuilder &b) { b.Page(2, 0, -1, -1, {{0, 'B'}, {1, 'F'}}); },
       "Leaf 0 entry 2 is above the separator"},
      {"key not above the separator before", [](ImageBuilder &b) {
         // A key equal to the separator before it belongs in the earlier leaf, so C at the start
         // of leaf 1 is already wrong.
         b.Page(1, -1, 0, -1, {{4, 'C'}, {5, 'E'}, {6, 'F'}});
       }, "Leaf 1 entry 0 is not above the separator"},
      {"child on the free list", [](ImageBuilder &b) {
         b.Page(2, 0, -1, -1, {{0, 'C'}, {3, 'F'}});
       }, "entry 1 names page 3, which is not a page in use"},
      {"unreachable page", [](ImageBuilder &b) {
         // Page 3 goes into use and the word becomes -5, so the free list is in order and the page
         // is missing from the tree alone.
         b.Page(3, -1, -1, -1, {{9, 'Z'}});
         b.SetWord(-5);
       }, "Page 3 is in use but neither reachable"},
      {"leaves at two depths", [](ImageBuilder &b) {
         // Page 1 becomes an inner page over a new leaf 3.
         b.Page(3, -1, 0, -1, {{4, 'D'}, {5, 'E'}, {6, 'F'}});
         // Leaf 3 now lies two levels below the root while leaf 0 lies one level below it.
         b.Page(1, 0, 0, -1, {{3, 'F'}});
         b.SetWord(-5);
       }, "levels below the root"},
      {"page with two parents", [](ImageBuilder &b) { b.Page(2, 0, -1, -1, {{0, 'C'}, {0, 'F'}}); },
       "reached a second time"},
      {"leaf chain cycle", [](ImageBuilder &b) {
         // Leaf 1 names leaf 0 as its next page, so a walk without a cycle check would never end.
         b.Page(1, -1, 0, 0, {{4, 'D'}, {5, 'E'}, {6, 'F'}});
       }, "leaf chain runs in a cycle"},
  };
  for (const Case &c : cases) {
    ImageBuilder b = SoundIndex();
    c.damage(b);
    const IndexFileReport report = CStoreChecker::CheckIndexFile(b.image(), kKeyLength);
    EXPECT_TRUE(Mentions(report.problems, c.phrase))
        << c.what << " gave:\n" << Joined(report.problems);
  }
}

// The full image is 5120 bytes. Steps of 37 put cuts in the header, in page contents and in the
// last, free slot, beginning with an empty image.
TEST(StoreCheckerTest, EveryShorterPrefixOfASoundIndexIsFlagged) {
  ImageBuilder b = SoundIndex();
  const std::vector<uint8_t> &full = b.image();
  for (size_t size = 0; size < full.size(); size += 37) {
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(CStoreChecker::CheckIndexFile(prefix, kKeyLength).ok()) << size;
  }
}

TEST(StoreCheckerTest, ArbitraryBytesAreReportedWithoutCrashing) {
  // The fixed seed lets a failing round be run again.
  std::mt19937 random(20240607);
  for (int round = 0; round < 300; ++round) {
    // Holds 0 to 11 slots and sometimes one or two stray bytes after them.
    std::vector<uint8_t> image(1024 + (random() % 12) * 1024 + random() % 3);
    for (uint8_t &byte : image) byte = static_cast<uint8_t>(random());
    // Plausible headers make the walks go deep into the garbage.
    EncodeSigned16(image.data(), 1024);
    // The free-list word falls in -4 to 3 and the root in 0 to 5, so both often name a slot that
    // exists.
    EncodeSigned32(image.data() + 2, static_cast<int32_t>(random() % 8) - 4);
    EncodeSigned32(image.data() + 6, static_cast<int32_t>(random() % 6));
    for (size_t slot = 1024; slot + 1024 <= image.size(); slot += 1024) {
      // States are 0 or 1, counts 0 to 7 and kinds 0 or -1, values that get past the simple field
      // checks.
      EncodeSigned16(image.data() + slot, static_cast<int16_t>(random() % 2));
      EncodeSigned16(image.data() + slot + 2 + 8, static_cast<int16_t>(random() % 8));
      EncodeSigned16(image.data() + slot + 2 + 10, static_cast<int16_t>(-(random() % 2)));
      // The two page links sit at page offsets 0 and 4. Values from -1 to 12 can name a real page,
      // the page itself or one past the end, which also gives rise to cycles.
      for (int field : {0, 4}) {
        EncodeSigned32(image.data() + slot + 2 + field, static_cast<int32_t>(random() % 14) - 1);
      }
    }
    const IndexFileReport report = CStoreChecker::CheckIndexFile(image, kKeyLength);
    EXPECT_FALSE(report.ok()) << "round " << round;
  }
}

}  // namespace
}  // namespace orv
