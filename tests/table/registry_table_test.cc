// The registry record and index key layouts, and the table's positioning and
// updating operations over real streams of the in-memory directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"
#include "storage/store_checker.h"
#include "support/stream_contents.h"
#include "support/test_directory.h"
#include "table/index_key.h"
#include "table/registry_record.h"
#include "table/registry_scan.h"
#include "table/registry_table.h"
#include "tkorv.h"

namespace orv {
namespace {

using test_support::TestDirectory;

// ---- RegistryRecord ---------------------------------------------------------

TEST(RegistryRecordTest, ClearedRecordPacksToZeroBytes) {
  RegistryRecord record;
  record.SetKeyName("SOMETHING");
  record.type = 209;
  record.SetData("abc", 3);
  record.Clear();
  // The 0xEE fill shows bytes that EncodeTo fails to write. Zeros in the result must come from the
  // encoder, including the padding behind short names and data.
  std::vector<uint8_t> payload(RegistryRecordLayout::kSize, 0xEE);
  record.EncodeTo(payload.data());
  EXPECT_EQ(payload, std::vector<uint8_t>(RegistryRecordLayout::kSize, 0));
}

TEST(RegistryRecordTest, FieldsLieAtTheirOffsetsLittleEndian) {
  RegistryRecord record;
  // The values have bytes that differ, so a swapped order would show: the sequence 0x0102 must
  // give 02 at byte 4 and 01 at byte 5.
  record.type = 0x00D2;
  record.SetData("\x01\x02\x03", 3);
  record.sequence = 0x0102;
  record.SetKeyName("KEY\\SUB");
  record.SetValueName("VAL");
  std::vector<uint8_t> payload(RegistryRecordLayout::kSize, 0xEE);
  record.EncodeTo(payload.data());

  EXPECT_EQ(payload[0], 0xD2);
  EXPECT_EQ(payload[1], 0x00);
  EXPECT_EQ(payload[2], 3);
  EXPECT_EQ(payload[3], 0);
  EXPECT_EQ(payload[4], 0x02);
  EXPECT_EQ(payload[5], 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&payload[6])), "KEY\\SUB");
  // The key name field takes 128 bytes from offset 6, so 6 + 127 is its last byte. The value name
  // follows at 134 with 64 bytes, and the data at 198.
  EXPECT_EQ(payload[6 + 127], 0) << "name field is zero-padded";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&payload[134])), "VAL");
  EXPECT_EQ(payload[134 + 63], 0);
  EXPECT_EQ(payload[198], 1);
  EXPECT_EQ(payload[200], 3);

  RegistryRecord decoded;
  decoded.DecodeFrom(payload.data());
  EXPECT_EQ(decoded.type, 0xD2);
  EXPECT_EQ(decoded.length, 3);
  EXPECT_EQ(decoded.sequence, 0x0102);
  EXPECT_STREQ(decoded.key_name, "KEY\\SUB");
  EXPECT_STREQ(decoded.value_name, "VAL");
  // Compared as raw bytes over the stored length, since data need not be text or end in a zero.
  EXPECT_EQ(std::memcmp(decoded.data, "\x01\x02\x03", 3), 0);
}

TEST(RegistryRecordTest, DecodedNamesEndInsideTheirBuffersWhateverTheBytes) {
  // No byte is zero, so neither name has an end of its own. strlen giving the full field size
  // shows that the decoder puts a terminator behind the field, in a buffer one byte longer.
  std::vector<uint8_t> payload(RegistryRecordLayout::kSize, 'X');
  RegistryRecord record;
  record.DecodeFrom(payload.data());
  EXPECT_EQ(std::strlen(record.key_name), RegistryRecordLayout::kKeyNameSize);
  EXPECT_EQ(std::strlen(record.value_name), RegistryRecordLayout::kValueNameSize);
}

