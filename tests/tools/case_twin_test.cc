// Keys another writer stored under names that are not upper case, beside the
// upper-case key the registry reads by that name: export writes the twins as
// one section, and the file imports and exports again unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvreg_runner.h"
#include "storage/format.h"
#include "table/registry_record.h"

namespace orvreg_test {
namespace {

using Args = std::vector<std::string>;
namespace format = orv::format;

// Renames the key of Data stream slots in place, as a writer that does not
// upper-case names would have stored them, and builds the index again over
// the stored names. Each new name has the length of the old one.
void StoreKeyNames(const OrvregRunner &runner, const std::map<int, std::string> &names) {
  std::string data = OrvregRunner::ReadFile(runner.DataStreamFile());
  for (const auto &[slot, name] : names) {
    const int64_t at = format::SlotOffset(slot, orv::RegistryRecordLayout::kDataSlotSize) +
                       format::kSlotPayloadOffset + orv::RegistryRecordLayout::kKeyNameOffset;
    ASSERT_EQ(data.compare(static_cast<size_t>(at) + name.size(), 1, std::string(1, '\0')), 0)
        << "slot " << slot << ": the old key name is not " << name.size() << " bytes";
    data.replace(static_cast<size_t>(at), name.size(), name);
  }
  std::ofstream(runner.DataStreamFile(), std::ios::binary | std::ios::trunc) << data;
  runner.Ok({"-o", "PC", "rebuild-index"});
}

struct TwinCase {
  const char *name;
  std::vector<Args> writes;            // on a new registry: one slot each, in order
  std::map<int, std::string> stored;   // slot -> the key name another writer stored
  std::string exported;                // the export, twins in one section
  std::vector<std::string> left_out;   // what the export says it left out
  std::vector<std::pair<Args, std::string>> reads;  // after the import
};

const TwinCase kTwinCases[] = {
    {"ValuesOfBothTwins",
     {{"set", "SOFTWARE", "A", "--string", "a"}, {"set", "XOFTWARE", "B", "--string", "b"},
      {"set", "SOFTWARE", "C", "--string", "c"}},
     {{1, "Software"}},
     "orvreg export 1\n\n[\"SOFTWARE\"]\n\"A\" type=208 seq=0 data=61\n"
     "\"B\" type=208 seq=0 data=62\n\"C\" type=208 seq=0 data=63\n",
     {},
     {{{"get", "software", "b", "--string"}, "b\n"}, {{"keys"}, "SOFTWARE\n"}}},
    {"AValueBothTwinsHoldIsTheOneTheRegistryReads",
     {{"set", "XOFTWARE", "PATH", "--string", "hidden"},
      {"set", "SOFTWARE", "PATH", "--string", "read"},
      {"multi-set", "XOFTWARE", "LIST", "l0", "l1"},
      {"set", "SOFTWARE", "OWN", "--string", "o"}},
     {{0, "Software"}, {2, "Software"}, {3, "Software"}},
     "orvreg export 1\n\n[\"SOFTWARE\"]\n\"PATH\" type=208 seq=0 data=72656164\n"
     "\"LIST\" type=208 seq=0 data=6c30\n\"LIST\" type=208 seq=1 data=6c31\n"
     "\"OWN\" type=208 seq=0 data=6f\n",
     {"slot 0: value \"PATH\" seq 0 of key \"Software\" left out: the section of \"SOFTWARE\" "
      "takes that value from key \"SOFTWARE\""},
     {{{"get", "SOFTWARE", "PATH", "--string"}, "read\n"},
      {{"multi-get", "SOFTWARE", "LIST"}, "count=2 type=208\nseq=0 length=2 data=6c30\n"
                                          "seq=1 length=2 data=6c31\n"}}},
    {"KeyRecordsOfBothTwins",
     {{"create-key", "XEY"}, {"create-key", "KEY"}, {"set", "XEY", "V", "--string", "v"}},
     {{0, "Key"}, {2, "Key"}},
     "orvreg export 1\n\n[\"KEY\"]\nkey\n\"V\" type=208 seq=0 data=76\n",
     {"slot 1: the key record of key \"KEY\" left out: the section of \"KEY\" has one already"},
     {{{"values", "key"}, "\"V\" type=208 seq=0 data=76\n"}}},
    {"AValueWithoutANameTakesTheKeyRecordsPlace",
     {{"create-key", "SOFTWARE"}, {"set", "XOFTWARE", "", "--string", "nameless"}},
     {{1, "Software"}},
     "orvreg export 1\n\n[\"SOFTWARE\"]\n\"\" type=208 seq=0 data=6e616d656c657373\n",
     {"slot 0: the key record of key \"SOFTWARE\" left out: the section of \"SOFTWARE\" keeps a "
      "value without a name, which takes a key record's place"},
     {{{"get", "SOFTWARE", "", "--string"}, "nameless\n"}}},
    // Neither twin is stored upper-cased: the first in byte order leads.
    {"NoTwinStoredUpperCase",
     {{"set", "XBC", "V", "--string", "1"}, {"set", "YBC", "V", "--string", "2"},
      {"set", "YBC", "W", "--string", "3"}},
     {{0, "Abc"}, {1, "abc"}, {2, "abc"}},
     "orvreg export 1\n\n[\"ABC\"]\n\"V\" type=208 seq=0 data=31\n\"W\" type=208 seq=0 data=33\n",
     {"slot 1: value \"V\" seq 0 of key \"abc\" left out: the section of \"ABC\" takes that value "
      "from key \"Abc\""},
     {{{"get", "abc", "v", "--string"}, "1\n"}, {{"get", "abc", "w", "--string"}, "3\n"}}},
};

void PrintTo(const TwinCase &row, std::ostream *out) { *out << row.name; }

class CaseTwinTest : public ::testing::TestWithParam<TwinCase> {};

TEST_P(CaseTwinTest, ExportJoinsTheTwinsAndTheFileImportsBack) {
  const TwinCase &row = GetParam();
  OrvregRunner runner(std::string("case_twin_") + row.name);
  runner.MakeRegistry();
  for (Args args : row.writes) {
    args.insert(args.begin(), {"-o", "PC"});
    runner.Ok(args);
  }
  ASSERT_NO_FATAL_FAILURE(StoreKeyNames(runner, row.stored));

  const std::string file = (runner.folder() / "twins.txt").string();
  const RunResult exported = runner.Run({"-o", "PC", "export", file});
  EXPECT_EQ(OrvregRunner::ReadFile(file), row.exported);
  EXPECT_EQ(exported.status, row.left_out.empty() ? 0 : 1) << exported.err;
  for (const std::string &line : row.left_out) {
    EXPECT_NE(exported.err.find("\n  " + line + "\n"), std::string::npos) << exported.err;
  }
  for (const auto &[slot, name] : row.stored) {
    EXPECT_NE(exported.err.find("note: key \"" + name + "\" is written in the section of"),
              std::string::npos)
        << exported.err;
  }

  runner.Ok({"-o", "PC", "zero"});
  const RunResult imported = runner.Run({"-o", "PC", "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const RunResult again = runner.Run({"-o", "PC", "export"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, row.exported) << "a second round trip changed the text";
  EXPECT_NE(runner.Ok({"-o", "PC", "check"}).find(": sound"), std::string::npos);
  for (const auto &[read, out] : row.reads) {
    Args args = read;
    args.insert(args.begin(), {"-o", "PC"});
    EXPECT_EQ(runner.Ok(args), out) << read.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Export, CaseTwinTest, ::testing::ValuesIn(kTwinCases),
                         [](const ::testing::TestParamInfo<TwinCase> &info) {
                           return std::string(info.param.name);
                         });

// The import is as strict as it was: two sections that name one key are
// still refused when a file brings them, whoever wrote it.
TEST(CaseTwinImport, AFileWithTwoSectionsOfOneKeyIsStillRefused) {
  OrvregRunner runner("case_twin_refused");
  runner.MakeRegistry();
  const std::string file = runner.WriteFile(
      "two.txt", "orvreg export 1\n[\"SOFTWARE\"]\n\"A\" type=208 seq=0 data=61\n"
                 "[\"Software\"]\n\"B\" type=208 seq=0 data=62\n");
  const RunResult refused = runner.Run({"-o", "PC", "import", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(file + ":4: key \"SOFTWARE\" has a second section"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), "orvreg export 1\n");
}

}  // namespace
}  // namespace orvreg_test
