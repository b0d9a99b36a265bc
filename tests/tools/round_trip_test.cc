// export, zero, import, export again: the same text, for every kind of record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvreg_runner.h"

namespace orvreg_test {
namespace {

using Args = std::vector<std::string>;

// A registry with every kind of record the exports can make, built the way a
// user would: key records, names with quotes, backslashes, control bytes and
// bytes above 127, the empty key name, empty and 512-byte values, lists with
// gaps and with two instances of sequence 0, and records of one key that are
// not in the order their values were written.
void BuildEveryKind(const OrvregRunner &r) {
  const std::string hex512(1024, 'e');
  const std::vector<Args> steps = {
      {"create-key", "Empty Key"},
      {"create-key", "a \"quoted\" key\\with\\levels"},
      {"set", "a \"quoted\" key\\with\\levels", "val\\\"ue", "--hex", "00"},
      {"set", "caf\xe9\x01\x7f\x80\xff", "na\xefve", "-t", "211", "--hex", ""},
      {"create-key", ""},
      {"set", "Sizes", "empty", "--hex", ""},
      {"set", "Sizes", "longest", "-t", "210", "--hex", hex512},
      {"set", "Sizes", "", "--string", "value without a name"},
      // Sequences 1 and 2: the first of three goes again.
      {"multi-set", "Lists", "gap", "a", "b", "c"},
      {"delete-value", "Lists", "gap"},
      // Takes the slot just freed, below the rest of "gap".
      {"set", "Lists", "later", "--string", "q"},
      // Two freed slots, the higher one on top: the list lands in them
      // backwards, and replacing its lowest instance gives two of sequence 0.
      {"create-key", "T1"},
      {"create-key", "T2"},
      {"delete-key", "T1"},
      {"delete-key", "T2"},
      {"multi-set", "Lists", "dup", "x", "y"},
      {"set", "Lists", "dup", "-t", "209", "--string", "z"},
      {"multi-set", "Lists", "plain", "-t", "211", "--hex", "01", "02", "03", "04"},
      // Only sequence 3 is left of a list of four.
      {"multi-set", "Lists", "last", "--hex", "10", "11", "12", "13"},
      {"delete-value", "Lists", "last"},
      {"delete-value", "Lists", "last"},
      {"delete-value", "Lists", "last"},
  };
  for (Args step : steps) {
    step.insert(step.begin(), {"-o", "PC"});
    r.Ok(step);
  }
}

TEST(RoundTrip, EveryKindOfRecordComesBackUnchanged) {
  OrvregRunner runner("round_trip_every_kind");
  runner.MakeRegistry();
  BuildEveryKind(runner);
  const std::string first = runner.Ok({"-o", "PC", "export"});
  // The export shows what was built: spot checks of the hard cases.
  for (const char *line : {"[\"\"]\nkey\n", "[\"EMPTY KEY\"]\nkey\n",
                           "[\"A \\\"QUOTED\\\" KEY\\\\WITH\\\\LEVELS\"]\nkey\n\"VAL\\\\\\\"UE\"",
                           "[\"CAF\\xc9\\x01\\x7f\\x80\\x9f\"]\n\"NA\\xcfVE\" type=211 seq=0 data=\n",
                           "\"LONGEST\" type=210 seq=0 data=eeee",
                           "\"LATER\" type=208 seq=0 data=71\n\"GAP\" type=208 seq=1 data=62\n"
                           "\"GAP\" type=208 seq=2 data=63\n",
                           "\"DUP\" type=209 seq=0 data=7a\n\"DUP\" type=208 seq=0 data=78\n",
                           "\"LAST\" type=208 seq=3 data=13\n"}) {
    EXPECT_NE(first.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << first;
  }

  const std::string file = runner.WriteFile("every_kind.txt", first);
  runner.Ok({"-o", "PC", "zero"});
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), "orvreg export 1\n");
  EXPECT_NE(runner.Ok({"-o", "PC", "import", file}).find("imported"), std::string::npos);
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), first);
  EXPECT_NE(runner.Ok({"-o", "PC", "check"}).find(": sound"), std::string::npos);
  // What the exports return agrees too, not only the text.
  EXPECT_EQ(runner.Ok({"-o", "PC", "multi-get", "Lists", "dup"}),
            "count=2 type=208\nseq=0 length=1 data=78\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "Lists", "dup", "--string"}), "z\n");
}