TEST(RegistryRecordTest, OnlyLengthsThatFitTheDataFieldAreUsable) {
  struct Case {
    uint16_t stored;
    bool usable;
  } cases[] = {{0, true}, {1, true}, {512, true}, {513, false}, {0x7FFF, false},
               {0x8000, false}, {0xFFFF, false}};
  // The length is stored directly, as a decoded payload could bring it, because SetData refuses
  // more than 512. 0x8000 and 0xFFFF matter most: read as signed 16-bit numbers they are negative
  // and would pass a plain "at most 512".
  for (const Case &c : cases) {
    RegistryRecord record;
    record.length = c.stored;
    EXPECT_EQ(record.HasUsableLength(), c.usable) << "stored length " << c.stored;
  }
}

TEST(RegistryRecordTest, NamesLongerThanTheirFieldsAreRefused) {
  RegistryRecord record;
  record.SetKeyName("KEPT");
  record.SetValueName("KEPT");
  EXPECT_TRUE(record.SetKeyName(std::string(127, 'K').c_str()));
  // 127 characters and a zero fill the 128-byte field; one more has no room. A refused name must
  // leave the earlier one whole, not cut or half overwritten.
  EXPECT_FALSE(record.SetKeyName(std::string(128, 'L').c_str()));
  EXPECT_EQ(std::string(record.key_name), std::string(127, 'K'));
  EXPECT_TRUE(record.SetValueName(std::string(63, 'V').c_str()));
  EXPECT_FALSE(record.SetValueName(std::string(64, 'W').c_str()));
  EXPECT_EQ(std::string(record.value_name), std::string(63, 'V'));
  // The source holds only two bytes, so the length has to be refused before anything is copied.
  EXPECT_FALSE(record.SetData("x", 513));
}

// ---- IndexKey -----------------------------------------------------------------

std::vector<uint8_t> KeyOf(const std::string &name, int32_t record_number) {
  std::vector<uint8_t> key(IndexKeyLayout::kSize);
  IndexKey(name.c_str(), record_number).EncodeTo(key.data());
  return key;
}

TEST(IndexKeyTest, NameZeroPaddedThenFlippedNumberBigEndian) {
  // The last four bytes hold the record number with its sign bit flipped, highest byte first: 5
  // becomes 80 00 00 05 and 0 becomes 80 00 00 00. This lets a byte comparison put the numbers in
  // order.
  std::vector<uint8_t> want(IndexKeyLayout::kSize, 0);
  want[0] = 'A';
  want[128] = 0x80;
  want[131] = 0x05;
  EXPECT_EQ(KeyOf("A", 5), want);
  want[131] = 0x00;
  EXPECT_EQ(KeyOf("A", 0), want);
  EXPECT_EQ(IndexKey::DecodeRecordNumber(KeyOf("A", 300).data()), 300);
  // -1 is stored as 7F FF FF FF, below the bytes of 0. Decoding flips the bit back.
  EXPECT_EQ(IndexKey::DecodeRecordNumber(KeyOf("A", -1).data()), -1);
}

TEST(IndexKeyTest, ByteOrderIsNameOrderThenRecordOrder) {
  // Each key sorts strictly below the next.
  std::vector<std::vector<uint8_t>> ascending = {
      KeyOf("A", 0),    KeyOf("A", 5),  KeyOf("A", 300), KeyOf("A", 0x7FFFFFFF),
      KeyOf("A B", 0),  KeyOf("AB", 1), KeyOf("A\\B", 0), KeyOf("\xE9", 0),
  };
  // memcmp compares unsigned bytes, name first. (A, 0x7FFFFFFF) ends in FF FF FF FF and still
  // sorts below "A B", since the zero behind A is less than a space. Space, B and backslash follow
  // as 20, 42 and 5C, and E9 lies above them.
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(std::memcmp(ascending[i - 1].data(), ascending[i].data(), IndexKeyLayout::kSize), 0)
        << "key " << i - 1 << " does not sort below key " << i;
  }
}

