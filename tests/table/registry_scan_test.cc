// The registry scan: live records from bytes, the cross-check's named problems,
// and the recovery rule, whose prediction from bytes must agree with what a
// table opened over the same streams finds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"
#include "storage/coding.h"
#include "storage/format.h"
#include "support/stream_contents.h"
#include "support/test_directory.h"
#include "table/registry_scan.h"
#include "table/registry_table.h"

namespace orv {
namespace {

using test_support::TestDirectory;
using Problem = CrossCheckProblem;

constexpr const char *kObject = "registry";
constexpr int32_t kSlot = CRegistryScan::kDataSlotSize;
constexpr int32_t kKey = CRegistryScan::kKeyLength;

// Replaces a stream's whole content: the bytes go in from position 0 and the end is then set right
// behind them. A failed ASSERT returns from this helper only, so the calling test goes on.
void WriteStream(ORVDIR_CONTEXT context, const char *attribute, const std::vector<uint8_t> &bytes) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  ASSERT_EQ(OrvDirOpenStream(context, kObject, attribute, ORVDIR_ACCESS_READ_WRITE, &stream), 0);
  SetFilePointer(stream, 0, nullptr, FILE_BEGIN);
  uint32_t written = 0;
  if (!bytes.empty()) {
    WriteFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr);
  }
  // SetEndOfFile cuts at the current position, so the pointer goes to the new size first. Without
  // the cut, 10 bytes written over a longer Index would keep the old tail, and an empty vector
  // would change nothing.
  SetFilePointer(stream, static_cast<int32_t>(bytes.size()), nullptr, FILE_BEGIN);
  SetEndOfFile(stream);
  CloseHandle(stream);
  // Compared after the handle is closed, so a short write leaves no stream open. For empty bytes
  // both sides are 0.
  ASSERT_EQ(written, bytes.size());
}

// A closed registry of four key records: A in slots 0 and 1, B in 2, C in 3.
class RegistryScanTest : public ::testing::Test {
 public:  // the damage of a case works on the fixture
  // ASSERT macros return and so cannot be used in a constructor; the steps use EXPECT, and setup
  // goes on after a failure.
  RegistryScanTest() : directory_(TestDirectory::Backend::kMemory) {
    EXPECT_EQ(directory_.AddObject(kObject), ORVDIR_OK);
    CRegistryTable table(directory_.context(), kObject);
    EXPECT_EQ(table.open_status(), OpenStatus::kOpened);
    for (const char *key : {"A", "A", "B", "C"}) {
      table.ClearRecord();
      table.record().SetKeyName(key);
      EXPECT_EQ(table.Append(), 0);
    }
    // Index pages are flushed before the mark is set to closed, and the streams are copied only
    // after CloseFiles. The "closed cleanly" case needs this mark in the bytes, since kMarkOpen
    // there gives kLeftOpen.
    EXPECT_TRUE(table.FlushIndexes());
    EXPECT_TRUE(table.MarkIndexes(format::kMarkClosed));
    table.CloseFiles();
    data_ = Read(TestDirectory::kDataAttribute);
    index_ = Read(TestDirectory::kIndexAttribute);
  }

  std::vector<uint8_t> Read(const char *attribute) {
    return test_support::ReadWholeStream(directory_.context(), kObject, attribute);
  }

  // The byte offset of the leaf entry that points at `record`.
  int64_t EntryOf(int32_t record) {
    // Serves only the entry count in the failure message; the search below reads the pages itself.
    const IndexFileReport tree = CRegistryScan::CheckIndex(index_);
    // Counts whole pages, so a page cut short at the end of the stream is not searched.
    const int32_t pages = CRegistryScan::WholeSlots(static_cast<int64_t>(index_.size()),
                                                    format::kIndexSlotSize);
    for (int32_t page = 0; page < pages; ++page) {
      const int64_t payload = format::SlotOffset(page, format::kIndexSlotSize) +
                              format::kSlotPayloadOffset;
      if (DecodeSigned16(&index_[payload + format::kPageKindOffset]) != format::kKindLeaf) continue;
      const int16_t count = DecodeSigned16(&index_[payload + format::kPageCountOffset]);
      for (int32_t i = 0; i < count; ++i) {
        // An entry begins with its 32-bit record number. Overwriting those bytes points the entry
        // at another slot while the key stored in it stays as it was, which is how the cases below
        // damage the index.
        const int64_t entry = payload + format::EntryOffset(i, kKey);
        if (DecodeSigned32(&index_[entry]) == record) return entry;
      }
    }
    ADD_FAILURE() << "no entry points at " << record << " among " << tree.entries.size();
    return 0;
  }

