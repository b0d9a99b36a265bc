// Record file over the Data stream: header, slots and the free list as they
// land on the stream, the outcomes of opening, and failures that are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "storage/format.h"
#include "storage/store_checker.h"
#include "storage/stream_file.h"
#include "storage_fixture.h"
#include "support/scoped_stream_wrapper.h"
#include "tkorv.h"

namespace orv::storage_test {
namespace {

// Runs a CStreamFile subclass against the Data stream of the in-memory directory and compares the
// stream's bytes after each step with the expected layout. Tests read those bytes through a
// separate open, so they see what reached the stream and not what the file object holds. Damage
// comes from rewriting the image between opens, and failed or lost writes from a fault injector
// installed before the file under test is opened. CStoreChecker then judges whether the result is
// sound.
constexpr int32_t kRecordLength = 710;
// A slot is the 710-byte record behind a two-byte state word, so slot n starts at 1024 + 712 * n.
constexpr int32_t kSlotSize = 712;

// A record file whose fields are one payload of bytes.
class TestRecordFile : public CStreamFile {
 public:
  // Opens the stream during construction, which is why tests can look at status() straight away.
  explicit TestRecordFile(ORVDIR_CONTEXT context, const char *object = kObject)
      : CStreamFile(context, object, "DATA", kRecordLength, CStreamAccess::kDirect, kOpenAtOnce),
        fields(kRecordLength, 0) {}

  using CStreamFile::Initialize;

  // Fills the whole record with one byte, so tag() can tell records apart by their first byte and
  // a comparison can show which bytes of an old record remain.
  void Fill(uint8_t tag) { fields.assign(kRecordLength, tag); }
  uint8_t tag() const { return fields[0]; }

  std::vector<uint8_t> fields;