TEST(IndexKeyTest, A127ByteNameLeavesOneZeroByteBeforeTheNumber) {
  // The longest name still leaves byte 127 zero, so name and number never touch and a shorter name
  // sorts before one that continues it.
  std::vector<uint8_t> key = KeyOf(std::string(127, 'N'), 7);
  EXPECT_EQ(std::count(key.begin(), key.begin() + 127, 'N'), 127);
  EXPECT_EQ(key[127], 0);
  EXPECT_EQ(key[128], 0x80);
  EXPECT_EQ(key[131], 7);
}

// ---- CRegistryTable -------------------------------------------------------------

std::vector<uint8_t> ReadStream(ORVDIR_CONTEXT context, const std::string &object,
                                const char *attribute) {
  return test_support::ReadWholeStream(context, object.c_str(), attribute);
}

// A newly opened stream stands at position 0, so setting the end there drops the whole content. An
// Index emptied this way is built again by the next open.
void EmptyStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  ASSERT_EQ(OrvDirOpenStream(context, object.c_str(), attribute, ORVDIR_ACCESS_READ_WRITE,
                             &stream),
            0);
  SetEndOfFile(stream);
  CloseHandle(stream);
}

// The streams live in directory_, so a table closed and opened again within one test sees the same
// bytes. Each test gets its own fixture and starts with an empty registry.
class RegistryTableTest : public ::testing::Test {
 protected:
  RegistryTableTest() : directory_(TestDirectory::Backend::kMemory) {
    EXPECT_EQ(directory_.AddObject(kObject), ORVDIR_OK);
  }

  std::unique_ptr<CRegistryTable> Open() {
    auto table = std::make_unique<CRegistryTable>(directory_.context(), kObject);
    EXPECT_EQ(table->open_status(), OpenStatus::kOpened);
    return table;
  }

  // Appends a record and returns its record number.
  static int32_t Add(CRegistryTable &table, const std::string &key, const std::string &value = "",
                     uint16_t type = 208) {
    // Clearing first matters because the buffer may still hold the record that the last Seek or
    // Skip loaded, and its data would be stored with the new names.
    table.ClearRecord();
    table.record().SetKeyName(key.c_str());
    table.record().SetValueName(value.c_str());
    table.record().type = type;
    EXPECT_EQ(table.Append(), 0) << key << "/" << value;
    return table.current_record();
  }

  // (key name, record number) of every record, in index order.
  static std::vector<std::pair<std::string, int32_t>> WalkAll(CRegistryTable &table) {
    std::vector<std::pair<std::string, int32_t>> seen;
    // Rewind stands before the first entry, so the first Skip(1) loads that entry and does not
    // pass over it.
    table.Rewind();
    while (table.Skip(1) == 0) seen.emplace_back(table.record().key_name, table.current_record());
    return seen;
  }

  // Record numbers of one key name from Seek and Skip(1).
  static std::vector<int32_t> WalkKey(CRegistryTable &table, const std::string &key) {
    std::vector<int32_t> seen;
    // Seek takes the name from the record buffer, so the name is set after Rewind and right before
    // the call. A missing name gives an empty list.
    table.Rewind();
    table.record().SetKeyName(key.c_str());
    if (table.Seek() != 0) return seen;
    do {
      // Skip does not stop at the end of a name; it loads the next record whatever its name, so
      // the walk has to compare.
      if (key != table.record().key_name) break;
      seen.push_back(table.current_record());
    } while (table.Skip(1) == 0);
    return seen;
  }

  // Both streams pass the checker and the index holds exactly the live slots
  // under their keys. An open table's cached index pages are written back first.
  void ExpectSound(CRegistryTable *open_table = nullptr) {
    if (open_table != nullptr) {
      // The check reads the streams and not the table's cache; without the flush it would see an
      // outdated tree. The ASSERT leaves only this helper.
      ASSERT_TRUE(open_table->index(0)->Flush());
    }
    std::vector<uint8_t> data = ReadStream(directory_.context(), kObject,
                                           TestDirectory::kDataAttribute);
    std::vector<uint8_t> index = ReadStream(directory_.context(), kObject,
                                            TestDirectory::kIndexAttribute);
    const RegistryCheck check = CRegistryScan::Check(data, index);
    for (const std::string &problem : check.records.problems) ADD_FAILURE() << "Data: " << problem;
    for (const std::string &problem : check.index.problems) ADD_FAILURE() << "Index: " << problem;
    for (const CrossCheckProblem &problem : check.problems) {
      ADD_FAILURE() << "Index and records: " << problem.Describe();
    }
    // Equal counts, together with no reported problem, mean one entry for each live record.
    EXPECT_EQ(check.index.entries.size(), check.records.live_slots.size());
  }