TEST(RoundTrip, ImportIntoARegistryWhoseRecordsWereAllDeleted) {
  // Freed slots would take the imported records out of order; the import
  // zeroes a registry that holds no record first.
  OrvregRunner runner("round_trip_after_delete");
  runner.MakeRegistry();
  BuildEveryKind(runner);
  const std::string first = runner.Ok({"-o", "PC", "export"});
  const std::string file = runner.WriteFile("export.txt", first);
  for (const char *key : {"", "Empty Key", "a \"quoted\" key", "caf\xe9\x01\x7f\x80\xff", "Sizes",
                          "Lists"}) {
    runner.Ok({"-o", "PC", "delete-key", key});
  }
  ASSERT_EQ(runner.Ok({"-o", "PC", "export"}), "orvreg export 1\n");
  runner.Ok({"-o", "PC", "import", file});
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), first);
}

// The export shows each record where its slot puts it, the key record too,
// and the import puts it back there: the Data stream reads the same slot by
// slot.
TEST(RoundTrip, EveryRecordKeepsItsPlaceAmongItsKeysRecords) {
  OrvregRunner runner("round_trip_places");
  runner.MakeRegistry();
  for (const Args &step : std::vector<Args>{{"create-key", "T1"},
                                            {"create-key", "K"},
                                            {"delete-key", "T1"},
                                            {"set", "K", "V", "--string", "below the key record"},
                                            {"set", "K", "W", "--string", "above it"}}) {
    Args args = {"-o", "PC"};
    args.insert(args.end(), step.begin(), step.end());
    runner.Ok(args);
  }
  const std::string text = runner.Ok({"-o", "PC", "export"});
  EXPECT_NE(text.find("[\"K\"]\n\"V\" type=208 seq=0 data="), std::string::npos) << text;
  const std::string slots = runner.Ok({"-o", "PC", "dump", "--data"});
  const std::string file = runner.WriteFile("places.txt", text);
  runner.Ok({"-o", "PC", "zero"});
  runner.Ok({"-o", "PC", "import", file});
  EXPECT_EQ(runner.Ok({"-o", "PC", "dump", "--data"}), slots);
}

// Records another writer left with names the exports would never store
// (lower case): export shows them as stored, and import stores them as the
// registry stores every name, upper-cased, instead of leaving sections empty.
TEST(RoundTrip, NamesThatAreNotUpperCaseComeBackUpperCased) {
  OrvregRunner runner("round_trip_lower_case");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "set", "ABC", "VAL", "--string", "kept"});
  runner.Ok({"-o", "PC", "set", "OTHER", "V", "--string", "kept too"});
  std::string data = OrvregRunner::ReadFile(runner.DataStreamFile());
  // Slot 0's key name starts at 1024 + 2 (state) + 6; its value name at + 134.
  data.replace(1024 + 2 + 6, 3, "abc");
  data.replace(1024 + 2 + 134, 3, "val");
  std::ofstream(runner.DataStreamFile(), std::ios::binary | std::ios::trunc) << data;
  runner.Ok({"-o", "PC", "rebuild-index"});

  const std::string text = runner.Ok({"-o", "PC", "export"});
  EXPECT_NE(text.find("[\"abc\"]\n\"val\" type=208 seq=0 data=6b657074\n"), std::string::npos)
      << text;
  const std::string file = runner.WriteFile("lower.txt", text);
  runner.Ok({"-o", "PC", "zero"});
  const RunResult imported = runner.Run({"-o", "PC", "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.err.find("upper-cased"), std::string::npos) << imported.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "abc", "val", "--string"}), "kept\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "other", "v", "--string"}), "kept too\n");

  // What upper-casing would merge is refused, naming the line, before the
  // registry is touched.
  const std::string clash = runner.WriteFile(
      "clash.txt", "orvreg export 1\n[\"abc\"]\nkey\n[\"ABC\"]\nkey\n");
  runner.Ok({"-o", "PC", "zero"});
  const RunResult refused = runner.Run({"-o", "PC", "import", clash});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(clash + ":4: "), std::string::npos) << refused.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), "orvreg export 1\n");
}