 protected:
  bool Unpack(const uint8_t *payload) override {
    fields.assign(payload, payload + kRecordLength);
    return true;
  }
  void Pack(uint8_t *payload) override { std::copy(fields.begin(), fields.end(), payload); }
};

class StreamFileTest : public StorageTest {
 protected:
  int32_t FreeListWord() { return Word32(Image(kDataAttribute), 2); }
  // Six bytes cover the state word and the link of a free slot, or the state word and the first
  // four record bytes of a live one.
  std::vector<uint8_t> SlotStart(int32_t slot) {
    return Bytes(Image(kDataAttribute), 1024 + static_cast<size_t>(slot) * kSlotSize, 6);
  }
  void Append(TestRecordFile &file, uint8_t tag) {
    file.Fill(tag);
    ASSERT_EQ(file.AppendRecord(), 0);
  }
  // A record has to be current before it can be freed, so the slot is read first. Freeing leaves
  // no current record.
  void Free(TestRecordFile &file, int32_t slot) {
    ASSERT_EQ(file.ReadRecord(slot), 0);
    ASSERT_EQ(file.FreeRecord(), 0);
    EXPECT_EQ(file.current_record(), -1);
  }
  void ExpectSound(const std::vector<int32_t> &live) {
    const RecordFileReport report = CStoreChecker::CheckRecordFile(Image(kDataAttribute), kSlotSize);
    // The streamed message is evaluated only when the expectation fails; front() on the empty list
    // of a sound file would be undefined.
    EXPECT_TRUE(report.ok()) << report.problems.front();
    EXPECT_EQ(report.live_slots, live);
  }
};

// Follows the free-list word through appends, frees and reuse. A new slot moves the end value down
// by one, a free puts the slot at the head, and an append takes the head first.
TEST_F(StreamFileTest, FreeListWalkOfTheWorkedExample) {
  TestRecordFile file(context());
  ASSERT_EQ(file.status(), OpenStatus::kOpened);
  EXPECT_EQ(Image(kDataAttribute), (std::vector<uint8_t>{0xC8, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));

  Append(file, 0x11);
  EXPECT_EQ(file.current_record(), 0);
  EXPECT_EQ(FreeListWord(), -2);
  EXPECT_EQ(Bytes(Image(kDataAttribute), 1024, 4), (std::vector<uint8_t>{0, 0, 0x11, 0x11}));
  Append(file, 0x22);
  EXPECT_EQ(FreeListWord(), -3);
  Append(file, 0x33);
  EXPECT_EQ(file.current_record(), 2);
  EXPECT_EQ(FreeListWord(), -4);
  EXPECT_EQ(Image(kDataAttribute).size(), 1024u + 3 * kSlotSize);

  Free(file, 1);
  // State word 1, then FC FF FF FF, which is -4: the value the free-list word held before this
  // free.
  EXPECT_EQ(SlotStart(1), (std::vector<uint8_t>{0x01, 0x00, 0xFC, 0xFF, 0xFF, 0xFF}));
  // The link covers payload bytes 0 to 3, so the old record shows again from slot offset 6.
  EXPECT_EQ(Bytes(Image(kDataAttribute), 1024 + kSlotSize + 6, 2), (std::vector<uint8_t>{0x22, 0x22}))
      << "the rest of the old payload stays";
  EXPECT_EQ(FreeListWord(), 1);
  Free(file, 0);
  // Slot 0 links to slot 1, the previous head, which makes the chain 0, 1, -4.
  EXPECT_EQ(SlotStart(0), (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(FreeListWord(), 0);
  ExpectSound({2});

  // The append takes head slot 0 and moves its link, 1, into the word. The next one takes slot 1
  // and brings back -4, after which the list is empty and the third adds slot 3.
  Append(file, 0x44);
  EXPECT_EQ(file.current_record(), 0);
  EXPECT_EQ(FreeListWord(), 1);
  Append(file, 0x55);
  EXPECT_EQ(file.current_record(), 1);
  EXPECT_EQ(FreeListWord(), -4);
  Append(file, 0x66);
  EXPECT_EQ(file.current_record(), 3);
  EXPECT_EQ(FreeListWord(), -5);
  EXPECT_EQ(SlotStart(1), (std::vector<uint8_t>{0, 0, 0x55, 0x55, 0x55, 0x55}));
  ExpectSound({0, 1, 2, 3});
}

TEST_F(StreamFileTest, NewStreamHoldsTheHeaderAloneAndNoLiveRecord) {
  TestRecordFile file(context());
  EXPECT_EQ(Image(kDataAttribute).size(), 6u);
  // Slots would start at 1024, past the six bytes there are, so the walk ends at once with -1.
  EXPECT_EQ(file.NextLiveRecord(), -1);
  EXPECT_FALSE(file.io_failed()) << "reaching the end of the stream is no failure";
}

TEST_F(StreamFileTest, FirstRecordGoesToOffset1024WhateverTheHeaderHolds) {
  std::vector<uint8_t> header(1024, 0xAB);
  header[0] = 0xC8;
  header[1] = 0x02;
  // The first six bytes make a valid header with no slots; the 0xAB bytes after them must neither
  // matter nor be overwritten.
  for (int i = 2; i < 6; ++i) header[i] = 0xFF;
  LayDown(kDataAttribute, header);
  TestRecordFile file(context());
  ASSERT_EQ(file.status(), OpenStatus::kOpened);
  Append(file, 0x5A);
  const std::vector<uint8_t> image = Image(kDataAttribute);
  ASSERT_EQ(image.size(), 1024u + kSlotSize);
  EXPECT_EQ(image[1023], 0xAB);
  EXPECT_EQ(image[1024 + 2], 0x5A);
}

TEST_F(StreamFileTest, WalksSkipFreeSlotsAndResumeFromMinusOne) {
  TestRecordFile file(context());
  for (uint8_t tag : {0x11, 0x22, 0x33}) Append(file, tag);
  Free(file, 1);
  Free(file, 0);
  // With -1 as the current record the walk begins at slot 0. Slots 0 and 1 are free, so the first
  // live record is in slot 2.
  file.set_current_record(-1);
  ASSERT_EQ(file.NextLiveRecord(), 0);
  EXPECT_EQ(file.current_record(), 2);
  EXPECT_EQ(file.tag(), 0x33);
  EXPECT_EQ(file.NextLiveRecord(), -1);
  EXPECT_EQ(file.current_record(), 3) << "one past the last slot";
}

TEST_F(StreamFileTest, ReadRecordOfMinusOneLeavesNoCurrentRecord) {
  TestRecordFile file(context());
  Append(file, 0x11);
  ASSERT_EQ(file.current_record(), 0);
  // Asking for record -1 drops the current record, and rewriting or freeing without one is refused
  // with -1.
  EXPECT_EQ(file.ReadRecord(-1), -1);
  EXPECT_EQ(file.current_record(), -1);
  EXPECT_EQ(file.RewriteRecord(), -1);
  EXPECT_EQ(file.FreeRecord(), -1);
}

TEST_F(StreamFileTest, ReopenKeepsRecordsAndTheFreeList) {
  {
    // The inner scope ends the first file object before the second opens the stream, so the
    // records and the free list can only come from the stored bytes.
    TestRecordFile file(context());
    for (uint8_t tag : {0x11, 0x22, 0x33}) Append(file, tag);
    Free(file, 1);
  }
  TestRecordFile again(context());
  ASSERT_EQ(again.status(), OpenStatus::kOpened);
  ASSERT_EQ(again.ReadRecord(2), 0);
  EXPECT_EQ(again.tag(), 0x33);
  // Slot 1 was freed before the reopen, so the append goes there and not to a new slot 3.
  Append(again, 0x77);
  EXPECT_EQ(again.current_record(), 1);
}

TEST_F(StreamFileTest, OpenReportsEachOutcomeInItsStatus) {
  ASSERT_EQ(OrvDirCreateClass(context(), "Plain"), ORVDIR_OK);
  ASSERT_EQ(OrvDirCreateObject(context(), "plain", "Plain"), ORVDIR_OK);
  ASSERT_EQ(dir_.AddObject("locked"), ORVDIR_OK);
  ASSERT_EQ(OrvDirSetReadOnly(context(), "locked", 1), ORVDIR_OK);
  ASSERT_EQ(dir_.AddObject("locked-with-value"), ORVDIR_OK);
  {
    // The stream has to be created while the object is still writable. Locking it afterwards gives
    // an object whose value exists but whose stream is refused.
    TestRecordFile made(context(), "locked-with-value");
    ASSERT_EQ(made.status(), OpenStatus::kOpened);
  }
  ASSERT_EQ(OrvDirSetReadOnly(context(), "locked-with-value", 1), ORVDIR_OK);

  struct Case {
    const char *object;
    OpenStatus status;
  };
  // A locked object without a value ends in kNoAccess, since the open would first have to add the
  // value. With a value present the refusal comes from opening the stream, hence kStreamRefused.
  const Case cases[] = {
      {kObject, OpenStatus::kOpened},
      {"missing", OpenStatus::kNoSuchObject},
      {"plain", OpenStatus::kNoSuchAttribute},
      {"locked", OpenStatus::kNoAccess},
      {"locked-with-value", OpenStatus::kStreamRefused},
  };
  for (const Case &c : cases) {
    TestRecordFile file(context(), c.object);
    EXPECT_EQ(file.status(), c.status) << c.object;
    EXPECT_EQ(file.is_open(), c.status == OpenStatus::kOpened) << c.object;
  }
  EXPECT_TRUE(Image(kDataAttribute, "locked").empty()) << "a refused object gets no value";
}

TEST_F(StreamFileTest, ForeignSlotSizeIsRefusedAndLeftUntouched) {
  // 00 04 is a slot size of 1024 where this file expects 712. Nothing may be written, as the
  // stream could hold another kind of record.
  std::vector<uint8_t> foreign = {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
  LayDown(kDataAttribute, foreign);
  TestRecordFile file(context());
  EXPECT_EQ(file.status(), OpenStatus::kBadStream);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.AppendRecord(), -1);
  EXPECT_EQ(Image(kDataAttribute), foreign);
}

TEST_F(StreamFileTest, StreamThatRefusesItsHeaderEndsTheOpen) {
  // Write 1 is the header, and it and the writes after it fail. The open sees the failure at once
  // and does not try again.
  auto injector = std::make_shared<test_support::FaultInjector>(
      test_support::FaultPlan{.fail_write = 1, .keep_failing = true});
  test_support::ScopedStreamWrapper faults(test_support::InjectFaults(injector, kDataAttribute));
  TestRecordFile file(context());
  EXPECT_EQ(file.status(), OpenStatus::kFailed);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(injector->writes(), 1u) << "one initialisation, whose one header write failed";
  EXPECT_TRUE(Image(kDataAttribute).empty()) << "the stream is left empty for the next open";
}

TEST_F(StreamFileTest, StreamThatLosesItsHeaderEndsOpenAfterOneRetry) {
  // Write 1 goes to the Index stream; every later one is lost yet reported done.
  auto injector = std::make_shared<test_support::FaultInjector>(
      test_support::FaultPlan{.power_cut_after_write = 1});
  // Without an attribute name the injector counts writes to both streams, so laying down the Index
  // byte uses up write 1. The header writes to Data then report success but leave no bytes.
  test_support::ScopedStreamWrapper faults(test_support::InjectFaults(injector));
  LayDown(kIndexAttribute, {0});
  TestRecordFile file(context());
  EXPECT_EQ(file.status(), OpenStatus::kFailed);
  EXPECT_FALSE(file.is_open());
  // One Index write and two header writes. The loss shows only when the header is looked for
  // again, which leads to the single retry.
  EXPECT_EQ(injector->writes(), 3u) << "two initialisations of one header write each";
}

TEST_F(StreamFileTest, InitializeWritesNoHeaderOverAStreamWithContent) {
  TestRecordFile file(context());
  for (uint8_t tag : {0x11, 0x22}) Append(file, tag);
  Free(file, 0);
  const std::vector<uint8_t> before = Image(kDataAttribute);
  file.Close();
  // Initialize is called on a closed file whose stream already holds slots. A fresh header here
  // would set the word to -1 and lose the free list.
  EXPECT_EQ(file.Initialize(), OpenStatus::kOpened);
  EXPECT_EQ(Image(kDataAttribute), before);
  ASSERT_TRUE(file.Open());
  Append(file, 0x33);
  EXPECT_EQ(file.current_record(), 0) << "the free list survived";
}

TEST_F(StreamFileTest, FreeingAFreeSlotIsRefused) {
  TestRecordFile file(context());
  for (uint8_t tag : {0x11, 0x22}) Append(file, tag);
  Free(file, 0);
  const std::vector<uint8_t> before = Image(kDataAttribute);
  // Reading a free slot succeeds and makes it current, so FreeRecord has to check the state
  // itself. Freeing slot 0 twice would store the word, 0, as its own link and close a cycle.
  ASSERT_EQ(file.ReadRecord(0), 0);
  EXPECT_EQ(file.FreeRecord(), -1);
  EXPECT_EQ(Image(kDataAttribute), before);
  EXPECT_TRUE(file.io_failed());
  ExpectSound({1});
}

TEST_F(StreamFileTest, StreamCutInsideASlotIsReportedNotReadPast) {
  {
    TestRecordFile file(context());
    for (uint8_t tag : {0x11, 0x22}) Append(file, tag);
  }
  // Slot 0 stays whole, and slot 1 keeps 100 of its 712 bytes.
  CutTo(kDataAttribute, 1024 + kSlotSize + 100);
  TestRecordFile file(context());
  ASSERT_EQ(file.status(), OpenStatus::kOpened);
  ASSERT_EQ(file.NextLiveRecord(), 0);
  EXPECT_FALSE(file.io_failed());
  // Both a clean end and a cut slot return -1 from the walk; io_failed() is what tells them apart.
  EXPECT_EQ(file.NextLiveRecord(), -1);
  EXPECT_TRUE(file.io_failed());

  // The flag is cleared so that the check further down proves that ReadRecord sets it on its own.
  file.ClearIoFailure();
  file.Fill(0x99);
  EXPECT_EQ(file.ReadRecord(1), -1);
  EXPECT_EQ(file.current_record(), -1);
  EXPECT_EQ(file.tag(), 0x99) << "the fields keep what they held";
  EXPECT_TRUE(file.io_failed());
}

TEST_F(StreamFileTest, ShortTransferSetsTheStickyFailureFlag) {
  // Write 1 lays down the header; write 2 is the first slot.
  auto injector = std::make_shared<test_support::FaultInjector>(
      test_support::FaultPlan{.fail_write = 2});
  test_support::ScopedStreamWrapper faults(test_support::InjectFaults(injector, kDataAttribute));
  TestRecordFile file(context());
  ASSERT_EQ(file.status(), OpenStatus::kOpened);
  EXPECT_FALSE(file.io_failed());
  file.Fill(0x11);
  // The result is ignored here, since the test is about the flag. The next append succeeds and
  // still must not clear it.
  file.AppendRecord();
  EXPECT_TRUE(file.io_failed());
  Append(file, 0x22);
  EXPECT_TRUE(file.io_failed()) << "the flag stays until cleared";
  file.ClearIoFailure();
  EXPECT_FALSE(file.io_failed());
  Append(file, 0x33);
  EXPECT_FALSE(file.io_failed());
}

// A free list that would have an append write over a record in use, or
// past a gap, is refused as damage and nothing is written.
TEST_F(StreamFileTest, AppendRefusesAFreeListThatWouldWriteOverOrPastSlots) {
  // Two slots in use call for the word -3. An end value e puts the next new slot at -e - 1, so -2
  // would write over slot 1 and -5 would write slot 4, leaving slots 2 and 3 as a gap.
  struct Case {
    const char *name;
    int32_t word;  // the free-list word laid down over slots 0 and 1 (both in use)
  } cases[] = {
      {"head names a slot in use", 1},
      {"head names a slot past the file", 7},
      {"end names fewer slots than the file holds", -2},
      {"end names more slots than the file holds", -5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      TestRecordFile file(context());
      ASSERT_EQ(file.status(), OpenStatus::kOpened);
      for (uint8_t tag : {0x11, 0x22}) Append(file, tag);
    }
    std::vector<uint8_t> image = Image(kDataAttribute);
    EncodeSigned32(image.data() + 2, c.word);
    LayDown(kDataAttribute, image);
    {
      TestRecordFile file(context());
      file.Fill(0x99);
      EXPECT_EQ(file.AppendRecord(), -1);
      EXPECT_TRUE(file.io_failed());
      // io_failed() covers damage as well as failed transfers; transfer_failed() stays false when
      // the stream did what it was asked.
      EXPECT_FALSE(file.transfer_failed()) << "damage, not a failed transfer";
    }
    EXPECT_EQ(Image(kDataAttribute), image);
    // Emptying the stream makes the next case begin with a new header.
    LayDown(kDataAttribute, {});
  }
}

TEST_F(StreamFileTest, RebuildFreeListRelinksFromStateWordsAndDropsACutSlot) {
  {
    TestRecordFile file(context());
    for (uint8_t tag : {0x11, 0x22, 0x33, 0x44, 0x55}) Append(file, tag);
    // Freed in this order the chain is 1, 3, -6. The rebuild links free slots in ascending order,
    // so it arrives at the same chain.
    Free(file, 3);
    Free(file, 1);
  }
  const std::vector<uint8_t> sound = Image(kDataAttribute);
  // The word names slot 0, which is in use; slot 1's link is lost; the
  // stream ends 100 bytes into a sixth slot.
  std::vector<uint8_t> image = sound;
  EncodeSigned32(image.data() + 2, 0);
  EncodeSigned32(image.data() + 1024 + kSlotSize + 2, 123456);
  image.resize(image.size() + 100, 0xEE);
  LayDown(kDataAttribute, image);
  {
    TestRecordFile file(context());
    ASSERT_EQ(file.status(), OpenStatus::kOpened);
    // The 100 bytes of a sixth slot do not count as a slot, and the rebuild cuts them off.
    EXPECT_EQ(file.slot_count(), 5);
    ASSERT_EQ(file.RebuildFreeList(), 0);
    EXPECT_FALSE(file.io_failed());
  }
  const RecordFileReport report = CStoreChecker::CheckRecordFile(Image(kDataAttribute), kSlotSize);
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.live_slots, (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(report.free_chain, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Image(kDataAttribute).size(), 1024u + 5 * kSlotSize);

  // A list that is sound already costs reads alone.
  auto injector = std::make_shared<test_support::FaultInjector>(test_support::FaultPlan{});
  test_support::ScopedStreamWrapper count(test_support::InjectFaults(injector, kDataAttribute));
  TestRecordFile file(context());
  ASSERT_EQ(file.RebuildFreeList(), 0);
  EXPECT_EQ(injector->writes(), 0u);
}

// Every record stored before an append or a free survives a cut after the
// operation's first write, and the only damage is a free slot off the chain
// or a free-list end one short, which RebuildFreeList mends.
TEST_F(StreamFileTest, PowerCutBetweenTheWritesOfAnAppendOrAFreeLosesNoRecord) {
  struct Case {
    const char *name;
    bool reuse;  // append into a freed slot rather than a new one
    bool free;   // free slot 1 instead of appending
  } cases[] = {
      {"append into a freed slot", true, false},
      {"append of a new slot", false, false},
      {"free", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LayDown(kDataAttribute, {});
    std::vector<int32_t> live{0, 1, 2};
    {
      TestRecordFile file(context());
      for (uint8_t tag : {0x11, 0x22, 0x33, 0x44}) Append(file, tag);
      Free(file, 3);
      // Filling slot 3 again empties the free list, so the append under test has to add slot 4.
      // When reuse is set, slot 3 stays free for it.
      if (!c.reuse) Append(file, 0x44);
      if (!c.reuse) live.push_back(3);
    }
    auto injector = std::make_shared<test_support::FaultInjector>(
        test_support::FaultPlan{.power_cut_after_write = 1});
    {
      // Installed after the setup, so write 1 is the first write of the operation itself. The
      // second is dropped but reported as done, which is why Append and Free still see success.
      test_support::ScopedStreamWrapper cut(test_support::InjectFaults(injector, kDataAttribute));
      TestRecordFile file(context());
      if (c.free) {
        Free(file, 1);
      } else {
        Append(file, 0x99);
      }
    }
    ASSERT_EQ(injector->lost_writes(), 1u) << "the operation makes two writes";
    const std::vector<uint8_t> image = Image(kDataAttribute);
    const RecordFileReport report = CStoreChecker::CheckRecordFile(image, kSlotSize);
    for (int32_t slot : live) {
      if (c.free && slot == 1) continue;  // being freed: either way is right
      EXPECT_NE(std::find(report.live_slots.begin(), report.live_slots.end(), slot),
                report.live_slots.end())
          << "slot " << slot << " lost";
      // Slot n was filled with 0x11 * (n + 1), for example 0x33 in slot 2, so a record overwritten
      // by another would show.
      EXPECT_EQ(image[1024 + static_cast<size_t>(slot) * kSlotSize + 2], 0x11 * (slot + 1));
    }
    // These two problems fix the write order. Reusing a slot must move the word first, and freeing
    // must mark the slot first; the other way round the list would name a slot in use, which is
    // not accepted here.
    for (const std::string &problem : report.problems) {
      EXPECT_TRUE(problem.find("is free but not on the free list") != std::string::npos ||
                  problem.find("ends the free list") != std::string::npos)
          << problem;
    }
    TestRecordFile file(context());
    ASSERT_EQ(file.RebuildFreeList(), 0);
    file.Close();
    const RecordFileReport mended = CStoreChecker::CheckRecordFile(Image(kDataAttribute), kSlotSize);
    EXPECT_TRUE(mended.ok()) << mended.problems.front();
  }
}

}  // namespace
}  // namespace orv::storage_test

namespace orv::storage_test {
namespace {

// Frees held in a batch leave the bytes the frees one by one leave, in a
// write per run of consecutive slots and one of the free-list word.
TEST_F(StreamFileTest, BatchOfFreesLeavesTheSameBytesInAWritePerRun) {
  // The order is mixed on purpose: each link depends on what was freed before, so equal images
  // show that the batch kept the order of the calls and not the order of its writes.
  const std::vector<int32_t> freed = {3, 4, 5, 9, 0, 7, 8};
  std::vector<uint8_t> one_by_one;
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one by one");
    // Removing and adding the object gives both passes an empty stream to start from.
    ASSERT_EQ(OrvDirRemoveObject(context(), kObject), ORVDIR_OK);
    ASSERT_EQ(dir_.AddObject(kObject), ORVDIR_OK);
    TestRecordFile file(context());
    for (int i = 0; i < 12; ++i) Append(file, static_cast<uint8_t>(i + 1));
    auto injector = std::make_shared<test_support::FaultInjector>(test_support::FaultPlan{});
    const uint64_t writes_before = 0;
    {
      test_support::ScopedStreamWrapper count(test_support::InjectFaults(injector, kDataAttribute));
      // A second file object does the frees, opened under the wrapper so that the appends above
      // are not counted.
      TestRecordFile counted(context());
      if (batched) counted.BeginFreeBatch();
      for (int32_t slot : freed) Free(counted, slot);
      if (batched) {
        EXPECT_EQ(injector->writes(), writes_before) << "a held free reached the stream";
        EXPECT_EQ(counted.EndFreeBatch(), 0);
        // Runs 0, 3..5, 7..9, then the word.
        EXPECT_EQ(injector->writes(), 4u);
      } else {
        // One at a time, each free writes its slot and the free-list word, 14 writes for the seven
        // slots.
        EXPECT_EQ(injector->writes(), 2 * freed.size());
      }
      EXPECT_FALSE(counted.io_failed());
    }
    if (!batched) {
      one_by_one = Image(kDataAttribute);
    } else {
      EXPECT_TRUE(Image(kDataAttribute) == one_by_one);
      ExpectSound({1, 2, 6, 10, 11});
    }
  }
}

TEST_F(StreamFileTest, BatchEndsBeforeAnAppendOrAReadOfAHeldSlot) {
  TestRecordFile file(context());
  for (int i = 0; i < 4; ++i) Append(file, static_cast<uint8_t>(i + 1));
  file.BeginFreeBatch();
  Free(file, 1);
  Free(file, 2);
  // The append takes the slot freed last, as without a batch.
  Append(file, 0x55);
  // The append ended the batch, so slots 1 and 2 were already linked and the head was 2. Taking it
  // leaves slot 1 as the head.
  EXPECT_EQ(file.current_record(), 2);
  file.BeginFreeBatch();
  Free(file, 3);
  // Reading a held slot writes the batch out first, so the state and link checked next are on the
  // stream without a call to EndFreeBatch.
  ASSERT_EQ(file.ReadRecord(3), 0);
  EXPECT_EQ(SlotStart(3), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0})) << "freed, linked to slot 1";
  // Freeing a held slot again is refused like freeing a free one.
  file.BeginFreeBatch();
  Free(file, 0);
  // The record is made current without a read, because ReadRecord(0) would end the batch and slot
  // 0 would no longer be held.
  file.set_current_record(0);
  EXPECT_EQ(file.FreeRecord(), -1);
  // The refused second free does not spoil the batch: slot 0 is still written once, and slot 2
  // remains the one live record.
  EXPECT_EQ(file.EndFreeBatch(), 0);
  ExpectSound({2});
}

}  // namespace
}  // namespace orv::storage_test