  static constexpr const char *kObject = "registry";
  TestDirectory directory_;
};

TEST_F(RegistryTableTest, SeekLoadsTheLowestRecordNumberOfAName) {
  auto table = Open();
  // Records 0..9: 'N' at 2, 7 and 9 (appended in the order 7, 2, 9 by
  // reusing freed slots), other names around them.
  for (int i = 0; i < 10; ++i) Add(*table, i < 5 ? "M" : "O");
  // The slot freed last is reused first, so freeing 9, 2, 7 hands out 7, 2, 9.
  for (int32_t slot : {9, 2, 7}) {
    ASSERT_EQ(table->ReadRecord(slot), 0);
    // Remove the index entry first, as DeleteCurrent does.
    ASSERT_EQ(table->DeleteCurrent(), 0);
  }
  EXPECT_EQ(Add(*table, "N", "seven"), 7);
  EXPECT_EQ(Add(*table, "N", "two"), 2);
  EXPECT_EQ(Add(*table, "N", "nine"), 9);

  table->Rewind();
  table->record().SetKeyName("N");
  ASSERT_EQ(table->Seek(), 0);
  // Record 7 was added first, but the number is part of the key, so Seek lands on 2.
  EXPECT_EQ(table->current_record(), 2);
  EXPECT_STREQ(table->record().value_name, "two");
  ASSERT_EQ(table->Skip(1), 0);
  EXPECT_EQ(table->current_record(), 7);
  ASSERT_EQ(table->Skip(1), 0);
  EXPECT_EQ(table->current_record(), 9);
  ASSERT_EQ(table->Skip(1), 0);
  EXPECT_STREQ(table->record().key_name, "O") << "the walk goes on into the next name";
  // O was given to slots 5 to 9, and 7 and 9 now belong to N. That leaves 5, 6 and 8, with 5
  // first.
  EXPECT_EQ(table->current_record(), 5);

  // The last name in index order ends with -1.
  table->Rewind();
  table->record().SetKeyName("O");
  ASSERT_EQ(table->Seek(), 0);
  int steps = 0;
  while (table->Skip(1) == 0) ++steps;
  EXPECT_EQ(steps, 2) << "records 6, 8 and then the end";
  // Running off the end also gives up the current record.
  EXPECT_EQ(table->current_record(), -1);
  ExpectSound(table.get());
}

TEST_F(RegistryTableTest, SeekOfAMissingNameLeavesTheRecordBuffer) {
  auto table = Open();
  Add(*table, "A", "X");
  Add(*table, "C", "Y");
  table->Rewind();
  table->ClearRecord();
  table->record().SetKeyName("B");
  table->record().SetValueName("KEEP");
  // B would lie between A and C, so the search ends beside a real entry. That neighbour must not
  // be loaded into the buffer.
  EXPECT_EQ(table->Seek(), -1);
  EXPECT_STREQ(table->record().key_name, "B");
  EXPECT_STREQ(table->record().value_name, "KEEP");
  EXPECT_EQ(table->current_record(), -1);
}