  TestDirectory directory_;
  // Working copies of the two streams. Changing them leaves the directory's own streams alone
  // until WriteStream puts bytes back.
  std::vector<uint8_t> data_;
  std::vector<uint8_t> index_;
};

TEST_F(RegistryScanTest, LiveRecordsComeInSlotOrderAndPassOverFreeAndCutSlots) {
  std::vector<uint8_t> data = data_;
  EncodeSigned16(&data[format::SlotOffset(2, kSlot) + format::kSlotStateOffset], format::kSlotFree);
  // Five bytes less leaves slot 3 incomplete, so it must be passed over although its state still
  // says it is in use. With slot 2 freed, slots 0 and 1 remain.
  data.resize(data.size() - 5);  // slot 3 cut short
  std::vector<std::pair<int32_t, std::string>> got;
  for (const ScannedRecord &live : CRegistryScan::LiveRecords(data)) {
    got.emplace_back(live.slot, live.record.key_name);
  }
  const std::vector<std::pair<int32_t, std::string>> want = {{0, "A"}, {1, "A"}};
  EXPECT_EQ(got, want);
  // Bytes of another slot size hold none.
  EncodeSigned16(&data[format::kSlotSizeOffset], 1024);
  // The records are untouched here; the slot size in the header alone makes the scan give nothing.
  EXPECT_TRUE(CRegistryScan::LiveRecords(data).empty());
  EXPECT_TRUE(CRegistryScan::LiveRecords({}).empty());
}

TEST_F(RegistryScanTest, ASoundPairHasNoProblems) {
  const RegistryCheck check = CRegistryScan::Check(data_, index_);
  EXPECT_TRUE(check.sound());
  EXPECT_EQ(check.records.live_slots, (std::vector<int32_t>{0, 1, 2, 3}));
  // Both A records have an entry of their own, because the record number is part of the index key.
  EXPECT_EQ(check.index.entries.size(), 4u);
}

// Each damage names the problems it makes, entries first, then records.
TEST_F(RegistryScanTest, TheCrossCheckNamesEachDisagreement) {
  // kinds and slots run in parallel: slots[i] belongs to kinds[i]. In the last case the entry for
  // (A, 1) is pointed at slot 0, so its key disagrees with that slot, slot 0 is indexed twice and
  // slot 1 not at all: slots 0, 0, 1.
  struct Case {
    const char *name;
    std::function<void(RegistryScanTest &)> damage;
    std::vector<Problem::Kind> kinds;
    std::vector<int32_t> slots;
  };
  const std::vector<Case> cases = {
      {"entry at a free slot",
       [](RegistryScanTest &t) {
         EncodeSigned16(&t.data_[format::SlotOffset(2, kSlot)], format::kSlotFree);
         // The record file stays sound: the freed slot heads the free list.
         EncodeSigned32(&t.data_[format::kFreeListWordOffset], 2);
         // Slot 2 is the only free slot, so its link ends the list. The end is written as the
         // complement of the slot count: four slots give ~4, which is -5.
         EncodeSigned32(&t.data_[format::SlotOffset(2, kSlot) + format::kSlotLinkOffset], ~4);
       },
       {Problem::kEntryAtFreeSlot},
       {2}},
      {"entry past the end",
       [](RegistryScanTest &t) { EncodeSigned32(&t.index_[t.EntryOf(3)], 40); },
       {Problem::kEntryPastTheEnd, Problem::kRecordNotIndexed},
       {40, 3}},
      {"record under another name",
       [](RegistryScanTest &t) {
         // Only the first letter of B changes. The record is still indexed once, by its slot
         // number, so the key mismatch is the single problem.
         t.data_[format::SlotOffset(2, kSlot) + format::kSlotPayloadOffset +
                 RegistryRecordLayout::kKeyNameOffset] = 'Z';
       },
       {Problem::kEntryKeyMismatch},
       {2}},
      {"two entries on one record",
       [](RegistryScanTest &t) { EncodeSigned32(&t.index_[t.EntryOf(1)], 0); },
       {Problem::kEntryKeyMismatch, Problem::kRecordIndexedTwice, Problem::kRecordNotIndexed},
       {0, 0, 1}},
  };
  // The damage functions work on the fixture's members, so the sound bytes are kept here and put
  // back before each case. EntryOf also searches index_ and needs it undamaged to find its entry.
  const std::vector<uint8_t> data = data_, index = index_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    data_ = data;
    index_ = index;
    c.damage(*this);
    const RegistryCheck check = CRegistryScan::Check(data_, index_);
    std::vector<Problem::Kind> kinds;
    std::vector<int32_t> slots;
    for (const Problem &problem : check.problems) {
      kinds.push_back(problem.kind);
      slots.push_back(problem.slot);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(slots, c.slots);
    EXPECT_FALSE(check.sound());
  }
}

