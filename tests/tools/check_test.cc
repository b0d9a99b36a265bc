// check on a sound registry and on streams damaged on purpose; rebuild-index
// repairs what lives in the index.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "orvreg_runner.h"
#include "storage/coding.h"
#include "storage/format.h"

namespace orvreg_test {
namespace {

namespace format = orv::format;

// Builds small registries by running the tool, edits or cuts their stored streams directly, then
// runs commands again and compares exit status and printed text with what the damage should
// produce. Most tests start from the same ten-slot registry with eight live records, so slot
// numbers and counts in the expected messages depend on that set-up. Small helpers turn slot and
// record numbers into byte offsets for the edits. State passes from step to step through the
// files, so text to compare against must be captured before the damage is done.
constexpr int32_t kDataSlotSize = 712;

// Ten keys K0..K9 with one value each in slots 0..9; K2 and then K5 are
// deleted, so the free list runs 5 -> 2 -> end.
void MakeRegistryWithFreeSlots(const OrvregRunner &runner) {
  runner.MakeRegistry();
  for (int i = 0; i < 10; ++i) {
    runner.Ok({"-o", "PC", "set", "K" + std::to_string(i), "V", "--string", std::to_string(i)});
  }
  // The order of the two deletes matters: the slot freed last heads the free list. Deleting K5
  // first would give 2 -> 5 -> end, and both the cycle case and the export test, which expects the
  // next new record in slot 5, would no longer hold.
  runner.Ok({"-o", "PC", "delete-key", "K2"});
  runner.Ok({"-o", "PC", "delete-key", "K5"});
}

// Loads the whole file, lets change edit or resize the bytes in memory, and writes them back over
// the old content. The temporary stream closes at the end of its statement, so the next command
// sees the finished file. A fatal assertion inside change leaves just that callback; the bytes are
// still written back.
void Patch(const std::filesystem::path &file, const std::function<void(std::string &)> &change) {
  std::string bytes = OrvregRunner::ReadFile(file);
  change(bytes);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The pointer goes straight into the string's buffer, so it is good until the string is resized,
// and the caller must keep offset within the bytes.
uint8_t *At(std::string &bytes, int64_t offset) {
  return reinterpret_cast<uint8_t *>(bytes.data()) + offset;
}

// Byte offset of the slot's start, where its 16-bit state word lies; the link and the payload are
// reached by adding their own offsets.
int64_t DataSlot(int32_t slot) { return format::SlotOffset(slot, kDataSlotSize); }

// Offset of the page payload of the leaf entry that points at record, or -1.
int64_t FindLeafEntry(std::string &index, int32_t record, int32_t *page_out) {
  // Whole pages after the header; the division drops a partial page at the end.
  const int64_t pages = (static_cast<int64_t>(index.size()) - format::kHeaderSize) /
                        format::kIndexSlotSize;
  for (int32_t page = 0; page < pages; ++page) {
    const int64_t slot = format::SlotOffset(page, format::kIndexSlotSize);
    // A page not in use may still hold old bytes that look like a leaf, so its state is tested
    // before its payload is read.
    if (orv::DecodeSigned16(At(index, slot)) != format::kSlotInUse) continue;
    const int64_t payload = slot + format::kSlotPayloadOffset;
    if (orv::DecodeSigned16(At(index, payload + format::kPageKindOffset)) != format::kKindLeaf) {
      continue;
    }
    const int16_t count = orv::DecodeSigned16(At(index, payload + format::kPageCountOffset));
    for (int32_t i = 0; i < count; ++i) {
      const int64_t entry = payload + format::EntryOffset(i, 132);
      // An entry begins with the 32-bit slot number of its record, which is what the damage cases
      // overwrite at the returned offset.
      if (orv::DecodeSigned32(At(index, entry)) == record) {
        *page_out = page;
        // The offset counts from the start of the stream, not of the page. The page number goes
        // out separately for callers that edit the page's own fields or a word that names the
        // page; it stays unset when nothing is found.
        return entry;
      }
    }
  }
  return -1;
}

// One way to break the registry that MakeRegistryWithFreeSlots builds, with fragments of the
// report that check must then print. Where index_only is false the test stops after the report and
// does not try a rebuild.
struct DamageCase {
  const char *name;
  std::function<void(const OrvregRunner &)> damage;
  std::vector<std::string> faults;  // each must appear in the report
  bool index_only;                  // rebuild-index repairs it
};

const DamageCase kDamageCases[] = {
    {"FreeListCycle",
     [](const OrvregRunner &runner) {
       Patch(runner.DataStreamFile(), [](std::string &data) {
         // Slot 2 ends the list 5 -> 2 -> end; linking it to 5 makes the walk 5 -> 2 -> 5.
         orv::EncodeSigned32(At(data, DataSlot(2) + format::kSlotLinkOffset), 5);
       });
     },
     {"Data stream: Slot 2's link leads back to slot 5: the free list runs in a cycle."},
     false},
    {"IndexEntryAtFreeSlot",
     [](const OrvregRunner &runner) {
       Patch(runner.IndexStreamFile(), [](std::string &index) {
         int32_t page = -1;
         const int64_t entry = FindLeafEntry(index, 3, &page);
         ASSERT_GE(entry, 0);
         // One edit gives two faults: the entry for slot 3 now names free slot 2, and the live
         // record in slot 3 has no entry left.
         orv::EncodeSigned32(At(index, entry), 2);
       });
     },
     {"points at slot 2, which is free.", "The record in slot 3 (key \"K3\") is not in the index."},
     true},
    {"PageWithBadCount",
     [](const OrvregRunner &runner) {
       Patch(runner.IndexStreamFile(), [](std::string &index) {
         int32_t page = -1;
         ASSERT_GE(FindLeafEntry(index, 0, &page), 0);
         // The count belongs to the page, not to an entry, so its offset is worked out from the
         // page number that FindLeafEntry handed back.
         orv::EncodeSigned16(At(index, format::SlotOffset(page, format::kIndexSlotSize) +
                                           format::kSlotPayloadOffset + format::kPageCountOffset),
                             9);
       });
     },
     {"gives a count of 9"},
     true},
    {"RecordUnderAnotherName",
     [](const OrvregRunner &runner) {
       // The change is in the record itself while the index keeps the old name, so a rebuild would
       // index the record as K7 and not bring K4 back.
       Patch(runner.DataStreamFile(), [](std::string &data) {
         // The key name of the record in slot 4, "K4", becomes "K7".
         At(data, DataSlot(4) + format::kSlotPayloadOffset + 6)[1] = '7';
       });
     },
     {"the entry \"K4\" #4 points at slot 4, whose record would be indexed as \"K7\" #4."},
     false},
    {"FreeSlotMarkedInUse",
     [](const OrvregRunner &runner) {
       Patch(runner.DataStreamFile(), [](std::string &data) {
         // The slot's state changes but the free list still runs through it, so check sees it both
         // as a listed free slot and as a record.
         orv::EncodeSigned16(At(data, DataSlot(2)), format::kSlotInUse);
       });
     },
     {"Slot 2 is on the free list but is in use.", "The record in slot 2"},
     false},
    {"EntryPastTheEnd",
     [](const OrvregRunner &runner) {
       Patch(runner.IndexStreamFile(), [](std::string &index) {
         int32_t page = -1;
         const int64_t entry = FindLeafEntry(index, 9, &page);
         ASSERT_GE(entry, 0);
         // The stream has slots 0 to 9, so 400 lies well past the end.
         orv::EncodeSigned32(At(index, entry), 400);
       });
     },
     {"points at slot 400, but the Data stream has 10 slots."},
     true},
    {"ValuesFolderMissing",
     [](const OrvregRunner &runner) {
       std::filesystem::remove_all(runner.DataStreamFile().parent_path());
     },
     {"Directory: the object has no folder", "every open fails"},
     false},
    {"DataCutInsideASlot",
     [](const OrvregRunner &runner) {
       // Leaves 100 of slot 9's 712 bytes. That part does not count as a slot, so nine remain, 0
       // to 8, and the index entry for slot 9 points past them.
       std::filesystem::resize_file(runner.DataStreamFile(), DataSlot(9) + 100);
     },
     {"cut short", "slot 9, but the Data stream has 9 slots."},
     false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DamageCase; without it a failing case would be printed as raw bytes.
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class CheckDamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(CheckDamageTest, NamesTheFaultAndExitsOne) {
  const DamageCase &c = GetParam();
  OrvregRunner runner(std::string("check_") + c.name);
  MakeRegistryWithFreeSlots(runner);
  // Shows the registry passes before the damage, so a fault reported later comes from the damage.
  ASSERT_EQ(runner.Run({"-o", "PC", "check"}).status, 0);
  c.damage(runner);

  const RunResult result = runner.Run({"-o", "PC", "check"});
  // A crash is told apart from an ordinary failure: check must end by itself with status 1, not by
  // a signal.
  EXPECT_EQ(result.signal, 0) << "check crashed";
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  for (const std::string &fault : c.faults) {
    EXPECT_NE(result.out.find(fault), std::string::npos) << "missing: " << fault << "\n" << result.out;
  }
  EXPECT_NE(result.out.find(" fault"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(": sound"), std::string::npos) << result.out;

  if (c.index_only) {
    runner.Ok({"-o", "PC", "rebuild-index"});
    const RunResult repaired = runner.Run({"-o", "PC", "check"});
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    // Ten records were set and two deleted, which leaves eight, each with one index entry again.
    EXPECT_NE(repaired.out.find("8 live records, 8 index entries: sound"), std::string::npos)
        << repaired.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Orvreg, CheckDamageTest, testing::ValuesIn(kDamageCases),
                         [](const testing::TestParamInfo<DamageCase> &info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores, so names in kDamageCases must
                           // be unique and without spaces.
                           return std::string(info.param.name);
                         });

// keys, values and export read the records themselves: an index that lost
// part of its tree, or one from another moment, hides nothing from them.
TEST(ReadCommands, SeeEveryRecordWhateverTheIndexSays) {
  const struct {
    const char *name;
    std::function<void(const OrvregRunner &, const std::string &earlier_index)> damage;
  } cases[] = {
      {"first leaf word names the last leaf",
       [](const OrvregRunner &runner, const std::string &) {
         Patch(runner.IndexStreamFile(), [](std::string &index) {
           int32_t page = -1;
           ASSERT_GE(FindLeafEntry(index, 9, &page), 0);
           // A walk along the leaves that starts from this word would begin at the leaf holding K9
           // and miss keys on leaves before it.
           orv::EncodeSigned32(At(index, format::kFirstLeafWordOffset), page);
         });
       }},
      {"an Index stream from an earlier moment",
       [](const OrvregRunner &runner, const std::string &earlier_index) {
         std::ofstream(runner.IndexStreamFile(), std::ios::binary | std::ios::trunc)
             << earlier_index;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvregRunner runner(std::string("read_commands_") + c.name);
    runner.MakeRegistry();
    runner.Ok({"-o", "PC", "set", "K0", "V", "--string", "0"});
    // Taken when K0 is the sole record, so putting it back later leaves an index that knows
    // nothing of the other seven live records.
    const std::string earlier_index = OrvregRunner::ReadFile(runner.IndexStreamFile());
    for (int i = 1; i < 10; ++i) {
      runner.Ok({"-o", "PC", "set", "K" + std::to_string(i), "V", "--string", std::to_string(i)});
    }
    runner.Ok({"-o", "PC", "delete-key", "K2"});
    runner.Ok({"-o", "PC", "delete-key", "K5"});
    const std::string keys = runner.Ok({"-o", "PC", "keys"});
    const std::string exported = runner.Ok({"-o", "PC", "export"});
    const std::string values = runner.Ok({"-o", "PC", "values", "K9"});
    // Pins the text itself; without it the comparisons after the damage would also pass if the
    // output had been wrong from the start.
    ASSERT_EQ(keys, "K0\nK1\nK3\nK4\nK6\nK7\nK8\nK9\n");
    c.damage(runner, earlier_index);
    EXPECT_EQ(runner.Ok({"-o", "PC", "keys"}), keys);
    EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), exported);
    EXPECT_EQ(runner.Ok({"-o", "PC", "values", "K9"}), values);
  }
}

// Whatever the Index stream holds, rebuild-index builds it again from the
// records; until then every command names the Index stream as the trouble.
TEST(RebuildIndex, MendsAnIndexStreamInAnyState) {
  const struct {
    const char *name;
    std::function<void(std::string &index)> damage;
    // When false, the test goes straight to rebuild-index and checks nothing about how an open
    // treats the damaged stream.
    bool refused_at_open;  // the slot size word no longer fits
  } cases[] = {
      {"slot size word", [](std::string &index) { orv::EncodeSigned16(At(index, 0), 712); },
       true},
      {"random bytes",
       [](std::string &index) {
         // The fixed seed gives the same bytes on each run, so a failure can be repeated.
         std::mt19937 random(7);
         for (char &c : index) c = static_cast<char>(random());
         // Overwrites the first word after the random fill, so the refusal at open does not depend
         // on what the generator put there.
         orv::EncodeSigned16(At(index, 0), 0x5a5a);
       },
       true},
      {"cut inside its header", [](std::string &index) { index.resize(3); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvregRunner runner(std::string("rebuild_") + c.name);
    MakeRegistryWithFreeSlots(runner);
    const std::string exported = runner.Ok({"-o", "PC", "export"});
    Patch(runner.IndexStreamFile(), c.damage);
    if (c.refused_at_open) {
      // A refused command must also leave the records alone: had NEW been stored, the count of 8
      // and the export comparison below would fail.
      const RunResult refused = runner.Run({"-o", "PC", "create-key", "NEW"});
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("the Index stream's header"), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find("rebuild-index"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(runner.Ok({"-o", "PC", "rebuild-index"}),
              "rebuilt the index from 8 live records\n");
    EXPECT_EQ(runner.Ok({"-o", "PC", "check"}), "8 live records, 8 index entries: sound\n");
    EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), exported);
  }
}

TEST(RebuildIndex, RefusesADataStreamOfAnotherSlotSizeAndLeavesTheIndex) {
  OrvregRunner runner("rebuild_bad_data");
  MakeRegistryWithFreeSlots(runner);
  Patch(runner.DataStreamFile(), [](std::string &data) { orv::EncodeSigned16(At(data, 0), 1024); });
  // Read after the Data stream is patched and before the rebuild is tried, so equal bytes
  // afterwards show that the refusal came before any change to the index.
  const std::string index = OrvregRunner::ReadFile(runner.IndexStreamFile());
  const RunResult result = runner.Run({"-o", "PC", "rebuild-index"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("the Data stream's header gives slot size 1024"), std::string::npos)
      << result.err;
  EXPECT_EQ(OrvregRunner::ReadFile(runner.IndexStreamFile()), index);
}

// A Data stream that lost its tail is mended by the open, which says on
// stderr what recovery kept and cut; the command itself then works.
TEST(Recovery, TheToolSaysWhatTheOpenMended) {
  const struct {
    const char *name;
    // Bytes taken off the end of slot 9. Cutting 300 leaves 712 - 300 = 412 bytes of a broken
    // slot, the number in the note. Cutting 712 ends the stream exactly after slot 8, so nothing
    // partial is dropped, and the line break closing that note proves no such clause follows. K9
    // is lost either way, leaving 7 of 8 records.
    int64_t cut;
    const char *reason;
    const char *note;
  } cases[] = {
      {"inside the last slot", 300, "had lost the end of its Data stream",
       "the open rebuilt its index from the records: 7 records kept, 412 bytes of a slot cut "
       "short at the end of the Data stream dropped"},
      {"the whole last slot", kDataSlotSize, "the Data stream lost its end",
       "the open rebuilt its index from the records: 7 records kept\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvregRunner runner(std::string("recovery_note_") + c.name);
    MakeRegistryWithFreeSlots(runner);
    std::filesystem::resize_file(runner.DataStreamFile(), DataSlot(10) - c.cut);
    const RunResult result = runner.Run({"-o", "PC", "keys"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "K0\nK1\nK3\nK4\nK6\nK7\nK8\n");
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.note), std::string::npos) << result.err;
    // Mended once: the next command has nothing to say.
    const RunResult again = runner.Run({"-o", "PC", "keys"});
    // An empty stderr shows that the first open stored its repair; otherwise the same note would
    // come back.
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(runner.Ok({"-o", "PC", "check"}).find("fault"), std::string::npos);
  }
}

// Records the export text cannot hold as stored are named, slot by slot, and
// the export fails once it has written everything else.
TEST(Export, NamesTheRecordsItCannotWriteAsStored) {
  OrvregRunner runner("export_inexact");
  MakeRegistryWithFreeSlots(runner);
  // This relies on K5 having been deleted last: its slot heads the free list and is reused first.
  runner.Ok({"-o", "PC", "create-key", "KEY"});  // slot 5, the last freed
  Patch(runner.DataStreamFile(), [](std::string &data) {
    // Slot 4's value claims 600 bytes; the key record in slot 5 claims 3.
    orv::EncodeSigned16(At(data, DataSlot(4) + format::kSlotPayloadOffset + 2), 600);
    // The value length is the 16-bit word two bytes into the payload. A key record with a wrong
    // length can still be written as a plain one, while a value with length 600 has no usable
    // extent and is left out.
    orv::EncodeSigned16(At(data, DataSlot(5) + format::kSlotPayloadOffset + 2), 3);
  });
  const std::string file = (runner.folder() / "inexact.txt").string();
  const RunResult result = runner.Run({"-o", "PC", "export", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("could not write 2 record(s) as stored:\n"
                            "  slot 4: a value whose length 600 lies outside 0..512, left out\n"
                            "  slot 5: a key record with length 3 and sequence 0, written as a "
                            "plain key record"),
            std::string::npos)
      << result.err;
  const std::string text = OrvregRunner::ReadFile(file);
  EXPECT_NE(text.find("[\"KEY\"]\nkey\n"), std::string::npos) << text;
  // K4 had just the one value, so with it left out the whole section is missing.
  EXPECT_EQ(text.find("[\"K4\"]"), std::string::npos) << text;
  // K9 lies after both damaged slots, so its section shows the export went on past them.
  EXPECT_NE(text.find("[\"K9\"]"), std::string::npos) << text;
}

TEST(Check, CallsASoundRegistrySound) {
  OrvregRunner runner("check_sound");
  MakeRegistryWithFreeSlots(runner);
  const RunResult result = runner.Run({"-o", "PC", "check"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, "8 live records, 8 index entries: sound\n");
}

TEST(Check, AnEmptyIndexIsRebuiltNotAFault) {
  OrvregRunner runner("check_empty_index");
  MakeRegistryWithFreeSlots(runner);
  // An emptied index counts as something the next open will rebuild, so check prints a note and
  // still exits 0.
  std::filesystem::resize_file(runner.IndexStreamFile(), 0);
  const RunResult result = runner.Run({"-o", "PC", "check"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("note: Index stream: empty; the next open rebuilds it"),
            std::string::npos)
      << result.out;
  // check itself leaves the index empty; this command opens the registry, which rebuilds the index
  // for the check that follows.
  runner.Ok({"-o", "PC", "keys"});
  EXPECT_NE(runner.Ok({"-o", "PC", "check"}).find("8 live records, 8 index entries: sound"),
            std::string::npos);
}

TEST(Check, NeverCrashesOnGarbage) {
  const struct {
    const char *name;
    // The strings are built with explicit lengths because they contain zero bytes, at which a
    // plain literal would be cut off.
    std::string data;
    std::string index;
  } cases[] = {
      {"ones", std::string(5000, '\xff'), std::string(5000, '\xff')},
      {"zeros", std::string(5000, '\0'), std::string(3000, '\0')},
      {"short", std::string(3, '\x01'), std::string(7, '\x02')},
      {"headers_only", std::string("\xc8\x02\x05\x00\x00\x00", 6),
       std::string("\x00\x04\xff\xff\xff\xff\x07\x00\x00\x00\x07\x00\x00\x00", 14)},
  };
  for (const auto &c : cases) {
    OrvregRunner runner(std::string("check_garbage_") + c.name);
    MakeRegistryWithFreeSlots(runner);
    // Both streams are replaced whole, but the registry around them was made normally, so the
    // commands get as far as reading the garbage.
    std::ofstream(runner.DataStreamFile(), std::ios::binary | std::ios::trunc) << c.data;
    std::ofstream(runner.IndexStreamFile(), std::ios::binary | std::ios::trunc) << c.index;
    const RunResult result = runner.Run({"-o", "PC", "check"});
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.out << result.err;
    const RunResult dump = runner.Run({"-o", "PC", "dump"});
    EXPECT_EQ(dump.signal, 0) << c.name;
    // dump shows what it finds without judging it, so it exits 0 on the same bytes for which check
    // must exit 1.
    EXPECT_EQ(dump.status, 0) << c.name << "\n" << dump.err;
  }
}

}  // namespace
}  // namespace orvreg_test