TEST_F(RegistryTableTest, SkipCrossesLeavesInKeyOrder) {
  auto table = Open();
  // Enough entries for a tree of several leaves and two inner levels.
  std::vector<std::pair<std::string, int32_t>> expected;
  // 37 and 23 share no factor, so the 23 names come in mixed order and each gets five or six
  // records. KEY0, for example, gets 0, 23, 46, 69, 92 and 115.
  for (int i = 0; i < 120; ++i) {
    std::string name = "KEY" + std::to_string((i * 37) % 23);
    expected.emplace_back(name, Add(*table, name));
  }
  // Sorting pairs by name and then number gives the index order. Names compare as bytes, so KEY10
  // comes before KEY2.
  std::sort(expected.begin(), expected.end());
  const CBTreeIndex *index = table->index(0);
  ASSERT_NE(index, nullptr);
  // In a tree of one page the root is itself the first leaf. Without this check a change of page
  // size could leave the test crossing no leaf at all.
  EXPECT_NE(index->root_page(), index->first_leaf()) << "the tree has more than one leaf";
  EXPECT_EQ(WalkAll(*table), expected);
  // A name whose records span a leaf boundary is walked whole.
  for (const std::string name : {"KEY0", "KEY11", "KEY22"}) {
    std::vector<int32_t> want;
    for (const auto &[key, record] : expected) {
      if (key == name) want.push_back(record);
    }
    EXPECT_EQ(WalkKey(*table, name), want) << name;
  }
  ExpectSound(table.get());
}

TEST_F(RegistryTableTest, DeletingWhileWalkingReachesEveryFollowingRecord) {
  // Delete patterns over one name's 40 records: every one, every other one,
  // the first and last only. Each walk must still see all 40.
  struct Pattern {
    const char *what;
    bool (*deletes)(int position);
  } patterns[] = {
      {"every record", [](int) { return true; }},
      {"every other record", [](int position) { return position % 2 == 0; }},
      {"first and last", [](int position) { return position == 0 || position == 39; }},
  };
  for (const Pattern &pattern : patterns) {
    SCOPED_TRACE(pattern.what);
    std::unique_ptr<CRegistryTable> table = Open();
    std::vector<std::pair<std::string, int32_t>> expected;
    for (int i = 0; i < 40; ++i) {
      // The three names are added in turn, so NAME's records are spread over the slots while its
      // entries stand together in the index, between BEFORE and NAME2.
      expected.emplace_back("BEFORE", Add(*table, "BEFORE"));
      int32_t record = Add(*table, "NAME", "V" + std::to_string(i));
      if (!pattern.deletes(i)) expected.emplace_back("NAME", record);
      expected.emplace_back("NAME2", Add(*table, "NAME2"));
    }
    table->Rewind();
    table->record().SetKeyName("NAME");
    ASSERT_EQ(table->Seek(), 0);
    int position = 0;
    do {
      // Compares the full name. NAME2 starts with NAME, so a prefix comparison would walk on into
      // it.
      if (std::string(table->record().key_name) != "NAME") break;
      // Value names were numbered in the order of adding, and record numbers rose with them, so
      // position i must show Vi. A record passed over or seen twice shows up here at once.
      EXPECT_EQ(table->record().value_name, "V" + std::to_string(position));
      if (pattern.deletes(position)) {
        // After a delete the next Skip(1) must load the record that followed the deleted one. If
        // it moved one entry further, deleting every record would reach only about half of the 40.
        EXPECT_EQ(table->DeleteCurrent(), 0);
      }
      ++position;
    } while (table->Skip(1) == 0);
    EXPECT_EQ(position, 40);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(WalkAll(*table), expected);
    // Closed before the check, which is called without a table and so flushes nothing itself.
    table->CloseFiles();
    table.reset();
    ExpectSound();
    // The next pattern starts on an empty registry.
    EmptyStream(directory_.context(), kObject, TestDirectory::kDataAttribute);
    // Both streams are emptied together; an index left behind would hold entries for records that
    // no longer exist.
    EmptyStream(directory_.context(), kObject, TestDirectory::kIndexAttribute);
  }
}