TEST_F(RegistryScanTest, ProblemsNameTheEntryAndTheRecord) {
  EncodeSigned32(&index_[EntryOf(1)], 0);
  const RegistryCheck check = CRegistryScan::Check(data_, index_);
  ASSERT_EQ(check.problems.size(), 3u);
  EXPECT_EQ(check.problems[0].entry_key_name, "A");
  // The number comes from the entry's key, not from its pointer: the pointer now reads 0, the key
  // still says record 1.
  EXPECT_EQ(check.problems[0].entry_record_number, 1);
  EXPECT_EQ(check.problems[1].times_indexed, 2);
  EXPECT_EQ(check.problems[1].Describe(), "the record in slot 0 (key A) is indexed 2 times");
  EXPECT_EQ(check.problems[2].Describe(), "the record in slot 1 (key A) is not in the index");
}

TEST(RecoveryRule, TheFirstReasonThatAppliesWins) {
  // Starts from default findings, which describe a sound pair that opens, so a case sets only what
  // differs from that.
  auto with = [](std::function<void(OpenFindings &)> set) {
    OpenFindings findings;
    set(findings);
    return findings;
  };
  // The paired cases fix the order of the reasons: a refused open, then the Data end, damage, the
  // Index end, the open mark, and last the streams being apart. Each pair sets two neighbours and
  // expects the earlier one.
  const struct {
    const char *name;
    OpenFindings findings;
    RecoveryReason reason;
  } cases[] = {
      {"a clean pair", {}, RecoveryReason::kNone},
      {"left open", with([](OpenFindings &f) { f.left_open = true; }), RecoveryReason::kLeftOpen},
      {"a new index is born marked",
       with([](OpenFindings &f) { f.left_open = f.index_created = true; }), RecoveryReason::kNone},
      {"a new index over a Data stream that lost its end",
       with([](OpenFindings &f) {
         // A newly created index cancels the open mark, as the case above shows, but not the loss
         // of Data records, which building an index cannot bring back.
         f.index_created = true;
         f.data_shape_sound = false;
       }),
       RecoveryReason::kDataLostEnd},
      {"refused opens recover nothing",
       with([](OpenFindings &f) {
         f.opens = false;
         f.left_open = true;
       }),
       RecoveryReason::kNone},
      {"Data end before damage",
       with([](OpenFindings &f) {
         f.data_shape_sound = false;
         f.damage_found = true;
       }),
       RecoveryReason::kDataLostEnd},
      {"damage before the Index end",
       with([](OpenFindings &f) {
         f.damage_found = true;
         f.index_shape_sound = false;
       }),
       RecoveryReason::kDamageFound},
      {"Index end before the mark",
       with([](OpenFindings &f) {
         f.index_shape_sound = false;
         f.left_open = true;
       }),
       RecoveryReason::kIndexLostEnd},
      {"the mark before the identity",
       with([](OpenFindings &f) { f.left_open = f.streams_apart = true; }),
       RecoveryReason::kLeftOpen},
      {"streams apart", with([](OpenFindings &f) { f.streams_apart = true; }),
       RecoveryReason::kStreamsApart},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CRegistryScan::DecideRecovery(c.findings), c.reason) << c.name;
  }
}

