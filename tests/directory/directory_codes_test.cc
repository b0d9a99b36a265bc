// Every directory code from the situation that gives it, on both backends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "directory_test_util.h"

namespace {

using namespace orv::directory_test;
using Backend = TestDirectory::Backend;

constexpr const char *kData = TestDirectory::kDataAttribute;
constexpr const char *kIndex = TestDirectory::kIndexAttribute;
constexpr uint32_t kRead = ORVDIR_ACCESS_READ;
constexpr uint32_t kReadWrite = ORVDIR_ACCESS_READ_WRITE;

// The tree every case starts from:
//   reg     class User, Data has a value     bare   class User, no values
//   locked  class User, read-only, Data has a value, Index none
//   plain   class Plain, which lists nothing
//   Loose   a defined attribute no class lists;  Ghost is not defined
void BuildTree(const TestDirectory &dir) {
  const ORVDIR_CONTEXT c = dir.context();
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
  ASSERT_EQ(dir.AddEmptyValue("reg", kData), ORVDIR_OK);
  ASSERT_EQ(dir.AddObject("bare"), ORVDIR_OK);
  ASSERT_EQ(dir.AddObject("locked"), ORVDIR_OK);
  // The value has to be added before the object becomes read-only; afterwards the same request
  // would be refused with ORVDIR_ERR_NO_ACCESS.
  ASSERT_EQ(dir.AddEmptyValue("locked", kData), ORVDIR_OK);
  ASSERT_EQ(OrvDirSetReadOnly(c, "locked", 1), ORVDIR_OK);
  // No attribute is added to this class, so even kData, which is defined, counts as unlisted for
  // its object.
  ASSERT_EQ(OrvDirCreateClass(c, "Plain"), ORVDIR_OK);
  ASSERT_EQ(OrvDirCreateObject(c, "plain", "Plain"), ORVDIR_OK);
  ASSERT_EQ(DefineStreamAttribute(c, "Loose"), ORVDIR_OK);
}

// One row of the table: act runs against a freshly built tree and its return value must equal
// expected. The situation text is printed when they differ, so it should identify the row by
// itself.
struct CodeCase {
  const char *situation;
  std::function<int32_t(ORVDIR_CONTEXT)> act;
  int32_t expected;
};

// Some rows fix which code wins when two could apply. Opening Index on "locked" for writing gives
// NO_SUCH_VALUE, so an absent value outranks the read-only state. A read-only object answers
// REFUSED to an open for writing but NO_ACCESS to a modify request. An attribute that is undefined
// and one that is defined but unlisted give the same code.
const std::vector<CodeCase> &CodeCases() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid and all backends go through the same rows.
  static const std::vector<CodeCase> cases = {
      {"open: object not there", [](ORVDIR_CONTEXT c) { return TryOpen(c, "nobody", kData, kReadWrite); },
       ORVDIR_ERR_NO_SUCH_OBJECT},
      {"modify object: object not there",
       [](ORVDIR_CONTEXT c) { return AddValues(c, "nobody", {kData}); }, ORVDIR_ERR_NO_SUCH_OBJECT},
      {"remove: object not there", [](ORVDIR_CONTEXT c) { return OrvDirRemoveObject(c, "nobody"); },
       ORVDIR_ERR_NO_SUCH_OBJECT},
      {"set read-only: object not there",
       [](ORVDIR_CONTEXT c) { return OrvDirSetReadOnly(c, "nobody", 1); }, ORVDIR_ERR_NO_SUCH_OBJECT},
      {"is locked: object not there",
       [](ORVDIR_CONTEXT c) { return OrvDirIsStreamLocked(c, "nobody", kData); },
       ORVDIR_ERR_NO_SUCH_OBJECT},
      {"open: listed attribute without a value",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "bare", kData, kReadWrite); }, ORVDIR_ERR_NO_SUCH_VALUE},
      {"open for reading: listed attribute without a value",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "bare", kData, kRead); }, ORVDIR_ERR_NO_SUCH_VALUE},
      {"open read-write: read-only object, value absent",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "locked", kIndex, kReadWrite); },
       ORVDIR_ERR_NO_SUCH_VALUE},
      {"is locked: listed attribute without a value",
       [](ORVDIR_CONTEXT c) { return OrvDirIsStreamLocked(c, "bare", kData); },
       ORVDIR_ERR_NO_SUCH_VALUE},
      {"open: attribute the class does not list",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "plain", kData, kReadWrite); },
       ORVDIR_ERR_NO_SUCH_ATTRIBUTE},
      {"open: defined attribute no class lists",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "reg", "Loose", kRead); }, ORVDIR_ERR_NO_SUCH_ATTRIBUTE},
      {"open: attribute not defined",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "reg", "Ghost", kRead); }, ORVDIR_ERR_NO_SUCH_ATTRIBUTE},
      {"modify object: attribute the class does not list",
       [](ORVDIR_CONTEXT c) { return AddValues(c, "reg", {"Loose"}); }, ORVDIR_ERR_NO_SUCH_ATTRIBUTE},
      {"modify object: attribute not defined",
       [](ORVDIR_CONTEXT c) { return AddValues(c, "plain", {"Ghost"}); }, ORVDIR_ERR_NO_SUCH_ATTRIBUTE},
      {"modify class: attribute not defined",
       [](ORVDIR_CONTEXT c) { return AddToClass(c, "Plain", {"Ghost"}); }, ORVDIR_ERR_NO_SUCH_ATTRIBUTE},
      {"create object: class not there",
       [](ORVDIR_CONTEXT c) { return OrvDirCreateObject(c, "new", "NoClass"); }, ORVDIR_ERR_NO_SUCH_CLASS},
      {"modify class: class not there",
       [](ORVDIR_CONTEXT c) { return AddToClass(c, "NoClass", {kData}); }, ORVDIR_ERR_NO_SUCH_CLASS},
      {"modify class: class already lists the attribute",
       [](ORVDIR_CONTEXT c) { return AddToClass(c, TestDirectory::kClassName, {kData}); },
       ORVDIR_ERR_ALREADY_IN_CLASS},
      {"modify class: the same attribute twice in one request",
       [](ORVDIR_CONTEXT c) { return AddToClass(c, "Plain", {"Loose", "Loose"}); },
       ORVDIR_ERR_ALREADY_IN_CLASS},
      {"modify object: read-only object", [](ORVDIR_CONTEXT c) { return AddValues(c, "locked", {kIndex}); },
       ORVDIR_ERR_NO_ACCESS},
      {"open read-write: read-only object with a value",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "locked", kData, kReadWrite); }, ORVDIR_ERR_REFUSED},
      {"open for reading: read-only object with a value",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "locked", kData, kRead); }, ORVDIR_OK},
      {"modify object: the value is already there",
       [](ORVDIR_CONTEXT c) { return AddValues(c, "reg", {kData}); }, ORVDIR_ERR_VALUE_EXISTS},
      {"modify object: the same attribute twice in one request",
       [](ORVDIR_CONTEXT c) { return AddValues(c, "bare", {kData, kData}); }, ORVDIR_ERR_VALUE_EXISTS},
      {"create class: class already there",
       [](ORVDIR_CONTEXT c) { return OrvDirCreateClass(c, "Plain"); }, ORVDIR_ERR_ALREADY_EXISTS},
      {"create object: object already there",
       [](ORVDIR_CONTEXT c) { return OrvDirCreateObject(c, "plain", "Plain"); }, ORVDIR_ERR_ALREADY_EXISTS},
      {"define attribute: attribute already there",
       [](ORVDIR_CONTEXT c) { return DefineStreamAttribute(c, kData); }, ORVDIR_ERR_ALREADY_EXISTS},
      {"open: access neither 1 nor 3",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "reg", kData, 2); }, ORVDIR_ERR_BAD_ARGUMENT},
      {"set read-only: flag neither 0 nor 1",
       [](ORVDIR_CONTEXT c) { return OrvDirSetReadOnly(c, "reg", 2); }, ORVDIR_ERR_BAD_ARGUMENT},
      {"open: null object name",
       [](ORVDIR_CONTEXT c) {
         // A real out handle is passed, so the null object name is the only bad argument. The
         // handle is never read, because the call must fail.
         ORVDIR_STREAM s;
         return OrvDirOpenStream(c, nullptr, kData, kRead, &s);
       },
       ORVDIR_ERR_BAD_ARGUMENT},
      {"open: null out handle",
       [](ORVDIR_CONTEXT c) { return OrvDirOpenStream(c, "reg", kData, kRead, nullptr); },
       ORVDIR_ERR_BAD_ARGUMENT},
      {"create object: null class name",
       [](ORVDIR_CONTEXT c) { return OrvDirCreateObject(c, "new", nullptr); }, ORVDIR_ERR_BAD_ARGUMENT},
      {"define attribute: null definition",
       [](ORVDIR_CONTEXT c) { return OrvDirDefineAttribute(c, "New", nullptr); },
       ORVDIR_ERR_BAD_ARGUMENT},
      {"list objects: null visitor",
       [](ORVDIR_CONTEXT c) { return OrvDirListObjects(c, nullptr, nullptr); }, ORVDIR_ERR_BAD_ARGUMENT},
      {"create class: empty name", [](ORVDIR_CONTEXT c) { return OrvDirCreateClass(c, ""); },
       ORVDIR_ERR_BAD_NAME},
      {"open: empty attribute name",
       [](ORVDIR_CONTEXT c) { return TryOpen(c, "reg", "", kRead); }, ORVDIR_ERR_BAD_NAME},
  };
  return cases;
}

