// Names are data: hostile names stay inside the tree, apart and readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "directory/ldap/ldap_layout.h"
#include "directory/name_codec.h"
#include "directory_test_util.h"
#include "tkorv.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::directory_test;
using Backend = TestDirectory::Backend;
using orv::NameCodec;

// Runs a list of awkward names through the directory calls on each backend, then looks at the
// local tree's files and at the codec by itself. The names are sorted by encoded length into those
// a backend stores and those it refuses, so one list serves all backends. The storing tests write
// each name as its own value and read back only after all are written, so two names sharing a
// place would show as a wrong value. Names travel as C strings, so none in the list may contain a
// NUL byte.
const std::vector<std::string> &AllStorableNames() {
  static const std::vector<std::string> names = {
      "../x", "..", ".", "/etc/passwd", "a/b", "a\\b", "%", "%25", "%2F", "a b",
      "ORV:Some Data", std::string("\x01\x1f\x7f", 3), "\xE9t\xE9", "\xFF", "A", "a", "-_",
      "*?<>|\"", "\n", "line\nbreak", "trailing.", std::string(255, 'x'),
      std::string(85, '.'),  // encodes to exactly 255 bytes
  };
  return names;
}

// An LDAP tree holds shorter names than a file system: an RDN has less room.
bool HeldBy(Backend backend, const std::string &name) {
  // The encoded length counts, not the length of the name: an escaped byte takes three characters,
  // so 85 dots need 255.
  return backend != Backend::kLdap ||
         NameCodec::Encode(name).size() <= orv::ldap_layout::kMaxEncodedName;
}