// The slot the first-leaf word names, when the bytes hold it whole.
std::span<const uint8_t> FirstLeaf(const std::vector<uint8_t> &index) {
  // A negative offset means there is no first leaf to look at. It is tested before the cast to
  // size_t, which would turn it into a huge position.
  const int64_t at = CRegistryScan::FirstLeafOffset(index);
  if (at < 0 || at + format::kIndexSlotSize > static_cast<int64_t>(index.size())) return {};
  // The span points into the caller's vector, which must stay alive and keep its size while the
  // span is used.
  return std::span<const uint8_t>(index).subspan(static_cast<size_t>(at), format::kIndexSlotSize);
}

// What the tool predicts from the bytes is what a table opened over them
// finds, field by field, so the open and the prediction decide alike.
TEST_F(RegistryScanTest, FindingsFromBytesAgreeWithAnOpenTable) {
  const struct {
    const char *name;
    std::function<void(std::vector<uint8_t> &data, std::vector<uint8_t> &index)> change;
    RecoveryReason reason;
  } cases[] = {
      {"closed cleanly", [](auto &, auto &) {}, RecoveryReason::kNone},
      {"left open",
       [](auto &, auto &index) { EncodeFixed32(&index[format::kOpenMarkOffset], format::kMarkOpen); },
       RecoveryReason::kLeftOpen},
      {"Data cut inside a slot", [](auto &data, auto &) { data.resize(data.size() - 300); },
       RecoveryReason::kDataLostEnd},
      {"Data lost a whole slot", [](auto &data, auto &) { data.resize(data.size() - kSlot); },
       RecoveryReason::kDataLostEnd},
      {"Index from another moment",
       [](auto &, auto &index) { EncodeFixed32(&index[format::kDataIdentityOffset], 7); },
       RecoveryReason::kStreamsApart},
      {"Index cut short in its header", [](auto &, auto &index) { index.resize(10); },
       RecoveryReason::kDamageFound},
      {"Index cut inside its only page", [](auto &, auto &index) { index.resize(index.size() - 1); },
       RecoveryReason::kDamageFound},
      {"first leaf that cannot be loaded",
       [](auto &, auto &index) {
         // The page is complete but its kind is not one that can be loaded, so the reason is
         // damage and not a lost end.
         const int64_t leaf = CRegistryScan::FirstLeafOffset(index);
         EncodeSigned16(&index[leaf + format::kSlotPayloadOffset + format::kPageKindOffset], 5);
       },
       RecoveryReason::kDamageFound},
      {"Index whose free-list word lost a page",
       [](auto &, auto &index) {
         // With no free page the word holds the complement of the page count. For one page it is
         // ~1, or -2; one less is -3, or ~2, which claims two pages where the stream has one.
         EncodeSigned32(&index[format::kFreeListWordOffset],
                        DecodeSigned32(&index[format::kFreeListWordOffset]) - 1);
       },
       RecoveryReason::kIndexLostEnd},
      {"Index empty", [](auto &, auto &index) { index.clear(); }, RecoveryReason::kNone},
      {"Index empty beside a Data stream cut short",
       [](auto &data, auto &index) {
         // An empty Index alone is simply built anew and needs no recovery. One byte missing from
         // Data still has to be reported.
         index.clear();
         data.resize(data.size() - 1);
       },
       RecoveryReason::kDataLostEnd},
      {"Data empty beside an Index that recorded it", [](auto &data, auto &) { data.clear(); },
       RecoveryReason::kStreamsApart},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so one change does not carry over into the next.
    std::vector<uint8_t> data = data_, index = index_;
    c.change(data, index);
    // Both streams are written again even when a case changes one, because the table opened in the
    // previous case may have written to them.
    WriteStream(directory_.context(), TestDirectory::kDataAttribute, data);
    WriteStream(directory_.context(), TestDirectory::kIndexAttribute, index);
    // Data has no leaf pages, so its last field stays empty. The heads are built after the change,
    // when the vectors have their final size.
    CRegistryScan::StreamHead data_head{true, static_cast<int64_t>(data.size()), data, {}};
    CRegistryScan::StreamHead index_head{true, static_cast<int64_t>(index.size()), index,
                                         FirstLeaf(index)};
    const OpenFindings predicted = CRegistryScan::FindingsOf(data_head, index_head);
    EXPECT_EQ(CRegistryScan::DecideRecovery(predicted), c.reason);

    CRegistryTable table(directory_.context(), kObject);
    // Even the damaged pairs open; the damage shows in the findings, not in the open status.
    ASSERT_EQ(table.open_status(), OpenStatus::kOpened);
    // Damage met while opening, as the open takes it: an io failure that
    // was no failed transfer.
    bool damaged = false;
    // The table is itself the stream file of the records, and index(0) is the one of the index, so
    // both have to be asked.
    for (CStreamFile *file : {static_cast<CStreamFile *>(&table),
                              static_cast<CStreamFile *>(table.index(0))}) {
      if (file->io_failed() && !file->transfer_failed()) damaged = true;
    }
    const OpenFindings found = CRegistryScan::FindingsOf(table, damaged);
    // Compares the findings as a whole. Equal reasons would prove less: a clean pair and a newly
    // created index both give kNone.
    EXPECT_EQ(found, predicted);
    table.CloseFiles();
  }
}

