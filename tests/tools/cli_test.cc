// Every command through the orvreg program: main paths and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvreg_runner.h"

namespace orvreg_test {
namespace {

using Args = std::vector<std::string>;

// One row of the table below. CommandTest runs setup, then args, and compares the exit status
// exactly but only looks for out and err somewhere in the output. Each row starts from a registry
// of its own with class Reg and object PC in place, so no row may count on what another left
// behind.
struct CommandCase {
  // Doubles as the test name, so it must be unique in the table and hold only letters, digits and
  // underscores, or gtest rejects it.
  const char *name;
  std::vector<Args> setup;  // run first, each must succeed
  Args args;
  // In this table 2 stands for a command line that is refused as written, such as a missing option
  // or a name that is too long, and 1 for a well-formed command that the directory, the registry
  // or the file system turned down. SetTypeOutOfByte (type 300) gives 2, while SetBadType (type
  // 212) gives 1.
  int status;
  const char *out;  // must appear in stdout ("" for anything)
  const char *err;  // must appear in stderr ("" for anything)
};

// Must stay above the table, which copies it during static initialization: objects in one file are
// built in the order they are written. Two digits make a byte, so 1024 digits are 512 bytes of
// 0xaa, the longest value a row stores.
const std::string k512(1024, 'a');  // 512 bytes in hex
// 1026 digits are 513 bytes, one past the limit. The digit count stays even so that the rows fail
// on the length with status 1; an odd count would be refused as bad hex with status 2, as
// SetBadHex shows.
const std::string k513(1026, 'a');

// Some expected texts show rules that are easy to miss. Key names are matched without regard to
// case and listed in upper case. Deleting one of two instances takes seq 0 and leaves the other as
// seq 1, not renumbered. A key that exists only through its values goes with the last one, so
// DeleteEveryInstance ends in a missing key and not a missing value. In KeysInByteOrder the
// control byte 1 is printed as \x01 right after the key's own backslash, which gives A\\x01.
const CommandCase kCommandCases[] = {
    // Directory.
    {"ClassTwice", {}, {"class", "create", "Reg"}, 1, "", "ORVDIR_ERR_ALREADY_EXISTS (-606)"},
    {"ClassWithRegistry", {}, {"class", "create", "Other", "--registry"}, 0, "", ""},
    {"ClassWithoutName", {}, {"class", "create"}, 2, "", "NAME"},
    {"ObjectTwice", {}, {"object", "create", "PC", "--class", "Reg"}, 1, "",
     "ORVDIR_ERR_ALREADY_EXISTS (-606)"},
    {"ObjectOfMissingClass", {}, {"object", "create", "Y", "--class", "Nope"}, 1, "",
     "ORVDIR_ERR_NO_SUCH_CLASS (-604)"},
    {"ObjectWithoutClass", {}, {"object", "create", "Y"}, 2, "", "--class"},
    {"ObjectList", {{"object", "create", "B", "--class", "Reg"}}, {"object", "list"}, 0,
     "B\tReg\nPC\tReg\n", ""},
    {"ObjectRemoveMissing", {}, {"object", "remove", "Nope"}, 1, "",
     "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
    {"UnknownCommand", {}, {"frobnicate"}, 2, "", "unknown command \"frobnicate\""},
    {"UnknownSubcommand", {}, {"class", "frob"}, 2, "", "unknown command \"class frob\""},
    {"Version", {}, {"--version"}, 0, "orvreg 0.", ""},
    {"NoCommand", {}, {}, 2, "", ""},

    // Opening the registry.
    {"NoObjectGiven", {}, {"keys"}, 2, "", "--object"},
    {"MissingObject", {}, {"-o", "Nope", "keys"}, 1, "", "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
    {"ObjectWithoutStreams",
     {{"class", "create", "Plain"}, {"object", "create", "O", "--class", "Plain"}},
     {"-o", "O", "keys"}, 1, "", "TKORV_ERR_NO_SUCH_ATTRIBUTE (4104)"},
    {"ObjectWithoutStreamsSaysWhatToRun",
     {{"class", "create", "Plain"}, {"object", "create", "O", "--class", "Plain"}},
     {"-o", "O", "set", "K", "V", "--string", "x"}, 1, "", "orvreg class add-registry Plain"},
    {"ClassAddRegistry",
     {{"class", "create", "Plain"}, {"object", "create", "O", "--class", "Plain"},
      {"class", "add-registry", "Plain"}, {"-o", "O", "set", "K", "V", "--string", "x"}},
     {"-o", "O", "get", "K", "V", "--string"}, 0, "x\n", ""},
    {"ClassCreateRegistryOnAnExistingClass",
     {{"class", "create", "Plain"}, {"object", "create", "O", "--class", "Plain"},
      {"class", "create", "Plain", "--registry"}},
     {"-o", "O", "keys"}, 0, "", ""},
    {"ClassAddRegistryMissing", {}, {"class", "add-registry", "Nope"}, 1, "",
     "TKORV_ERR_NO_SUCH_CLASS"},
    {"ReadOnlyObject",
     {{"-o", "PC", "create-key", "K"}, {"object", "readonly", "PC"}},
     {"-o", "PC", "set", "K", "V", "--string", "x"}, 1, "", "TKORV_ERR_STREAM_REFUSED (4110)"},
    {"WritableAgain",
     {{"object", "readonly", "PC"}, {"object", "readonly", "PC", "--off"}},
     {"-o", "PC", "set", "K", "V", "--string", "x"}, 0, "", ""},
    {"ObjectAfterCommand", {{"-o", "PC", "create-key", "K"}}, {"keys", "-o", "PC"}, 0, "K\n", ""},

    // Single values.
    {"SetAndGet", {{"-o", "PC", "set", "soft\\acme", "Path", "-t", "209", "--string", "abc"}},
     {"-o", "PC", "get", "SOFT\\ACME", "path"}, 0, "type=209 length=3 text=\"abc\"\n", ""},
    {"GetAsHex", {{"-o", "PC", "set", "K", "V", "--string", "abc"}},
     {"-o", "PC", "get", "K", "V", "--hex"}, 0, "type=208 length=3 data=616263\n", ""},
    {"GetAsText", {{"-o", "PC", "set", "K", "V", "--string", "abc"}},
     {"-o", "PC", "get", "K", "V", "--string"}, 0, "abc\n", ""},
    {"SetFromHex", {{"-o", "PC", "set", "K", "V", "--hex", "00FF10"}},
     {"-o", "PC", "get", "K", "V"}, 0, "length=3 data=00ff10", ""},
    {"SetLongest", {{"-o", "PC", "set", "K", "V", "--hex", k512}},
     {"-o", "PC", "get", "K", "V"}, 0, "length=512 data=aaaa", ""},
    {"SetEmpty", {{"-o", "PC", "set", "K", "V", "--string", ""}},
     {"-o", "PC", "get", "K", "V"}, 0, "type=208 length=0 data=\n", ""},
    {"SetTooLong", {}, {"-o", "PC", "set", "K", "V", "--hex", k513}, 1, "",
     "TKORV_ERR_VALUE_TOO_LONG (4097)"},
    {"SetBadType", {}, {"-o", "PC", "set", "K", "V", "-t", "212", "--string", "x"}, 1, "",
     "TKORV_ERR_BAD_VALUE_TYPE (4099)"},
    {"SetTypeOutOfByte", {}, {"-o", "PC", "set", "K", "V", "-t", "300", "--string", "x"}, 2, "",
     "300"},
    {"SetBadHex", {}, {"-o", "PC", "set", "K", "V", "--hex", "abc"}, 2, "", "--hex"},
    {"SetWithoutData", {}, {"-o", "PC", "set", "K", "V"}, 2, "", "exactly one"},
    {"SetTwoSources", {}, {"-o", "PC", "set", "K", "V", "--hex", "00", "--string", "x"}, 2, "",
     "excludes"},
    {"SetMissingFile", {}, {"-o", "PC", "set", "K", "V", "--file", "/nonexistent/file"}, 1, "",
     "cannot open /nonexistent/file"},
    {"SetFromAFolder", {}, {"-o", "PC", "set", "K", "V", "--file", "/"}, 1, "",
     "cannot read /: it is a folder, not a file"},
    {"SetFromADeviceWithoutEnd", {}, {"-o", "PC", "set", "K", "V", "--file", "/dev/zero"}, 1, "",
     "/dev/zero holds more than 512 bytes: TKORV_ERR_VALUE_TOO_LONG (4097)"},
    {"KeyNameTooLong", {}, {"-o", "PC", "set", std::string(128, 'K'), "V", "--string", "x"}, 2,
     "", "the key name is 128 bytes; a key name holds at most 127"},
    {"ValueNameTooLong", {}, {"-o", "PC", "get", "K", std::string(64, 'V')}, 2, "",
     "the value name is 64 bytes; a value name holds at most 63"},
    {"LongestNames", {{"-o", "PC", "set", std::string(127, 'K'), std::string(63, 'V'), "--string", "x"}},
     {"-o", "PC", "get", std::string(127, 'K'), std::string(63, 'V'), "--string"}, 0, "x\n", ""},
    {"GetMissingKey", {}, {"-o", "PC", "get", "K", "V"}, 1, "", "TKORV_ERR_KEY_NOT_FOUND (4101)"},
    {"GetMissingValue", {{"-o", "PC", "create-key", "K"}}, {"-o", "PC", "get", "K", "V"}, 1, "",
     "TKORV_ERR_VALUE_NOT_FOUND (4102)"},
    {"GetFirstOfSeveral", {{"-o", "PC", "multi-set", "K", "V", "one", "two"}},
     {"-o", "PC", "get", "K", "V", "--string"}, 0, "one\n", ""},
    {"GetSeveralInMultiMode", {{"-o", "PC", "multi-set", "K", "V", "one", "two"}},
     {"-o", "PC", "get", "--multi", "K", "V"}, 1, "", "TKORV_ERR_MULTIPLE_INSTANCES (4100)"},

    // Keys.
    {"CreateKeyTwice", {{"-o", "PC", "create-key", "a\\b"}}, {"-o", "PC", "create-key", "A\\B"},
     1, "", "TKORV_ERR_KEY_EXISTS (4096)"},
    {"DeleteMissingKey", {}, {"-o", "PC", "delete-key", "K"}, 1, "",
     "TKORV_ERR_KEY_NOT_FOUND (4101)"},
    {"DeleteMissingValue", {{"-o", "PC", "create-key", "K"}},
     {"-o", "PC", "delete-value", "K", "V"}, 1, "", "TKORV_ERR_VALUE_NOT_FOUND (4102)"},
    {"DeleteValueOfMissingKey", {}, {"-o", "PC", "delete-value", "K", "V"}, 1, "",
     "TKORV_ERR_KEY_NOT_FOUND (4101)"},
    {"KeysInByteOrder",
     {{"-o", "PC", "create-key", "b"}, {"-o", "PC", "set", "A", "V", "--string", "x"},
      {"-o", "PC", "create-key", "a\\\x01"}},
     {"-o", "PC", "keys"}, 0, "A\nA\\\\x01\nB\n", ""},
    {"KeysQuoted", {{"-o", "PC", "create-key", "a \"b\""}}, {"-o", "PC", "keys", "--quoted"}, 0,
     "\"A \\\"B\\\"\"\n", ""},
    {"KeysOfEmptyRegistry", {}, {"-o", "PC", "keys"}, 0, "", ""},
    {"Values",
     {{"-o", "PC", "create-key", "K"}, {"-o", "PC", "set", "K", "X", "--hex", "01"},
      {"-o", "PC", "set", "K", "Y", "-t", "211", "--hex", ""}},
     {"-o", "PC", "values", "K"}, 0,
     "\"X\" type=208 seq=0 data=01\n\"Y\" type=211 seq=0 data=\n", ""},

    // Several instances.
    {"MultiSetAndGet", {{"-o", "PC", "multi-set", "K", "L", "-t", "210", "a", "", "ccc"}},
     {"-o", "PC", "multi-get", "K", "L"}, 0,
     "count=3 type=210\nseq=0 length=1 data=61\nseq=1 length=0 data=\nseq=2 length=3 data=636363\n",
     ""},
    {"MultiSetHex", {{"-o", "PC", "multi-set", "K", "L", "--hex", "00", "ff"}},
     {"-o", "PC", "multi-get", "K", "L"}, 0, "seq=1 length=1 data=ff\n", ""},
    {"MultiSetNothingDeletes",
     {{"-o", "PC", "multi-set", "K", "L", "a", "b"}, {"-o", "PC", "multi-set", "K", "L"}},
     {"-o", "PC", "multi-get", "K", "L"}, 0, "count=0\n", ""},
    {"MultiSetBadType", {}, {"-o", "PC", "multi-set", "K", "L", "-t", "207", "a"}, 1, "",
     "TKORV_ERR_BAD_VALUE_TYPE (4099)"},
    {"MultiSetTooLong", {}, {"-o", "PC", "multi-set", "K", "L", "--hex", "00", k513}, 1, "",
     "TKORV_ERR_VALUE_TOO_LONG (4097)"},
    {"MultiGetMissing", {}, {"-o", "PC", "multi-get", "K", "L"}, 0, "count=0\n", ""},
    {"DeleteOneInstance",
     {{"-o", "PC", "multi-set", "K", "L", "a", "b"}, {"-o", "PC", "delete-value", "K", "L"}},
     {"-o", "PC", "multi-get", "K", "L"}, 0, "count=1 type=208\nseq=1 length=1 data=62\n", ""},
    {"DeleteEveryInstance",
     {{"-o", "PC", "multi-set", "K", "L", "a", "b"},
      {"-o", "PC", "delete-value", "--multi", "K", "L"}},
     {"-o", "PC", "get", "K", "L"}, 1, "", "TKORV_ERR_KEY_NOT_FOUND (4101)"},
    {"SetReplacesEveryInstanceInMultiMode",
     {{"-o", "PC", "multi-set", "K", "L", "a", "b"},
      {"-o", "PC", "set", "--multi", "K", "L", "--string", "c"}},
     {"-o", "PC", "multi-get", "K", "L"}, 0, "count=1 type=208\nseq=0 length=1 data=63\n", ""},

    // Zero.
    {"ZeroEmptiesTheRegistry",
     {{"-o", "PC", "create-key", "K"}, {"-o", "PC", "zero"}},
     {"-o", "PC", "create-key", "K"}, 0, "", ""},
    {"ZeroNeverOpened", {{"object", "create", "New", "--class", "Reg"}}, {"-o", "New", "zero"},
     0, "", ""},
    {"ZeroMissingObject", {}, {"-o", "Nope", "zero"}, 1, "", "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},

    // Streams.
    {"DumpShowsSlotsAndPages",
     {{"-o", "PC", "create-key", "K"}, {"-o", "PC", "set", "K", "V", "--hex", "0102"}},
     {"-o", "PC", "dump"}, 0,
     "slot 1: key \"K\" value \"V\" type=208 seq=0 data=0102\n", ""},
    {"DumpIndexOnly", {{"-o", "PC", "create-key", "K"}}, {"-o", "PC", "dump", "--index"}, 0,
     "page 0: leaf previous -1 next -1 count 1", ""},
    {"DumpIndexHeaderWords", {{"-o", "PC", "create-key", "K"}}, {"-o", "PC", "dump", "--index"},
     0, "root page 0, first leaf 0, closed, Data identity ", ""},
    {"DumpDataAndIndexExclude", {}, {"-o", "PC", "dump", "--data", "--index"}, 2, "", "excludes"},
    {"RebuildIndexMissingObject", {}, {"-o", "Nope", "rebuild-index"}, 1, "",
     "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
    {"CheckMissingObject", {}, {"-o", "Nope", "check"}, 1, "", "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
    {"CheckNeverOpened", {{"object", "create", "New", "--class", "Reg"}}, {"-o", "New", "check"},
     0, "sound", ""},
};

// gtest finds this through the argument's type, so it has to stay in the namespace of CommandCase.
// Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, Runs) {
  const CommandCase &c = GetParam();
  OrvregRunner runner(std::string("command_") + c.name);
  runner.MakeRegistry();
  // Steps run in the listed order and build on each other: ClassAddRegistry needs class Plain,
  // then object O of that class, then the registry added to the class, before its set can work.
  for (const Args &step : c.setup) runner.Ok(step);
  const RunResult result = runner.Run(c.args);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  // This holds for rows that leave err blank as well. NoCommand names no text, yet it must print
  // something to stderr, and a successful row fails if it prints even a warning there.
  if (c.status == 0) {
    EXPECT_EQ(result.err, "") << "a command that succeeds is silent on stderr";
  } else {
    EXPECT_NE(result.err, "") << "a failure must say why";
  }
}

INSTANTIATE_TEST_SUITE_P(Orvreg, CommandTest, testing::ValuesIn(kCommandCases),
                         [](const testing::TestParamInfo<CommandCase> &info) {
                           return std::string(info.param.name);
                         });

// No registry is made and no -o is given, so help must be answered before a command looks for its
// tree or misses its arguments. Plain keys without an object ends with status 2 in the table
// above; with --help it must end with 0.
TEST(OrvregHelp, EveryCommandHasHelp) {
  OrvregRunner runner("help");
  // The list is kept by hand, so a new command is covered only once it is added here. The empty
  // entry stands for the bare program.
  const std::vector<Args> commands = {
      {}, {"init"}, {"class"}, {"class", "create"}, {"class", "add-registry"}, {"object"}, {"object", "create"},
      {"object", "list"}, {"object", "remove"}, {"object", "readonly"}, {"keys"}, {"values"},
      {"get"}, {"set"}, {"create-key"}, {"delete-key"}, {"delete-value"}, {"multi-get"},
      {"multi-set"}, {"zero"}, {"export"}, {"import"}, {"check"}, {"rebuild-index"}, {"dump"}};
  for (Args args : commands) {
    args.push_back("--help");
    const RunResult result = runner.Run(args);
    EXPECT_EQ(result.status, 0) << args.front();
    EXPECT_NE(result.out.find("Usage:"), std::string::npos) << result.out;
  }
}

// Three outcomes are checked: the tree named in the environment is used, ./orvtree is tried when
// none is named there, and a path that does not exist is an error.
TEST(OrvregTree, ComesFromTheEnvironmentThenTheDefault) {
  OrvregRunner runner("tree_choice");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "create-key", "K"});
  RunResult result = runner.RunWithEnvTree(runner.tree(), {"-o", "PC", "keys"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "K\n");
  result = runner.RunWithEnvTree("", {"-o", "PC", "keys"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no directory tree at ./orvtree"), std::string::npos) << result.err;
  // A tree that is not there is not made on the way.
  result = runner.RunWithEnvTree(runner.tree() + "-typo", {"-o", "PC", "keys"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no directory tree at " + runner.tree() + "-typo"), std::string::npos)
      << result.err;
  EXPECT_FALSE(std::filesystem::exists(runner.tree() + "-typo"));
}

// Starts without MakeRegistry because init itself has to make the tree. Ok requires success, so
// the second init also proves that an existing tree is accepted and not reported as an error.
TEST(OrvregInit, CreatesATreeOnceAndAcceptsItAgain) {
  OrvregRunner runner("init");
  EXPECT_EQ(runner.Ok({"init"}), "tree " + runner.tree() + " is ready\n");
  EXPECT_TRUE(std::filesystem::is_directory(runner.tree()));
  runner.Ok({"init"});
}

// Deleting a must take A, A\B and A\B\C and spare A B and AB, which share only the leading letter.
// In byte order space (0x20) and B (0x42) come before the backslash (0x5c), so the spared names
// sort between A and A\B: the subtree is not one unbroken run, and matching on the bare prefix A
// would take too much.
TEST(OrvregDeleteKey, RemovesTheSubtreeAndNothingElse) {
  OrvregRunner runner("delete_key");
  runner.MakeRegistry();
  for (const char *key : {"A", "A\\B", "A\\B\\C", "AB", "A B"}) runner.Ok({"-o", "PC", "create-key", key});
  // A value inside the subtree has to go too. A key is listed as long as it has a value, so a
  // leftover record would bring A\B back in the final keys.
  runner.Ok({"-o", "PC", "set", "A\\B", "V", "--string", "x"});
  runner.Ok({"-o", "PC", "delete-key", "a"});
  EXPECT_EQ(runner.Ok({"-o", "PC", "keys"}), "A B\nAB\n");
}

TEST(OrvregObject, RemoveTakesTheObjectAway) {
  OrvregRunner runner("object_remove");
  runner.MakeRegistry();
  runner.Ok({"object", "remove", "PC"});
  EXPECT_EQ(runner.Ok({"object", "list"}), "");
}

TEST(OrvregSet, ReadsDataFromAFile) {
  OrvregRunner runner("set_file");
  runner.MakeRegistry();
  std::string bytes;
  // The cast keeps the low eight bits, so the values 0 to 255 come round twice; i = 300 gives 44.
  // Zero bytes and line ends in the data would expose a path that treats it as text.
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>(i));
  const std::string path = runner.WriteFile("value.bin", bytes);
  runner.Ok({"-o", "PC", "set", "K", "V", "--file", path});
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "K", "V", "--raw"}), bytes);
  const std::string too_long = runner.WriteFile("long.bin", std::string(70000, 'x'));
  const RunResult result = runner.Run({"-o", "PC", "set", "K", "V", "--file", too_long});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("TKORV_ERR_VALUE_TOO_LONG (4097)"), std::string::npos) << result.err;
  // The refused write left the old value alone.
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "K", "V", "--raw"}), bytes);
}

// A stream the file system will not open for writing is named, apart from a
// read-only object or another holder.
TEST(OrvregOpen, NamesAStreamThatCannotBeWritten) {
  OrvregRunner runner("unwritable_stream");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "create-key", "K"});
  std::filesystem::remove(runner.DataStreamFile());
  // A folder in the file's place cannot be opened for writing even by root, whereas clearing
  // permission bits would not stop root and the test would then depend on who runs it.
  std::filesystem::create_directory(runner.DataStreamFile());
  const RunResult result = runner.Run({"-o", "PC", "create-key", "L"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("the stream \"ORV:Registry Data\" cannot be opened for writing"),
            std::string::npos)
      << result.err;
}