std::vector<std::string> StorableNames(Backend backend) {
  std::vector<std::string> names;
  for (const std::string &name : AllStorableNames()) {
    if (HeldBy(backend, name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> RefusedNames(Backend backend) {
  // One step past the limit of 255 encoded bytes: 256 plain letters stay 256, and 86 escaped bytes
  // become 258. The empty name is refused as well.
  std::vector<std::string> names = {
      "", std::string(256, 'x'), std::string(86, '.'), std::string(86, '\xE9'),
  };
  // Storable names too long for this backend move here, so each name of the shared list is in
  // exactly one of the two lists.
  for (const std::string &name : AllStorableNames()) {
    if (!HeldBy(backend, name)) names.push_back(name);
  }
  return names;
}

int32_t Collect(const char *object, const char *class_name, void *user) {
  static_cast<std::vector<std::pair<std::string, std::string>> *>(user)->emplace_back(object,
                                                                                      class_name);
  return 0;
}

// Every name becomes an object, an attribute its class lists and a value
// holding the name's own bytes.
void StoreEveryName(const TestDirectory &dir) {
  const ORVDIR_CONTEXT c = dir.context();
  for (const std::string &name : StorableNames(dir.backend())) {
    // PrintToString escapes control bytes, which keeps a failure message for a name such as "\n"
    // readable.
    SCOPED_TRACE(testing::PrintToString(name));
    ASSERT_EQ(dir.AddObject(name), ORVDIR_OK);
    // The attribute is defined, then listed by the class, and only then given to the object;
    // opening an attribute the class does not list fails.
    ASSERT_EQ(DefineStreamAttribute(c, name), ORVDIR_OK);
    ASSERT_EQ(AddToClass(c, TestDirectory::kClassName, {name}), ORVDIR_OK);
    ASSERT_EQ(AddValues(c, name, {name}), ORVDIR_OK);
    ORVDIR_STREAM stream;
    ASSERT_EQ(OrvDirOpenStream(c, name.c_str(), name.c_str(), ORVDIR_ACCESS_READ_WRITE, &stream),
              ORVDIR_OK);
    uint32_t written;
    // WriteFile returns nonzero on success. The value ends up as long as the name, which the local
    // tree test checks as a file size.
    ASSERT_NE(WriteFile(stream, name.data(), static_cast<uint32_t>(name.size()), &written, nullptr),
              0);
    CloseHandle(stream);
  }
}

class NameEncoding : public ::testing::TestWithParam<Backend> {};

TEST_P(NameEncoding, HostileNamesAreStoredAndReadBackUnderTheirOwnName) {
  TestDirectory dir(GetParam());
  // A failed assertion inside the helper returns from the helper alone; this wrapper stops the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(StoreEveryName(dir));
  const ORVDIR_CONTEXT c = dir.context();

  std::vector<std::pair<std::string, std::string>> listed;
  ASSERT_EQ(OrvDirListObjects(c, Collect, &listed), ORVDIR_OK);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string &name : StorableNames(GetParam())) expected.emplace_back(name, TestDirectory::kClassName);
  // Only the expected list is sorted, so OrvDirListObjects itself has to return the objects in
  // byte order of their names.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // Each value holds its own name: no two names share a file.
  for (const std::string &name : StorableNames(GetParam())) {
    std::string back;
    ASSERT_TRUE(ReadValue(c, name, name, &back, 300));
    EXPECT_EQ(back, name);
  }
}

TEST_P(NameEncoding, EmptyAndOverlongNamesAreRefusedAndCreateNothing) {
  TestDirectory dir(GetParam());
  const ORVDIR_CONTEXT c = dir.context();
  // A real object, so that in the calls below that use it the bad attribute name is the only thing
  // wrong.
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
  for (const std::string &name : RefusedNames(GetParam())) {
    // The length is traced because these names are empty or very long.
    SCOPED_TRACE(name.size());
    EXPECT_EQ(OrvDirCreateClass(c, name.c_str()), ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(dir.AddObject(name), ORVDIR_ERR_BAD_NAME);
    // Here the object name is good and the class name bad; the count at the end shows that "fine"
    // was not created.
    EXPECT_EQ(OrvDirCreateObject(c, "fine", name.c_str()), ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(DefineStreamAttribute(c, name), ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(TryOpen(c, name, TestDirectory::kDataAttribute, ORVDIR_ACCESS_READ),
              ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(TryOpen(c, "reg", name, ORVDIR_ACCESS_READ), ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(AddValues(c, "reg", {name}), ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(AddToClass(c, TestDirectory::kClassName, {name}), ORVDIR_ERR_BAD_NAME);
    EXPECT_EQ(OrvDirRemoveObject(c, name.c_str()), ORVDIR_ERR_BAD_NAME);
  }
  std::vector<std::pair<std::string, std::string>> listed;
  ASSERT_EQ(OrvDirListObjects(c, Collect, &listed), ORVDIR_OK);
  EXPECT_EQ(listed.size(), 1u);
}

// Pairs that differ only in case: each name is a class, an attribute that
// class lists and an object of that class with a value holding the name.
TEST_P(NameEncoding, CaseTwinsAreSeparateObjectsClassesAndAttributes) {
  // The last two pairs are also Windows device names, so they test both rules at once.
  const std::pair<std::string, std::string> kTwins[] = {
      {"A", "a"}, {"Reg", "REG"}, {"Data Key", "data key"}, {"con", "CON"}, {"Nul", "nul"},
  };
  TestDirectory dir(GetParam());
  const ORVDIR_CONTEXT c = dir.context();
  std::vector<std::string> names;
  for (const auto &[first, second] : kTwins) names.insert(names.end(), {first, second});
  // All ten names are stored before any is read back, so a twin that overwrote the other would be
  // noticed.
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(OrvDirCreateClass(c, name.c_str()), ORVDIR_OK);
    ASSERT_EQ(DefineStreamAttribute(c, name), ORVDIR_OK);
    ASSERT_EQ(AddToClass(c, name, {name}), ORVDIR_OK);
    ASSERT_EQ(OrvDirCreateObject(c, name.c_str(), name.c_str()), ORVDIR_OK);
    ASSERT_EQ(AddValues(c, name, {name}), ORVDIR_OK);
    ORVDIR_STREAM stream;
    ASSERT_EQ(OrvDirOpenStream(c, name.c_str(), name.c_str(), ORVDIR_ACCESS_READ_WRITE, &stream),
              ORVDIR_OK);
    uint32_t written;
    ASSERT_NE(WriteFile(stream, name.data(), static_cast<uint32_t>(name.size()), &written, nullptr),
              0);
    CloseHandle(stream);
  }

  std::vector<std::pair<std::string, std::string>> listed;
  ASSERT_EQ(OrvDirListObjects(c, Collect, &listed), ORVDIR_OK);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string &name : names) expected.emplace_back(name, name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto &[first, second] : kTwins) {
    SCOPED_TRACE(first);
    // A twin's attribute is not the other's: its class does not list it.
    EXPECT_EQ(TryOpen(c, first, second, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_ATTRIBUTE);
    // With "A" and "a": class "A" lists only "A" at first, so opening "a" on object "A" finds no
    // attribute. Once "a" is listed the same open gets further and finds no value, since object
    // "A" was never given one.
    EXPECT_EQ(AddToClass(c, first, {second}), ORVDIR_OK);
    EXPECT_EQ(TryOpen(c, first, second, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_VALUE);
  }
  // Removing "A" must leave "a" and the rest whole, which the loop below checks.
  ASSERT_EQ(OrvDirRemoveObject(c, kTwins[0].first.c_str()), ORVDIR_OK);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    if (name == kTwins[0].first) {
      EXPECT_EQ(TryOpen(c, name, name, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_OBJECT);
      continue;
    }
    std::string back;
    ASSERT_TRUE(ReadValue(c, name, name, &back, 64));
    EXPECT_EQ(back, name);
  }
}

// Each TEST_P above runs once per backend that Backends() returns, with the backend's name as the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, NameEncoding,
                         ::testing::ValuesIn(Backends()),
                         [](const auto &info) { return BackendName(info.param); });

bool OnlyEncodedBytes(const std::string &file_name) {
  // all_of is true for an empty range, hence the separate test for empty. The cast is needed
  // because isalnum is undefined for negative char values.
  return !file_name.empty() && std::all_of(file_name.begin(), file_name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '%';
  });
}

TEST(NameEncodingLocalTree, EveryNameHasItsOwnFolderInsideTheTree) {
  TestDirectory dir(Backend::kLocalTree);
  ASSERT_NO_FATAL_FAILURE(StoreEveryName(dir));
  const fs::path tree = dir.tree_path();

  // Nothing outside the tree: its parent holds the tree alone.
  std::vector<fs::path> beside;
  // A name like "../x" used unencoded could have landed here, next to the tree.
  for (const auto &entry : fs::directory_iterator(tree.parent_path())) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<fs::path>{tree});

  std::set<std::string> object_folders;
  for (const auto &entry : fs::directory_iterator(tree / "objects")) {
    const std::string folder = entry.path().filename().string();
    EXPECT_TRUE(OnlyEncodedBytes(folder)) << folder;
    EXPECT_TRUE(entry.is_directory()) << folder;
    object_folders.insert(folder);
  }
  // The local tree holds the whole list, so fewer folders than names would mean that two names
  // share one.
  EXPECT_EQ(object_folders.size(), AllStorableNames().size());
  for (const std::string &name : AllStorableNames()) {
    // For "../x" the path is objects/%2E%2E%2Fx/values/%2E%2E%2Fx, and the file is 4 bytes long.
    EXPECT_EQ(fs::file_size(tree / "objects" / NameCodec::Encode(name) / "values" /
                            NameCodec::Encode(name)),
              name.size());
  }

  // Every path in the tree is made of encoded names and the layout's own.
  for (const auto &entry : fs::recursive_directory_iterator(tree)) {
    const fs::path relative = fs::relative(entry.path(), tree);
    EXPECT_EQ(*relative.begin() == ".." || relative.is_absolute(), false) << relative;
    for (const fs::path &part : relative) EXPECT_TRUE(OnlyEncodedBytes(part.string())) << relative;
  }

  // The class file holds one encoded name per line; no name broke a line.
  std::ifstream class_file(tree / "schema" / "classes" / TestDirectory::kClassName);
  std::vector<std::string> lines;
  for (std::string line; std::getline(class_file, line);) lines.push_back(line);
  // One line for each name stored above, plus two for attributes the class lists besides them. An
  // unencoded "line\nbreak" would have added a line of its own.
  EXPECT_EQ(lines.size(), AllStorableNames().size() + 2);
  for (const std::string &line : lines) EXPECT_TRUE(OnlyEncodedBytes(line)) << line;
}

TEST(NameCodec, EncodesEveryByteButTheKeptOnes) {
  EXPECT_EQ(NameCodec::Encode(TKORV_DATA_ATTRIBUTE), "ORV%3ARegistry%20Data");
  EXPECT_EQ(NameCodec::Encode("Az09_-"), "Az09_-");
  // None of these five bytes is kept, so the result is 15 characters, with upper-case hex digits.
  EXPECT_EQ(NameCodec::Encode("../\xFF%"), "%2E%2E%2F%FF%25");
  // Covers NUL and the bytes from 128 up, which are negative where char is signed; the codec has
  // to format them as unsigned.
  for (int c = 0; c < 256; ++c) {
    const std::string name(1, static_cast<char>(c));
    EXPECT_EQ(NameCodec::Decode(NameCodec::Encode(name)), name) << c;
  }
}

TEST(NameCodec, WindowsDeviceNamesAreTheBareEncodingsOfDevices) {
  const struct {
    std::string name;
    bool device;
  } kCases[] = {
      {"CON", true},     {"con", true},      {"Prn", true},      {"aux", true},
      {"NUL", true},     {"COM1", true},     {"com9", true},     {"LPT1", true},
      {"lPt9", true},    {"COM0", false},    {"LPT0", false},    {"COM10", false},
      {"CONX", false},   {"CO", false},      {"NU", false},      {"nul.txt", false},
      {"NUL ", false},   {"con:", false},    {"COM\xB9", false}, {"AUX_", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // The check is made on the encoded name, so an escaped byte is enough to tell it from a
    // device: "nul.txt" becomes "nul%2Etxt" and "NUL " becomes "NUL%20".
    EXPECT_EQ(NameCodec::NamesWindowsDevice(NameCodec::Encode(c.name)), c.device);
    EXPECT_TRUE(NameCodec::IsUsable(c.name));  // in a POSIX folder they are plain names
  }
}

TEST(NameCodec, DecodesOnlyWhatEncodeWrites) {
  // "%" and "%2" are cut short, "%2e" has a lower-case digit, "%41" escapes a letter that Encode
  // keeps, and "%G0" is not hex. The others hold a raw dot or space that Encode would have
  // escaped. Refusing them all leaves a name with a single encoded form.
  const char *kNotEncodings[] = {"%", "%2", "%2e", "%41", "a.b", "a b", "%G0", ".tmp-1-2"};
  for (const char *text : kNotEncodings) EXPECT_FALSE(NameCodec::Decode(text)) << text;
}

}  // namespace
