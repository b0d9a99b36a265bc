// Contexts, administration and the local tree's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "directory/local/local_files.h"
#include "directory/name_codec.h"
#include "directory_test_util.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::directory_test;
using Backend = TestDirectory::Backend;
using orv::test_support::TemporaryFolder;

constexpr const char *kData = TestDirectory::kDataAttribute;

// Opens in binary so the text compares byte for byte. A file that cannot be opened gives an empty
// string, so comparing it with expected text fails the check instead of throwing.
std::string FileText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using Listing = std::vector<std::pair<std::string, std::string>>;

// Visitor for OrvDirListObjects. The user pointer must be a Listing; emplace_back builds its own
// strings from both names, so the result does not depend on how long the directory keeps them.
// Returning 0 lets the walk go on.
int32_t Collect(const char *object, const char *class_name, void *user) {
  static_cast<Listing *>(user)->emplace_back(object, class_name);
  return 0;
}

// Keeps the order in which the directory visits the objects, which the ordering test relies on. A
// failed walk is reported by EXPECT, so the caller still gets whatever was collected up to then.
Listing ListAll(ORVDIR_CONTEXT context) {
  Listing listed;
  EXPECT_EQ(OrvDirListObjects(context, Collect, &listed), ORVDIR_OK);
  return listed;
}

// Each test gets its own TestDirectory for the backend under test, so objects made in one test are
// not there in the next. The context from c() belongs to dir_; tests use it but do not free it.
class Administration : public ::testing::TestWithParam<Backend> {
 protected:
  ORVDIR_CONTEXT c() const { return dir_.context(); }
  TestDirectory dir_{GetParam()};
};

TEST_P(Administration, ListObjectsGoesInByteOrderAndStopsWhenAsked) {
  // The names go in out of order, and the object that must come first is made last and in another
  // class, so neither creation order nor grouping by class can pass for byte order.
  for (const char *name : {"b", "\xE9", "B", "a", "ab"}) ASSERT_EQ(dir_.AddObject(name), ORVDIR_OK);
  ASSERT_EQ(OrvDirCreateClass(c(), "Other"), ORVDIR_OK);
  ASSERT_EQ(OrvDirCreateObject(c(), "0", "Other"), ORVDIR_OK);
  // Upper case sorts before lower case ('B' is 0x42, 'a' is 0x61), and a prefix before the longer
  // name. 0xE9 must be last: compared as a signed char it would be -23 and come first.
  const Listing expected = {{"0", "Other"}, {"B", "User"}, {"a", "User"},
                            {"ab", "User"}, {"b", "User"}, {"\xE9", "User"}};
  EXPECT_EQ(ListAll(c()), expected);

  int visited = 0;
  // The lambda captures nothing, so that it can convert to a plain function pointer; the counter
  // therefore travels through the user pointer.
  auto stop_at_third = [](const char *, const char *, void *user) -> int32_t {
    return ++*static_cast<int *>(user) == 3 ? 77 : 0;
  };
  // A nonzero result from the visitor ends the walk and becomes the result of the call. Six
  // objects exist, so a count of 3 shows that the rest were not visited.
  EXPECT_EQ(OrvDirListObjects(c(), stop_at_third, &visited), 77);
  EXPECT_EQ(visited, 3);
}

TEST_P(Administration, AVisitorMayChangeTheTree) {
  for (const char *name : {"x", "y", "z"}) ASSERT_EQ(dir_.AddObject(name), ORVDIR_OK);
  struct Walk {
    ORVDIR_CONTEXT context;
    int removed = 0;
  } walk{c()};
  // Removes the very object being visited, so the walk has to survive losing its current entry.
  // The visitor returns 0 even when a removal fails; such a failure shows up in the count of 3
  // below.
  auto remove_each = [](const char *object, const char *, void *user) -> int32_t {
    auto *w = static_cast<Walk *>(user);
    if (OrvDirRemoveObject(w->context, object) == ORVDIR_OK) ++w->removed;
    return 0;
  };
  EXPECT_EQ(OrvDirListObjects(c(), remove_each, &walk), ORVDIR_OK);
  EXPECT_EQ(walk.removed, 3);
  EXPECT_TRUE(ListAll(c()).empty());
}