// A registry that cannot be opened (here a read-only object) is looked up
// by the exports over a copy of its records: every answer, found or not, is
// the one the open registry gives, and its own Index stream is never read.
TEST(OrvregReadOnly, LooksValuesUpAsTheOpenRegistryDoes) {
  OrvregRunner runner("read_only_lookup");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "set", "K", "V", "--string", "one"});
  runner.Ok({"-o", "PC", "multi-set", "K", "M", "--type", "209", "a", "bb", "ccc"});
  runner.Ok({"-o", "PC", "set", "K\\SUB", "E", "--hex", ""});
  // The list mixes hits and misses: a name in other letter case, several instances, an absent
  // value, an absent key and a value with no data. The plain get of M answers with the first
  // instance while --multi ends with an error, so both outcomes have to be matched.
  const std::vector<std::vector<std::string>> commands = {
      {"get", "k", "v"},          {"get", "K", "M"},          {"get", "K", "M", "--multi"},
      {"get", "K", "NONE"},       {"get", "NONE", "V"},       {"get", "K\\SUB", "E", "--hex"},
      {"multi-get", "K", "M"},    {"multi-get", "K", "V"},    {"multi-get", "K", "NONE"},
      {"multi-get", "NONE", "M"},
  };
  // open[i] holds the answer to commands[i]. It has to be filled before the object turns
  // read-only, since that is the answer the second pass is measured against.
  std::vector<RunResult> open;
  for (const auto &command : commands) {
    std::vector<std::string> args = {"-o", "PC"};
    args.insert(args.end(), command.begin(), command.end());
    open.push_back(runner.Run(args));
  }
  runner.Ok({"object", "readonly", "PC"});
  // An index that would answer otherwise: the copy builds its own.
  std::filesystem::resize_file(runner.IndexStreamFile(), 0);
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = {"-o", "PC"};
    args.insert(args.end(), commands[i].begin(), commands[i].end());
    // Reads up to args[4], so a command in the list needs at least three words after -o PC.
    SCOPED_TRACE(args[2] + " " + args[3] + " " + args[4]);
    const RunResult read_only = runner.Run(args);
    // stderr is left out of the comparison because the read-only run adds its notice there; that
    // notice is required below, on failed lookups too.
    EXPECT_EQ(read_only.status, open[i].status) << read_only.err;
    EXPECT_EQ(read_only.out, open[i].out);
    EXPECT_NE(read_only.err.find("read straight from its streams"), std::string::npos)
        << read_only.err;
  }
  // The file was cut to zero bytes above, so any repair or write-back of the index would show as a
  // size other than 0.
  EXPECT_EQ(std::filesystem::file_size(runner.IndexStreamFile()), 0u) << "nothing was written";
}

// The export text is the measure: it is taken before and after the rebuild and must not change by
// a byte, so a lost, doubled or revived record would show.
TEST(OrvregRebuildIndex, GivesBackEveryRecord) {
  OrvregRunner runner("rebuild_index");
  runner.MakeRegistry();
  for (int i = 0; i < 40; ++i) {
    runner.Ok({"-o", "PC", "set", "K" + std::to_string(i % 7), "V" + std::to_string(i), "--string",
               std::to_string(i)});
  }
  // K3 holds the six values with i = 3, 10, 17, 24, 31 and 38, so 34 of the 40 remain. The rebuild
  // must leave out records that are gone as well as keep the rest.
  runner.Ok({"-o", "PC", "delete-key", "K3"});
  const std::string before = runner.Ok({"-o", "PC", "export"});
  runner.Ok({"-o", "PC", "rebuild-index"});
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), before);
  EXPECT_NE(runner.Ok({"-o", "PC", "check"}).find("sound"), std::string::npos);
}

}  // namespace
}  // namespace orvreg_test