TEST(RecoveryRule, StreamsTheOpenRefusesRecoverNothing) {
  // Two headers with no slots behind them are enough, since the rule needs no records here.
  std::vector<uint8_t> data(format::kHeaderSize, 0);
  std::vector<uint8_t> index(format::kHeaderSize, 0);
  EncodeSigned16(&data[format::kSlotSizeOffset], CRegistryScan::kDataSlotSize);
  EncodeSigned32(&data[format::kFreeListWordOffset], format::kEmptyFreeList);
  // An Index stream of no pages, left open.
  EncodeSigned16(&index[format::kSlotSizeOffset], 100);  // another slot size
  EncodeSigned32(&index[format::kFreeListWordOffset], format::kEmptyFreeList);
  // With neither a root nor a first leaf there is no leaf to load, which is why decide passes an
  // empty span for it.
  EncodeSigned32(&index[format::kRootWordOffset], format::kNoPage);
  EncodeSigned32(&index[format::kFirstLeafWordOffset], format::kNoPage);
  EncodeFixed32(&index[format::kOpenMarkOffset], format::kMarkOpen);
  auto decide = [&](const std::vector<uint8_t> &d, const std::vector<uint8_t> &i) {
    return CRegistryScan::DecideRecovery(CRegistryScan::FindingsOf(
        {true, static_cast<int64_t>(d.size()), d, {}},
        {true, static_cast<int64_t>(i.size()), i, {}}));
  };
  // The open mark is set, yet nothing is recovered, because an Index with slot size 100 is
  // refused.
  EXPECT_EQ(decide(data, index), RecoveryReason::kNone);
  EncodeSigned16(&index[format::kSlotSizeOffset], format::kIndexSlotSize);
  // Only the slot size was corrected, so the mark that was there before now decides.
  EXPECT_EQ(decide(data, index), RecoveryReason::kLeftOpen);
  // The free-list word starts at byte 2 and is four bytes long, so a 4-byte header cuts through
  // it. The Index is still marked open, but the refused Data stream comes first.
  const std::vector<uint8_t> short_header(data.begin(), data.begin() + 4);
  EXPECT_EQ(decide(short_header, index), RecoveryReason::kNone) << "no free-list word to read";
}

}  // namespace
}  // namespace orv