TEST_P(Administration, RemovedObjectsGoWithTheirValuesWhileOpenStreamsLast) {
  ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
  ASSERT_EQ(dir_.AddEmptyValue("reg", kData), ORVDIR_OK);
  ORVDIR_STREAM stream;
  ASSERT_EQ(OrvDirOpenStream(c(), "reg", kData, ORVDIR_ACCESS_READ_WRITE, &stream), ORVDIR_OK);
  uint32_t moved = 0;
  ASSERT_NE(WriteFile(stream, "old", 3, &moved, nullptr), 0);

  // The stream is still open here. The object must vanish for new calls at once, while the open
  // handle keeps working on the old bytes.
  ASSERT_EQ(OrvDirRemoveObject(c(), "reg"), ORVDIR_OK);
  EXPECT_EQ(OrvDirRemoveObject(c(), "reg"), ORVDIR_ERR_NO_SUCH_OBJECT);
  EXPECT_EQ(TryOpen(c(), "reg", kData, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_OBJECT);
  char back[3];
  // The write left the file pointer at 3, so it has to go back to the start before the bytes can
  // be read.
  SetFilePointer(stream, 0, nullptr, FILE_BEGIN);
  ASSERT_NE(ReadFile(stream, back, 3, &moved, nullptr), 0);
  EXPECT_EQ(std::string(back, moved), "old");
  CloseHandle(stream);

  // Made again, the object starts without values.
  ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
  // The code tells the two states apart: the object exists again and its class lists the
  // attribute, but the earlier value did not come back with it.
  EXPECT_EQ(TryOpen(c(), "reg", kData, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_VALUE);
  if (GetParam() == Backend::kLocalTree) {
    EXPECT_TRUE(fs::is_empty(dir_.tree_path() / "objects" / "reg" / "values"));
  }
}

TEST_P(Administration, EachMemoryContextIsPrivateAndEveryContextIsNew) {
  ORVDIR_CONTEXT a = 0, b = 0;
  ASSERT_EQ(OrvDirCreateContext(":memory:", &a), ORVDIR_OK);
  ASSERT_EQ(OrvDirCreateContext(":memory:", &b), ORVDIR_OK);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c());
  ASSERT_EQ(OrvDirCreateClass(a, "Only"), ORVDIR_OK);
  EXPECT_EQ(OrvDirCreateClass(b, "Only"), ORVDIR_OK);  // b does not see a's class
  EXPECT_EQ(OrvDirFreeContext(a), ORVDIR_OK);
  // A handle is good for one free only; the second is answered with a code. Freeing b afterwards
  // still succeeds, so the two contexts do not share their end of life.
  EXPECT_EQ(OrvDirFreeContext(a), ORVDIR_ERR_BAD_CONTEXT);
  EXPECT_EQ(OrvDirFreeContext(b), ORVDIR_OK);
}

// The lambda names each instance after its backend instead of its index. GoogleTest needs these
// names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Backends, Administration,
                         ::testing::ValuesIn(Backends()),
                         [](const auto &info) { return BackendName(info.param); });

TEST(Contexts, ArgumentsAndInitialisation) {
  ORVDIR_CONTEXT context = 0;
  EXPECT_EQ(OrvDirCreateContext(nullptr, &context), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvDirCreateContext(":memory:", nullptr), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvDirCreateContext("", &context), ORVDIR_ERR_BAD_ARGUMENT);
  // None of the refused calls wrote to the out parameter, so it still has its starting value.
  EXPECT_EQ(context, 0u);
  // Initialising again is not an error, so callers need not track whether it has been done.
  EXPECT_EQ(OrvDirInitializeClient(nullptr, nullptr), ORVDIR_OK);
  EXPECT_EQ(OrvDirInitializeClient(nullptr, nullptr), ORVDIR_OK);
}

TEST(Contexts, CompareStringsIsByteEquality) {
  EXPECT_EQ(OrvDirCompareStrings("KEY", "KEY"), 0);
  EXPECT_EQ(OrvDirCompareStrings("", ""), 0);
  EXPECT_NE(OrvDirCompareStrings("KEY", "key"), 0);
  EXPECT_NE(OrvDirCompareStrings("KEY", "KEY "), 0);
  // These two bytes are the lower and upper case of one letter in Latin-1. They must differ, so no
  // case folding applies outside ASCII either.
  EXPECT_NE(OrvDirCompareStrings("\xE9", "\xC9"), 0);
  // Null is a value of its own here: it equals another null but not a string.
  EXPECT_NE(OrvDirCompareStrings("a", nullptr), 0);
  EXPECT_EQ(OrvDirCompareStrings(nullptr, nullptr), 0);
}

TEST(LocalTree, TheContextMakesTheFolderAndItsLayout) {
  TemporaryFolder folder;
  // Neither "deep" nor "tree" exists yet, so the context has to create the missing parent as well.
  const fs::path tree = folder.path() / "deep" / "tree";
  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext(tree.c_str(), &context), ORVDIR_OK);
  EXPECT_TRUE(fs::is_directory(tree / "schema" / "attributes"));
  EXPECT_TRUE(fs::is_directory(tree / "schema" / "classes"));
  EXPECT_TRUE(fs::is_directory(tree / "objects"));
  OrvDirFreeContext(context);

  // The unnamed stream is destroyed at the end of this statement, so the file is closed and on the
  // file system before the context is tried on it.
  std::ofstream(folder.path() / "file") << "not a folder";
  EXPECT_EQ(OrvDirCreateContext((folder.path() / "file").c_str(), &context), ORVDIR_ERR_IO);
}