// Holds no TestDirectory of its own, unlike a fixture with one shared tree: the tests build
// theirs, since the table needs a new one for each row and the freed-context test has to end one
// early.
class DirectoryCodes : public ::testing::TestWithParam<Backend> {
 protected:
  // Runs before the test body, where the directories are constructed, so a skip here keeps an
  // unavailable backend from being touched by the body.
  void SetUp() override { ORV_SKIP_UNLESS_AVAILABLE(GetParam()); }
};

TEST_P(DirectoryCodes, EachSituationGivesItsCode) {
  for (const CodeCase &row : CodeCases()) {
    // A new tree for every row, so a request that is wrongly accepted spoils only its own row and
    // the order of the rows does not matter.
    TestDirectory dir(GetParam());
    // A failed ASSERT inside BuildTree only returns from BuildTree. This wrapper turns it into the
    // end of the test, so no row runs on a half-built tree.
    ASSERT_NO_FATAL_FAILURE(BuildTree(dir));
    // EXPECT rather than ASSERT, so one wrong code does not hide the rows after it.
    EXPECT_EQ(row.act(dir.context()), row.expected) << row.situation;
  }
}

TEST_P(DirectoryCodes, ARefusedRequestChangesNothing) {
  TestDirectory dir(GetParam());
  ASSERT_NO_FATAL_FAILURE(BuildTree(dir));
  const ORVDIR_CONTEXT c = dir.context();
  // The first change is sound, the second is not: neither takes effect.
  EXPECT_EQ(AddValues(c, "bare", {kData, "Loose"}), ORVDIR_ERR_NO_SUCH_ATTRIBUTE);
  // "bare" must still have no Data value. Had the first change been kept, this open would succeed.
  EXPECT_EQ(TryOpen(c, "bare", kData, kRead), ORVDIR_ERR_NO_SUCH_VALUE);
  // Here the fault is within the request itself: Index and Data are both acceptable, and only the
  // repeated Data is not. Index, the first of the three, must still be absent afterwards.
  EXPECT_EQ(AddValues(c, "bare", {kIndex, kData, kData}), ORVDIR_ERR_VALUE_EXISTS);
  EXPECT_EQ(TryOpen(c, "bare", kIndex, kRead), ORVDIR_ERR_NO_SUCH_VALUE);
  EXPECT_EQ(AddToClass(c, "Plain", {"Loose", "Ghost"}), ORVDIR_ERR_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(AddToClass(c, "Plain", {"Loose"}), ORVDIR_OK);  // Loose was not added before
  // A value that is already there is left as it was.
  ORVDIR_STREAM stream;
  // The value starts out empty, so it is given four bytes first; otherwise a refused request that
  // emptied it would go unnoticed.
  ASSERT_EQ(OrvDirOpenStream(c, "reg", kData, kReadWrite, &stream), ORVDIR_OK);
  uint32_t written;
  ASSERT_NE(WriteFile(stream, "data", 4, &written, nullptr), 0);
  CloseHandle(stream);
  EXPECT_EQ(AddValues(c, "reg", {kData}), ORVDIR_ERR_VALUE_EXISTS);
  ASSERT_EQ(OrvDirOpenStream(c, "reg", kData, kRead, &stream), ORVDIR_OK);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_NE(GetFileInformationByHandle(stream, &info), 0);
  // Four bytes, as written: the refused request neither replaced the value with a new empty one
  // nor cut it short.
  EXPECT_EQ(info.nFileSizeLow, 4u);
  CloseHandle(stream);
}

TEST_P(DirectoryCodes, AClassListsAnAttributeOnlyAfterItIsDefined) {
  TestDirectory dir(GetParam());
  const ORVDIR_CONTEXT c = dir.context();
  // The same request is made before and after the definition, so the definition is the only thing
  // that can change the answer.
  EXPECT_EQ(AddToClass(c, TestDirectory::kClassName, {"Later"}), ORVDIR_ERR_NO_SUCH_ATTRIBUTE);
  ASSERT_EQ(DefineStreamAttribute(c, "Later"), ORVDIR_OK);
  EXPECT_EQ(AddToClass(c, TestDirectory::kClassName, {"Later"}), ORVDIR_OK);
  // The object is made after its class has grown. The steps that follow go from listed attribute
  // to value to open stream, and each depends on the one before.
  ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
  EXPECT_EQ(AddValues(c, "reg", {"Later"}), ORVDIR_OK);
  EXPECT_EQ(TryOpen(c, "reg", "Later", kReadWrite), ORVDIR_OK);
}

TEST_P(DirectoryCodes, ReadOnlyCanBeLiftedAgain) {
  TestDirectory dir(GetParam());
  ASSERT_NO_FATAL_FAILURE(BuildTree(dir));
  const ORVDIR_CONTEXT c = dir.context();
  EXPECT_EQ(OrvDirSetReadOnly(c, "locked", 1), ORVDIR_OK);  // already read-only: no change
  EXPECT_EQ(OrvDirSetReadOnly(c, "locked", 0), ORVDIR_OK);
  // Both refusals of a read-only object must be gone: this open was answered with REFUSED before,
  // and the request below with NO_ACCESS.
  EXPECT_EQ(TryOpen(c, "locked", kData, kReadWrite), ORVDIR_OK);
  EXPECT_EQ(AddValues(c, "locked", {kIndex}), ORVDIR_OK);
}

TEST_P(DirectoryCodes, AFreedOrUnknownContextIsRefused) {
  ORVDIR_CONTEXT freed;
  {
    // The inner block ends the directory's life, and its context with it, so that only the
    // handle's number is left to try.
    TestDirectory dir(GetParam());
    freed = dir.context();
  }
  // Tries a handle that was once good, zero, and the largest 32-bit number. The braces give all
  // three the same type, which the list in a range-for requires.
  for (ORVDIR_CONTEXT c : {freed, ORVDIR_CONTEXT{0}, ORVDIR_CONTEXT{0xFFFFFFFF}}) {
    EXPECT_EQ(OrvDirCreateClass(c, "X"), ORVDIR_ERR_BAD_CONTEXT);
    // No object "reg" exists for these handles, yet the answer is BAD_CONTEXT and not
    // NO_SUCH_OBJECT: the context is judged before the names are looked up.
    EXPECT_EQ(TryOpen(c, "reg", kData, kRead), ORVDIR_ERR_BAD_CONTEXT);
    EXPECT_EQ(OrvDirIsStreamLocked(c, "reg", kData), ORVDIR_ERR_BAD_CONTEXT);
    EXPECT_EQ(AddValues(c, "reg", {kData}), ORVDIR_ERR_BAD_CONTEXT);
    // Freeing is checked like any other call, so a second free is reported and does no more than
    // that.
    EXPECT_EQ(OrvDirFreeContext(c), ORVDIR_ERR_BAD_CONTEXT);
  }
}

// The backends are listed outright, so one that is unavailable still appears in the results, with
// SetUp deciding whether its tests run.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCodes,
                         ::testing::Values(Backend::kMemory, Backend::kLocalTree, Backend::kLdap),
                         [](const auto &info) { return BackendName(info.param); });

}  // namespace