TEST_F(RegistryTableTest, DeletingTheLastEntryEndsTheWalk) {
  auto table = Open();
  Add(*table, "A");
  Add(*table, "Z");
  table->Rewind();
  table->record().SetKeyName("Z");
  ASSERT_EQ(table->Seek(), 0);
  EXPECT_EQ(table->DeleteCurrent(), 0);
  // Z was the last entry, so nothing follows the deleted place. Skip must report the end and not
  // fall back to A.
  EXPECT_EQ(table->Skip(1), -1);
  // Emptying the whole index the same way.
  table->Rewind();
  ASSERT_EQ(table->Skip(1), 0);
  EXPECT_EQ(table->DeleteCurrent(), 0);
  EXPECT_EQ(table->Skip(1), -1);
  // A tree that has lost its last entry must still be walkable and pass the check.
  EXPECT_TRUE(WalkAll(*table).empty());
  ExpectSound(table.get());
}

TEST_F(RegistryTableTest, DeleteCurrentWithoutACurrentRecordChangesNothing) {
  auto table = Open();
  Add(*table, "A");
  table->Rewind();
  // After Rewind there is no current record, and the delete must be refused without touching
  // record or entry.
  EXPECT_EQ(table->DeleteCurrent(), -1);
  EXPECT_EQ(WalkAll(*table).size(), 1u);
  ExpectSound(table.get());
}

TEST_F(RegistryTableTest, AppendOfAKeyAlreadyIndexedFreesTheSlotAgain) {
  auto table = Open();
  Add(*table, "A");
  // Free slot 0 behind the index's back: the next record reuses it, and
  // its key (A, 0) is already there.
  table->Rewind();
  table->record().SetKeyName("A");
  ASSERT_EQ(table->Seek(), 0);
  // FreeRecord gives back only the slot, while DeleteCurrent removes the index entry too. The
  // entry (A, 0) therefore stays and collides with the next record stored in slot 0.
  ASSERT_EQ(table->FreeRecord(), 0);
  table->ClearRecord();
  table->record().SetKeyName("A");
  // The record goes into slot 0 first and the index then refuses the duplicate key, so Append has
  // to undo the store. Otherwise the slot would stay taken by a record the caller was told had
  // failed.
  EXPECT_EQ(table->Append(), -1);
  std::vector<uint8_t> data = ReadStream(directory_.context(), kObject,
                                         TestDirectory::kDataAttribute);
  // A 1024-byte header and one 712-byte slot; byte 1024 is thus the first byte of slot 0, where
  // its state lies.
  ASSERT_GE(data.size(), 1024u + 712u);
  EXPECT_EQ(data[2], 0) << "free-list word names slot 0 again";
  EXPECT_EQ(data[1024], 1) << "slot 0 is free";
  // ExpectSound is not used here, since an entry that points at a free slot is itself a problem
  // the cross-check names.
  EXPECT_EQ(WalkAll(*table).size(), 1u) << "the old entry stays";
}

TEST_F(RegistryTableTest, A127ByteKeyNameIsStoredIndexedAndFound) {
  auto table = Open();
  const std::string long_name(127, 'L');
  Add(*table, "L");
  int32_t record = Add(*table, long_name, "V");
  // Differs from long_name only in its 127th character, and "L" is a prefix of it. A comparison
  // that stopped early at either end would mix them up.
  Add(*table, long_name.substr(0, 126) + "M");
  EXPECT_EQ(WalkKey(*table, long_name), std::vector<int32_t>{record});
  table->Rewind();
  table->record().SetKeyName(long_name.c_str());
  ASSERT_EQ(table->Seek(), 0);
  EXPECT_EQ(std::string(table->record().key_name), long_name);
  EXPECT_STREQ(table->record().value_name, "V");
  // The assignment below opens the new table before the old one is destroyed, so the old one must
  // be closed by hand first.
  table->CloseFiles();
  table = Open();
  EXPECT_EQ(WalkKey(*table, long_name), std::vector<int32_t>{record});
  IndexFileReport tree = CStoreChecker::CheckIndexFile(
      ReadStream(directory_.context(), kObject, TestDirectory::kIndexAttribute), 132);
  ASSERT_EQ(tree.entries.size(), 3u);
  // Index order is "L", the 127 L's, then the name ending in M, so the long name is entry 1. Its
  // first 128 key bytes are the name and one zero.
  EXPECT_EQ(tree.entries[1].key.substr(0, 128), long_name + std::string(1, '\0'));
}