TEST(LocalTree, FilesHoldWhatTheLayoutSays) {
  TestDirectory dir(Backend::kLocalTree);
  const fs::path tree = dir.tree_path();
  const ORVDIR_CONTEXT c = dir.context();
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);

  // File names carry the attribute name in encoded form: the colon becomes %3A and the space %20.
  const fs::path attribute = tree / "schema" / "attributes" / "ORV%3ARegistry%20Data";
  EXPECT_EQ(FileText(attribute), "1 21");
  // Differs from the stored definition, so the unchanged file text below shows that the refused
  // call wrote nothing.
  const uint32_t other[ORVDIR_DEFINITION_WORDS] = {0, 9};
  EXPECT_EQ(OrvDirDefineAttribute(c, kData, other), ORVDIR_ERR_ALREADY_EXISTS);
  EXPECT_EQ(FileText(attribute), "1 21");

  // A class file has one encoded attribute name per line, each ended by a newline, the last one
  // too. An object's class file holds just the class name without a newline.
  EXPECT_EQ(FileText(tree / "schema" / "classes" / "User"),
            "ORV%3ARegistry%20Data\nORV%3ARegistry%20Index\n");
  EXPECT_EQ(FileText(tree / "objects" / "reg" / "class"), "User");

  // The read-only state is the mere presence of this file: setting the flag creates it and lifting
  // the flag removes it.
  const fs::path mark = tree / "objects" / "reg" / "readonly";
  EXPECT_FALSE(fs::exists(mark));
  ASSERT_EQ(OrvDirSetReadOnly(c, "reg", 1), ORVDIR_OK);
  EXPECT_TRUE(fs::exists(mark));
  ASSERT_EQ(OrvDirSetReadOnly(c, "reg", 0), ORVDIR_OK);
  EXPECT_FALSE(fs::exists(mark));

  // An empty value is a file of size 0, so a value that is present but empty stays distinct from
  // one that is absent.
  ASSERT_EQ(dir.AddEmptyValue("reg", kData), ORVDIR_OK);
  EXPECT_EQ(fs::file_size(tree / "objects" / "reg" / "values" / "ORV%3ARegistry%20Data"), 0u);
  ASSERT_EQ(OrvDirRemoveObject(c, "reg"), ORVDIR_OK);
  EXPECT_FALSE(fs::exists(tree / "objects" / "reg"));

  // Every file was put in place whole: no temporary is left behind.
  for (const auto &entry : fs::recursive_directory_iterator(tree)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

TEST(LocalTree, ANewContextSeesWhatAnEarlierOneStored) {
  TestDirectory dir(Backend::kLocalTree);
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
  ASSERT_EQ(dir.AddEmptyValue("reg", kData), ORVDIR_OK);
  ASSERT_EQ(OrvDirSetReadOnly(dir.context(), "reg", 1), ORVDIR_OK);

  // The first context stays open meanwhile, so two contexts work on the same tree and the second
  // one must find the state in the files.
  ORVDIR_CONTEXT again = 0;
  ASSERT_EQ(OrvDirCreateContext(dir.tree_path().c_str(), &again), ORVDIR_OK);
  EXPECT_EQ(ListAll(again), (Listing{{"reg", "User"}}));
  EXPECT_EQ(TryOpen(again, "reg", kData, ORVDIR_ACCESS_READ), ORVDIR_OK);
  EXPECT_EQ(TryOpen(again, "reg", kData, ORVDIR_ACCESS_READ_WRITE), ORVDIR_ERR_REFUSED);
  // The refusal shows that the class's attribute list was stored too, not only the object and its
  // read-only mark.
  EXPECT_EQ(AddToClass(again, TestDirectory::kClassName, {kData}), ORVDIR_ERR_ALREADY_IN_CLASS);
  OrvDirFreeContext(again);
}

TEST(LocalTree, ForeignEntriesInTheObjectsFolderAreNoObjects) {
  TestDirectory dir(Backend::kLocalTree);
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
  const fs::path objects = dir.tree_path() / "objects";
  fs::create_directory(objects / ".tmp-crashed");
  fs::create_directory(objects / "half");  // a folder without a class file
  std::ofstream(objects / "stray.txt") << "x";
  EXPECT_EQ(ListAll(dir.context()), (Listing{{"reg", "User"}}));
  // Opening applies the same rule as listing: without its class file the folder is not an object,
  // even when asked for by name.
  EXPECT_EQ(TryOpen(dir.context(), "half", kData, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_OBJECT);
}

// Marks a file immutable while it lives, so that not even root can rename
// or remove it. Needs a file system with the flag and the capability to set it.
class ImmutableFile {
 public:
  // Reads the flags first and adds one bit, so the file's other flags are kept. Any failure leaves
  // set_ false instead of throwing, and the test then decides to skip.
  explicit ImmutableFile(const fs::path &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // Lifts the flag only if this object set it, and before closing, because the ioctl needs the
  // descriptor. If the flag stayed on, neither the test nor the cleanup of its folder could remove
  // the file.
  ~ImmutableFile() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would clear the flag early and close the same descriptor a second time.
  ImmutableFile(const ImmutableFile &) = delete;
  ImmutableFile &operator=(const ImmutableFile &) = delete;

  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// Lists files and folders at every depth, as paths relative to the folder. Directory iteration has
// no fixed order, so the names are sorted to let two snapshots be compared with ==.
std::vector<std::string> EntryNames(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A value the system will not let go: the removal stops at once, before any
// file is gone, and the object comes back whole with every byte.
TEST(LocalTree, ARemovalTheSystemRefusesLeavesTheObjectWhole) {
  TestDirectory dir(Backend::kLocalTree);
  const ORVDIR_CONTEXT c = dir.context();
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
  const std::vector<std::string> attributes = {kData, TestDirectory::kIndexAttribute};
  for (const std::string &attribute : attributes) {
    ASSERT_EQ(dir.AddEmptyValue("reg", attribute), ORVDIR_OK);
    ORVDIR_STREAM stream;
    ASSERT_EQ(OrvDirOpenStream(c, "reg", attribute.c_str(), ORVDIR_ACCESS_READ_WRITE, &stream),
              ORVDIR_OK);
    uint32_t moved = 0;
    // Each value holds its own attribute name, so a value that is lost, cut short or swapped with
    // the other shows up when it is read back.
    ASSERT_NE(WriteFile(stream, attribute.data(), static_cast<uint32_t>(attribute.size()), &moved,
                        nullptr),
              0);
    CloseHandle(stream);
  }
  const fs::path objects = dir.tree_path() / "objects";
  const std::vector<std::string> before = EntryNames(objects);

  // Either value may come first in the folder: each in turn resists.
  for (const std::string &attribute : attributes) {
    SCOPED_TRACE(attribute);
    // Lives for one turn of the loop: its destructor makes the file removable again before the
    // next value is tried, and also when the skip below leaves the test early.
    ImmutableFile resisting(objects / "reg" / "values" / orv::NameCodec::Encode(attribute));
    if (!resisting.set()) GTEST_SKIP() << "no immutable files here";
    EXPECT_EQ(OrvDirRemoveObject(c, "reg"), ORVDIR_ERR_IO);
    // The snapshot covers the whole objects folder, so it would also catch an object left under
    // another name or a stray temporary entry.
    EXPECT_EQ(EntryNames(objects), before);
    EXPECT_EQ(ListAll(c), (Listing{{"reg", "User"}}));
    for (const std::string &kept : attributes) {
      std::string back;
      ASSERT_TRUE(ReadValue(c, "reg", kept, &back, 64));
      EXPECT_EQ(back, kept);
    }
  }
  // With no file immutable any more the same call succeeds, so the earlier refusals came from the
  // flag alone and left nothing that blocks a later removal.
  ASSERT_EQ(OrvDirRemoveObject(c, "reg"), ORVDIR_OK);
  EXPECT_TRUE(fs::is_empty(objects));
}

TEST(LocalFiles, RemoveTreeTakesEverythingAndFollowsNoLink) {
  TemporaryFolder folder;
  const fs::path tree = folder.path() / "tree";
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(tree / "empty");
  fs::create_directories(outside);
  for (const fs::path &file : {tree / "a", tree / "sub" / "b", tree / "sub" / "deeper" / "c",
                               outside / "kept"}) {
    std::ofstream(file) << "x";
  }
  // Three kinds of link: to a folder with content, to a file, and to nothing. Each has to be
  // removed as a link, without touching or needing its target.
  fs::create_directory_symlink(outside, tree / "sub" / "to-folder");
  fs::create_symlink(outside / "kept", tree / "to-file");
  fs::create_symlink(folder.path() / "nowhere", tree / "dangling");

  EXPECT_EQ(orv::local_files::RemoveTree(tree), ORVDIR_OK);
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(EntryNames(outside), std::vector<std::string>{"kept"});
  // A tree that is not there is an error for RemoveTree, not a silent success.
  EXPECT_EQ(orv::local_files::RemoveTree(tree), ORVDIR_ERR_IO);
}

}  // namespace