// The import places records with stand-in keys; a file whose own key names
// look like them (the longest a key can be among them) still imports exactly.
TEST(RoundTrip, KeysThatLookLikeTheImportsStandInsImportExactly) {
  OrvregRunner runner("round_trip_stand_ins");
  runner.MakeRegistry();
  std::string text = "orvreg export 1\n";
  const std::vector<std::string> names = {
      "ORVREG IMPORT STAND-IN " + std::string(104, '#'), "ORVREG IMPORT STAND-IN 0",
      "ORVREG STAND-IN 0", "ORVREG STAND-IN 1", "ORVREG STAND-IN 2"};
  for (const std::string &name : names) {
    ASSERT_LE(name.size(), 127u);
    // A value below the key record: written only with stand-ins' help.
    text += "\n[\"" + name + "\"]\n\"V\" type=208 seq=0 data=01\nkey\n\"W\" type=208 seq=0 data=02\n";
  }
  const std::string file = runner.WriteFile("stand_ins.txt", text);
  const RunResult imported = runner.Run({"-o", "PC", "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), text);
}

TEST(Import, DashReadsStandardInput) {
  OrvregRunner runner("import_stdin");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "multi-set", "K", "L", "a", "b"});
  const std::string text = runner.Ok({"-o", "PC", "export", "-"});
  const std::string file = runner.WriteFile("piped.txt", text);
  runner.Ok({"-o", "PC", "zero"});
  const RunResult imported = runner.RunWithStdin(file, {"-o", "PC", "import", "-"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), text);
  const std::string bad = runner.WriteFile("bad.txt", "orvreg export 1\n[\"X\"]\nnonsense\n");
  runner.Ok({"-o", "PC", "zero"});
  const RunResult refused = runner.RunWithStdin(bad, {"-o", "PC", "import", "-"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("(standard input):3: "), std::string::npos) << refused.err;
}

// A read-only registry, or one another program holds, is read straight from
// its streams by every command that only reads, which says so on stderr.
TEST(ReadCommands, ReadAReadOnlyRegistryFromItsStreams) {
  OrvregRunner runner("read_only_reads");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "create-key", "K"});
  runner.Ok({"-o", "PC", "set", "K", "V", "--string", "text"});
  runner.Ok({"-o", "PC", "multi-set", "K", "L", "a", "b"});
  const std::vector<Args> reads = {{"keys"},           {"values", "K"},
                                   {"get", "K", "V"},  {"get", "k", "v", "--hex"},
                                   {"multi-get", "K", "L"}, {"export"}};
  std::vector<std::string> outputs;
  for (Args args : reads) {
    args.insert(args.begin(), {"-o", "PC"});
    outputs.push_back(runner.Ok(args));
  }
  runner.Ok({"object", "readonly", "PC"});
  for (size_t i = 0; i < reads.size(); ++i) {
    Args args = reads[i];
    SCOPED_TRACE(args.front());
    args.insert(args.begin(), {"-o", "PC"});
    const RunResult result = runner.Run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, outputs[i]);
    EXPECT_NE(result.err.find("read-only"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("read straight from its streams"), std::string::npos) << result.err;
  }
  const RunResult missing = runner.Run({"-o", "PC", "get", "K", "NONE"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("TKORV_ERR_VALUE_NOT_FOUND"), std::string::npos) << missing.err;
}