TEST_F(RegistryTableTest, AnEmptiedIndexIsRebuiltFromTheLiveRecordsOnly) {
  std::vector<std::pair<std::string, int32_t>> expected;
  {
    auto table = Open();
    for (int i = 0; i < 60; ++i) {
      std::string name = "K" + std::to_string(i % 9);
      int32_t record = Add(*table, name);
      // Record numbers equal i in a new registry, so i % 4 == 1 picks the same records that the
      // loop below deletes: 1, 5, 9 and so on up to 57.
      if (i % 4 != 1) expected.emplace_back(name, record);
    }
    // Free every fourth record, starting at the second.
    for (int i = 1; i < 60; i += 4) {
      ASSERT_EQ(table->ReadRecord(i), 0);
      ASSERT_EQ(table->DeleteCurrent(), 0);
    }
    table->CloseFiles();
  }
  EmptyStream(directory_.context(), kObject, TestDirectory::kIndexAttribute);
  auto table = Open();
  // The open found an empty Index stream and built the tree itself; no separate rebuild is called.
  EXPECT_EQ(table->index(0)->created(), 1);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(WalkAll(*table), expected);
  // K1 was given to records 1, 10, 19, 28, 37, 46 and 55. Records 1 and 37 were deleted, which
  // leaves five.
  EXPECT_EQ(WalkKey(*table, "K1").size(), 5u);
  table->CloseFiles();
  ExpectSound();
}

TEST_F(RegistryTableTest, RecoverFillsTheClearedIndexFromTheLiveRecords) {
  auto table = Open();
  std::vector<std::pair<std::string, int32_t>> expected;
  // Names of several lengths arrive out of order, so slot order is not key order.
  for (int i = 0; i < 400; ++i) {
    const std::string name = "KEY\\" + std::to_string((i * 37) % 53);
    const int32_t record = Add(*table, name);
    if (i % 3 != 0) expected.emplace_back(name, record);
  }
  // Deletes 0, 3, 6 and so on up to 399, which is 134 records and leaves 266. The freed slots lie
  // among the live ones, so a rebuild that took in free slots would give extra entries.
  for (int i = 0; i < 400; i += 3) {
    ASSERT_EQ(table->ReadRecord(i), 0);
    ASSERT_EQ(table->DeleteCurrent(), 0);
  }
  ASSERT_EQ(table->Recover(), 0);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(WalkAll(*table), expected);
  const std::vector<int32_t> seven = WalkKey(*table, "KEY\\7");
  std::vector<int32_t> want_seven;
  for (const auto &[name, record] : expected) {
    if (name == "KEY\\7") want_seven.push_back(record);
  }
  EXPECT_EQ(seven, want_seven);
  ExpectSound(table.get());
  const RecordFileReport pages = CStoreChecker::CheckRecordFile(
      ReadStream(directory_.context(), kObject, TestDirectory::kIndexAttribute), 1024);
  // Entries for a third of the records are gone, so the old tree could leave free pages behind;
  // the rebuild has to start the page list afresh.
  EXPECT_TRUE(pages.free_chain.empty()) << "the rebuilt tree uses every page of the stream";
  // The index goes on as usual after the rebuild.
  want_seven.push_back(Add(*table, "KEY\\7"));
  // The new record takes one of the freed slots, so its number need not be the highest and the
  // list has to be sorted again.
  std::sort(want_seven.begin(), want_seven.end());
  EXPECT_EQ(WalkKey(*table, "KEY\\7"), want_seven);
  ExpectSound(table.get());
}