// Random files in the form export writes, each record placed at random among
// its key's records; importing one into an empty registry and exporting again
// must give the file back byte for byte.
std::string RandomExport(std::mt19937 &random, int keys) {
  const std::string alphabet = "ABCZ019 \"\\\x01\x80\xc9\xdf";
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto name = [&](int longest) {
    std::string text;
    for (int n = pick(1, longest); n > 0; --n) text.push_back(alphabet[pick(0, alphabet.size() - 1)]);
    return text;
  };
  auto hex = [&](int length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 2 * length; ++i) text.push_back(digits[pick(0, 15)]);
    return text;
  };
  auto quote = [](const std::string &raw) {
    std::string out = "\"";
    for (char c : raw) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte >= 0x7f) {
        char escape[5];
        snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += escape;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };

  std::set<std::string> key_names;
  while (static_cast<int>(key_names.size()) < keys) key_names.insert(name(12));
  std::string text = "orvreg export 1\n";
  for (const std::string &key : key_names) {
    std::vector<std::string> lines;
    std::set<std::string> value_names;
    for (int v = pick(1, 4); v > 0; --v) value_names.insert(name(6));
    for (const std::string &value : value_names) {
      const int type = pick(208, 211);
      const int shape = pick(0, 3);
      std::vector<std::string> instances;
      auto line = [&](int instance_type, int sequence) {
        const int length = pick(0, 3) == 0 ? 512 * pick(0, 1) : pick(0, 20);
        return quote(value) + " type=" + std::to_string(instance_type) +
               " seq=" + std::to_string(sequence) + " data=" + hex(length);
      };
      if (shape == 0) {
        instances.push_back(line(type, 0));
      } else {
        // A list whose sequences are a random subset of 0..7, in random order.
        std::vector<int> sequences;
        for (int s = 0; s < 8; ++s) {
          if (pick(0, 1) == 1) sequences.push_back(s);
        }
        if (sequences.empty()) sequences.push_back(pick(1, 7));
        std::shuffle(sequences.begin(), sequences.end(), random);
        for (int s : sequences) instances.push_back(line(type, s));
        // A first instance that was replaced: sequence 0, maybe another type.
        if (shape == 3) instances.insert(instances.begin(), line(pick(208, 211), 0));
      }
      // Interleave with the other values of the key, keeping this value's order.
      std::vector<size_t> slots(lines.size() + instances.size());
      std::iota(slots.begin(), slots.end(), 0);
      std::shuffle(slots.begin(), slots.end(), random);
      std::vector<size_t> chosen(slots.begin(), slots.begin() + instances.size());
      std::sort(chosen.begin(), chosen.end());
      std::vector<std::string> merged;
      size_t from_old = 0;
      size_t from_new = 0;
      for (size_t at = 0; at < slots.size(); ++at) {
        if (from_new < chosen.size() && chosen[from_new] == at) {
          merged.push_back(instances[from_new++]);
        } else {
          merged.push_back(lines[from_old++]);
        }
      }
      lines = merged;
    }
    text += "\n[" + quote(key) + "]\n";
    if (value_names.count("") == 0 && pick(0, 2) == 0) text += "key\n";
    for (const std::string &line : lines) text += line + "\n";
  }
  return text;
}

TEST(RoundTrip, RandomFilesImportExactly) {
  OrvregRunner runner("round_trip_random");
  runner.MakeRegistry();
  std::mt19937 random(20240611);
  for (int round = 0; round < 3; ++round) {
    const std::string text = RandomExport(random, 60);
    const std::string file = runner.WriteFile("random.txt", text);
    runner.Ok({"-o", "PC", "zero"});
    const RunResult imported = runner.Run({"-o", "PC", "import", file});
    ASSERT_EQ(imported.status, 0) << imported.err << "\n" << text;
    const std::string exported = runner.Ok({"-o", "PC", "export"});
    ASSERT_EQ(exported, text) << "round " << round;
    EXPECT_NE(runner.Ok({"-o", "PC", "check"}).find(": sound"), std::string::npos);
  }
}

TEST(Import, MalformedFileChangesNothing) {
  OrvregRunner runner("import_malformed");
  runner.MakeRegistry();
  const std::string good = runner.WriteFile(
      "good.txt", "orvreg export 1\n[\"A\"]\n\"V\" type=208 seq=0 data=01\n");
  const struct {
    const char *name;
    std::string text;
    const char *error;
  } cases[] = {
      {"bad_line", "orvreg export 1\n[\"NEW\"]\nkey\n\"V\" type=208 seq=0 data=0\n", ":4: "},
      {"bad_signature", "[\"NEW\"]\nkey\n", ":1: "},
      {"duplicate_sequence",
       "orvreg export 1\n[\"NEW\"]\n\"V\" type=208 seq=1 data=\n\"V\" type=208 seq=1 data=\n",
       ":4: "},
  };
  for (bool holds_records : {false, true}) {
    runner.Ok({"-o", "PC", "zero"});
    if (holds_records) runner.Ok({"-o", "PC", "import", good});
    const std::string before = runner.Ok({"-o", "PC", "export"});
    const std::string data_before = OrvregRunner::ReadFile(runner.DataStreamFile());
    for (const auto &c : cases) {
      const std::string file = runner.WriteFile(std::string(c.name) + ".txt", c.text);
      for (const char *merge : {"", "--merge"}) {
        Args args = {"-o", "PC", "import", file};
        if (*merge != '\0') args.push_back(merge);
        const RunResult result = runner.Run(args);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.err.find(file + c.error), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(OrvregRunner::ReadFile(runner.DataStreamFile()), data_before) << c.name;
      }
    }
    EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), before);
  }
  const RunResult missing = runner.Run({"-o", "PC", "import", runner.tree() + "/none.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST(Import, IntoARegistryWithRecordsNeedsMerge) {
  OrvregRunner runner("import_merge");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "set", "Keep", "V", "--string", "old"});
  runner.Ok({"-o", "PC", "set", "Both", "Mine", "--string", "old"});
  runner.Ok({"-o", "PC", "multi-set", "Both", "Theirs", "a", "b", "c"});
  const std::string before = runner.Ok({"-o", "PC", "export"});
  const std::string file = runner.WriteFile(
      "merge.txt",
      "orvreg export 1\n[\"Both\"]\nkey\n\"Theirs\" type=209 seq=0 data=78\n"
      "[\"New\"]\n\"L\" type=208 seq=1 data=02\n\"L\" type=208 seq=0 data=01\n");

  RunResult result = runner.Run({"-o", "PC", "import", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("already holds records"), std::string::npos) << result.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), before);

  runner.Ok({"-o", "PC", "import", file, "--merge"});
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "Keep", "V", "--string"}), "old\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "Both", "Mine", "--string"}), "old\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "multi-get", "Both", "Theirs"}),
            "count=1 type=209\nseq=0 length=1 data=78\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "multi-get", "New", "L"}),
            "count=2 type=208\nseq=0 length=1 data=01\nseq=1 length=1 data=02\n");

  // Gaps in sequences can only be restored into an empty registry.
  const std::string gaps = runner.WriteFile(
      "gaps.txt", "orvreg export 1\n[\"G\"]\n\"L\" type=208 seq=0 data=\n\"L\" type=208 seq=4 data=\n");
  const std::string merged = runner.Ok({"-o", "PC", "export"});
  result = runner.Run({"-o", "PC", "import", gaps, "--merge"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(gaps + ":3: "), std::string::npos) << result.err;
  EXPECT_EQ(runner.Ok({"-o", "PC", "export"}), merged);
}