TEST_F(RegistryTableTest, ARebuildOverAnIndexThatHoldsEntriesIsAFailure) {
  auto table = Open();
  const int32_t first = Add(*table, "A");
  const int32_t second = Add(*table, "B");
  // Makes sure that a failure seen after the call comes from the rebuild. Unlike Recover,
  // RebuildIndexes does not clear the index first.
  ASSERT_FALSE(table->io_failed_anywhere());
  table->RebuildIndexes();
  EXPECT_TRUE(table->io_failed_anywhere()) << "the keys were not loaded, so the rebuild failed";
  // The failure is kept until it is cleared, so it is dropped before the walk that shows both
  // entries are still there.
  table->ClearIoFailure();
  std::vector<std::pair<std::string, int32_t>> want = {{"A", first}, {"B", second}};
  EXPECT_EQ(WalkAll(*table), want) << "the index is left as it was";
}

TEST_F(RegistryTableTest, AMissingIndexIsRebuiltWhenTheClassGainsIt) {
  // A class that lists only the Data stream: the table opens its records but
  // has no index, and refuses to position.
  ASSERT_EQ(OrvDirCreateClass(directory_.context(), "Data Only"), 0);
  ASSERT_EQ(directory_.AddToClass("Data Only", TestDirectory::kDataAttribute), 0);
  ASSERT_EQ(OrvDirCreateObject(directory_.context(), "data-only", "Data Only"), 0);
  {
    CRegistryTable table(directory_.context(), "data-only");
    EXPECT_TRUE(table.is_open());
    // The records are open while the index is not, and open_status reports the missing stream even
    // though is_open is true.
    EXPECT_FALSE(table.indexes_open());
    EXPECT_EQ(table.open_status(), OpenStatus::kNoSuchAttribute);
    table.Rewind();
    EXPECT_EQ(table.Seek(), -1);
    EXPECT_EQ(table.Skip(1), -1);
    table.ClearRecord();
    table.record().SetKeyName("LOST");
    EXPECT_EQ(table.Append(), -1) << "a record that cannot be indexed is not stored";
    // Records written while the class still lacked the index.
    for (int i = 0; i < 3; ++i) {
      table.record().SetKeyName(("OLD" + std::to_string(i)).c_str());
      // AppendRecord stores the record without touching an index, so it works where Append
      // refuses.
      ASSERT_EQ(table.AppendRecord(), 0);
    }
  }
  ASSERT_EQ(directory_.AddToClass("Data Only", TestDirectory::kIndexAttribute), 0);
  CRegistryTable table(directory_.context(), "data-only");
  ASSERT_EQ(table.open_status(), OpenStatus::kOpened);
  // The second table finds an Index stream with nothing in it and fills it from the three records.
  EXPECT_EQ(table.index(0)->created(), 1);
  std::vector<std::pair<std::string, int32_t>> want = {{"OLD0", 0}, {"OLD1", 1}, {"OLD2", 2}};
  // LOST is absent and OLD0 has number 0, so the refused Append left no record behind.
  EXPECT_EQ(WalkAll(table), want);
}

TEST_F(RegistryTableTest, OpenStatusNamesTheStreamThatFailed) {
  ASSERT_EQ(OrvDirCreateClass(directory_.context(), "Index Only"), 0);
  ASSERT_EQ(directory_.AddToClass("Index Only", TestDirectory::kIndexAttribute), 0);
  ASSERT_EQ(OrvDirCreateObject(directory_.context(), "index-only", "Index Only"), 0);
  struct Case {
    const char *object;
    OpenStatus status;
  } cases[] = {
      {"no-such-object", OpenStatus::kNoSuchObject},
      {"index-only", OpenStatus::kNoSuchAttribute},
      {kObject, OpenStatus::kOpened},
  };
  // An object without a Data stream and one without an Index give the same status,
  // kNoSuchAttribute; an unknown object has a status of its own.
  for (const Case &c : cases) {
    CRegistryTable table(directory_.context(), c.object);
    EXPECT_EQ(table.open_status(), c.status) << c.object;
  }
}

}  // namespace
}  // namespace orv