// export FILE replaces the file the path names, not the path's last link,
// keeps its mode, touches no neighbour, and writes a node that is not a
// regular file in place.
TEST(Export, WritesTheFileThePathNames) {
  namespace fs = std::filesystem;
  OrvregRunner runner("export_file");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "create-key", "K"});
  const std::string expected = "orvreg export 1\n\n[\"K\"]\nkey\n";
  const fs::path folder = runner.folder();

  const std::string plain = (folder / "out.txt").string();
  EXPECT_EQ(runner.Ok({"-o", "PC", "export", plain}), "");
  EXPECT_EQ(OrvregRunner::ReadFile(plain), expected);

  // Through a link: the target is replaced and the link stays a link.
  const std::string target = runner.WriteFile("target.txt", "old");
  fs::create_symlink("target.txt", folder / "link.txt");
  runner.Ok({"-o", "PC", "export", (folder / "link.txt").string()});
  EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
  EXPECT_EQ(OrvregRunner::ReadFile(target), expected);

  // A private file stays private.
  const std::string secret = runner.WriteFile("secret.txt", "old");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  runner.Ok({"-o", "PC", "export", secret});
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(OrvregRunner::ReadFile(secret), expected);

  // A neighbour of the name the old tool used for its temporary is left alone.
  const std::string neighbour = runner.WriteFile("secret.txt.partial", "mine");
  runner.Ok({"-o", "PC", "export", secret});
  EXPECT_EQ(OrvregRunner::ReadFile(neighbour), "mine");

  // A FIFO is written into, not replaced by a regular file. The test holds
  // the reading end open, so the export's open does not wait and its text
  // fits the pipe.
  const fs::path fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  const RunResult into_fifo = runner.Run({"-o", "PC", "export", fifo.string()});
  char buffer[256];
  const ssize_t got = read(read_end, buffer, sizeof buffer);
  close(read_end);
  EXPECT_EQ(into_fifo.status, 0) << into_fifo.err;
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), expected);

  // A link of the test's own into /proc, as /dev/stdout is: it names the
  // file the runner sends standard output to, which is filled in place and
  // the link left alone.
  const fs::path to_stdout_link = folder / "stdout-link";
  fs::create_symlink("/proc/self/fd/1", to_stdout_link);
  const RunResult to_stdout = runner.Run({"-o", "PC", "export", to_stdout_link.string()});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, expected);
  EXPECT_TRUE(fs::is_symlink(to_stdout_link));

  // A folder that is not there: a failure, and no temporary left anywhere.
  const RunResult result = runner.Run({"-o", "PC", "export", runner.tree() + "/no/such/dir/x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot write " + runner.tree() + "/no/such/dir/x"), std::string::npos)
      << result.err;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

}  // namespace
}  // namespace orvreg_test
