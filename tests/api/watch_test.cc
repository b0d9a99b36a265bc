// Watching a registry: the changes each kind of export must give, on every
// store, and the watch's own calls (its descriptor, cancel, bad arguments).
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvwatch.h"
#include "support/test_directory.h"
#include "support/watch_cases.h"
#include "support/watch_events.h"
#include "tkorv.h"

namespace orv {
namespace {

using test_support::CollectChanges;
using test_support::TestDirectory;
namespace watch_cases = test_support::watch_cases;
using Backend = TestDirectory::Backend;
using namespace std::chrono_literals;

using watch_cases::kObject;
using watch_cases::kWatched;
// Long enough for the LDAP store's poll of a server without persistent
// searches (once a second); the waits end as soon as the changes are in.
constexpr auto kEventLimit = 10s;
// How long a watch must stay quiet once it has given a case's changes.
constexpr int32_t kQuietMs = 300;

// Google Test's ASSERT macros return from the function they stand in, so a failed write here ends
// this helper, records the failure and lets the calling test run on.
void Write(TKORV_HANDLE h, const char *key, const char *value, uint8_t type,
           const std::string &data) {
  // The shared helper reports success as an empty string; on a failure its text appears in the
  // assertion's output.
  ASSERT_EQ(watch_cases::Write(h, key, value, type, data), "");
}

// A registry open in multi-value mode, holding what watch_cases::Fill writes.
class WatchTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Each step needs the one before it: the object must exist before TKORVOpen, and the open handle
  // is what Fill writes through. EachChangeGivesItsEvents also calls this by hand, once for each
  // case.
  void SetUp() override {
    // The skip returns before directory_ and h_ are set, and TearDown still runs afterwards, which
    // is why it tests h_ for null.
    if (!TestDirectory::Available(GetParam())) GTEST_SKIP() << "slapd is not installed";
    directory_ = std::make_unique<TestDirectory>(GetParam());
    ASSERT_EQ(directory_->AddObject(kObject), ORVDIR_OK);
    ASSERT_EQ(TKORVOpen(context(), kObject, &h_, TKORV_OPEN_MULTI_VALUE), TKORV_OK);
    ASSERT_EQ(watch_cases::Fill(h_), "");
  }
  // h_ keeps its old value here, so a test that closes the registry early, or calls this by hand,
  // has to set h_ to null itself.
  void TearDown() override {
    if (h_ != nullptr) TKORVClose(h_);
  }
  ORVDIR_CONTEXT context() const { return directory_->context(); }

  // TearDown runs before the members are destroyed, so the registry handle is closed while its
  // directory still exists.
  std::unique_ptr<TestDirectory> directory_;
  TKORV_HANDLE h_ = nullptr;
};

// Frees the watch on every way out of a test.
class Watch {
 public:
  // The result is stored and not asserted, because ASSERT macros cannot be used in a constructor;
  // each test checks result() first.
  Watch(ORVDIR_CONTEXT context, const char *key) {
    result_ = OrvWatchCreate(context, kObject, key, 0, &handle_);
  }
  // A Watch is a local of the test body, so it is freed before TearDown closes the registry and
  // before the context goes away.
  ~Watch() {
    if (handle_ != nullptr) OrvWatchFree(handle_);
  }
  int32_t result() const { return result_; }
  ORVWATCH_HANDLE get() const { return handle_; }

 private:
  // Starts null so that the destructor skips OrvWatchFree when the create call gave no handle.
  ORVWATCH_HANDLE handle_ = nullptr;
  int32_t result_;
};

TEST_P(WatchTest, EachChangeGivesItsEvents) {
  for (const watch_cases::ChangeCase &c : watch_cases::ChangeCases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new directory, so the changes of one case cannot show up in the
    // events or the contents of the next.
    TearDown();
    h_ = nullptr;
    SetUp();
    // The watch is created after SetUp has filled the registry; the expected lists hold what the
    // case's change does and nothing from the filling.
    Watch watch(context(), kWatched);
    ASSERT_EQ(watch.result(), ORVDIR_OK);
    ASSERT_EQ(c.change(context(), h_), "");
    // Some changes must give no event. Here the whole two seconds have to pass, since silence can
    // be shown only by waiting.
    if (c.expected.empty()) {
      OrvWatchEvents *events = nullptr;
      const int32_t waited = OrvWatchWait(watch.get(), 2000, &events);
      EXPECT_EQ(waited, ORVWATCH_TIMED_OUT);
      if (waited == 0) OrvWatchFreeEvents(events);
      continue;
    }
    const auto got = CollectChanges(watch.get(), c.expected.size(), kEventLimit);
    EXPECT_EQ(got.lines, c.expected);
    EXPECT_EQ(got.lists, 1) << "one export's changes come as one list";
    EXPECT_FALSE(got.reset);
    // Asks for one more change and expects none within kQuietMs, which catches events reported
    // twice. The front() call is evaluated only when the expectation fails, so the list is not
    // empty then.
    const auto more = CollectChanges(watch.get(), 1, std::chrono::milliseconds(kQuietMs));
    EXPECT_TRUE(more.lines.empty()) << more.lines.front();
  }
}

// Four commits give three lines: the two writes to Temp collapse into one "value+" with the last
// data, b, and no "value~" for the step from a to b.
TEST_P(WatchTest, CommitsBetweenTwoWaitsComeAsTheirNetChange) {
  Watch watch(context(), "");
  ASSERT_EQ(watch.result(), ORVDIR_OK);
  Write(h_, "Temp", "V", 208, "a");
  Write(h_, "Temp", "V", 208, "b");
  ASSERT_EQ(TKORVDeleteValue(h_, "Software\\AcmeX", "Other"), TKORV_OK);
  // Success here, and not TKORV_ERR_KEY_EXISTS, shows that the key went away with its value. As it
  // is back before the wait, no "key-" or "key+" line is expected for it.
  ASSERT_EQ(TKORVCreateKey(h_, "Software\\AcmeX"), TKORV_OK);
  // Every commit's notice has come and gone before the one wait.
  std::this_thread::sleep_for(GetParam() == Backend::kLdap ? 2500ms : 300ms);
  const auto got = CollectChanges(watch.get(), 3, kEventLimit);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"value- SOFTWARE\\ACMEX OTHER 208 0 x",
                                                 "key+ TEMP", "value+ TEMP V 208 0 b"}));
  EXPECT_EQ(got.lists, 1);
}

// The first write gives two events, the new key and its value; the second changes that value and
// gives one. Taking both events first keeps the first commit out of the second list.
TEST_P(WatchTest, GenerationRisesWithEachReportedChange) {
  Watch watch(context(), "");
  ASSERT_EQ(watch.result(), ORVDIR_OK);
  Write(h_, "G", "V", 208, "1");
  const auto first = CollectChanges(watch.get(), 2, kEventLimit);
  ASSERT_EQ(first.lines.size(), 2u);
  Write(h_, "G", "V", 208, "2");
  const auto second = CollectChanges(watch.get(), 1, kEventLimit);
  ASSERT_EQ(second.lines, (std::vector<std::string>{"value~ G V 208 0 2"}));
  EXPECT_GT(second.generation, first.generation);
}

TEST_P(WatchTest, DescriptorIsReadableExactlyWhileAChangeWaits) {
  Watch watch(context(), kWatched);
  ASSERT_EQ(watch.result(), ORVDIR_OK);
  int32_t fd = -1;
  ASSERT_EQ(OrvWatchDescriptor(watch.get(), &fd), ORVDIR_OK);
  ASSERT_GE(fd, 0);
  pollfd one{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&one, 1, 0), 0) << "nothing has changed yet";
  // A change beside the key does not wake the caller.
  Write(h_, "Elsewhere", "V", 208, "x");
  // For this poll a return of 0 is the pass: the full time went by without a wake-up. The LDAP
  // store gets 2500 ms, enough for two of its once-a-second polls.
  EXPECT_EQ(::poll(&one, 1, GetParam() == Backend::kLdap ? 2500 : 300), 0);
  Write(h_, "Software\\Acme", "Path", 208, "/new");
  // Path already exists under the watched key, so this write is a single change, which the count
  // of 1 below relies on.
  EXPECT_EQ(::poll(&one, 1, static_cast<int>(std::chrono::milliseconds(kEventLimit).count())), 1);
  OrvWatchEvents *events = nullptr;
  ASSERT_EQ(OrvWatchWait(watch.get(), 0, &events), 0) << "readable: a wait returns at once";
  EXPECT_EQ(events->count, 1u);
  EXPECT_EQ(OrvWatchFreeEvents(events), ORVDIR_OK);
  EXPECT_EQ(::poll(&one, 1, 0), 0) << "taken: no longer readable";
}

TEST_P(WatchTest, CancelEndsAWaitInAnotherThreadAndEveryLaterOne) {
  Watch watch(context(), kWatched);
  ASSERT_EQ(watch.result(), ORVDIR_OK);
  // Written by the waiting thread and read after join(), which orders the two accesses. The start
  // value 0 differs from ORVWATCH_CANCELLED, so it cannot pass by itself.
  int32_t waited = 0;
  std::thread waiter([&] {
    OrvWatchEvents *events = nullptr;
    waited = OrvWatchWait(watch.get(), ORVWATCH_FOREVER, &events);
    if (waited == 0) OrvWatchFreeEvents(events);
  });
  // Gives the thread time to enter the wait. If it is slower than that, the test still holds,
  // because a wait begun after the cancel returns the same code.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(OrvWatchCancel(watch.get()), ORVDIR_OK);
  waiter.join();
  EXPECT_EQ(waited, ORVWATCH_CANCELLED);
  OrvWatchEvents *events = nullptr;
  EXPECT_EQ(OrvWatchWait(watch.get(), 0, &events), ORVWATCH_CANCELLED);
  EXPECT_EQ(events, nullptr);
  int32_t fd = -1;
  ASSERT_EQ(OrvWatchDescriptor(watch.get(), &fd), ORVDIR_OK);
  pollfd one{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&one, 1, 0), 1) << "a cancelled watch's descriptor stays readable";
}

TEST_P(WatchTest, RemovedObjectReportsEveryKeyGone) {
  Watch watch(context(), "Software\\Acme\\Sub");
  ASSERT_EQ(watch.result(), ORVDIR_OK);
  ASSERT_EQ(TKORVClose(h_), TKORV_OK);
  // The handle is closed already; null keeps TearDown from closing it a second time.
  h_ = nullptr;
  ASSERT_EQ(OrvDirRemoveObject(context(), kObject), ORVDIR_OK);
  const auto got = CollectChanges(watch.get(), 2, kEventLimit);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"value- SOFTWARE\\ACME\\SUB MODE 209 0 on",
                                                 "key- SOFTWARE\\ACME\\SUB"}));
}

TEST_P(WatchTest, BadArgumentsAreRefusedAndChangeNothing) {
  // Starts as a non-null value that is no watch, so the null check after the refused call proves
  // that the call itself cleared it.
  ORVWATCH_HANDLE watch = reinterpret_cast<ORVWATCH_HANDLE>(this);
  EXPECT_EQ(OrvWatchCreate(context(), kObject, "", 1, &watch), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(watch, nullptr);
  EXPECT_EQ(OrvWatchCreate(context(), nullptr, "", 0, &watch), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchCreate(context(), kObject, "", 0, nullptr), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchCreate(context(), "missing", "", 0, &watch), ORVDIR_ERR_NO_SUCH_OBJECT);
  EXPECT_EQ(OrvWatchCreate(0, kObject, "", 0, &watch), ORVDIR_ERR_BAD_CONTEXT);
  // One character past the limit, the shortest key name that must be refused.
  const std::string long_key(TKORV_MAX_KEY_NAME + 1, 'K');
  EXPECT_EQ(OrvWatchCreate(context(), kObject, long_key.c_str(), 0, &watch), ORVDIR_ERR_BAD_NAME);
  EXPECT_EQ(watch, nullptr);

  // A null key name is accepted, unlike the null object name refused above.
  ASSERT_EQ(OrvWatchCreate(context(), kObject, nullptr, 0, &watch), ORVDIR_OK);
  OrvWatchEvents *events = nullptr;
  EXPECT_EQ(OrvWatchWait(watch, -2, &events), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchWait(watch, 0, nullptr), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchWait(watch, 0, &events), ORVWATCH_TIMED_OUT);
  OrvWatchEvents foreign{};
  EXPECT_EQ(OrvWatchFreeEvents(&foreign), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchFreeEvents(nullptr), ORVDIR_ERR_BAD_ARGUMENT);
  // Starts at 0, a possible descriptor number, so the -1 expected below must have been written by
  // the refused call.
  int32_t fd = 0;
  EXPECT_EQ(OrvWatchDescriptor(watch, nullptr), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchFree(watch), ORVDIR_OK);
  // A freed watch is unknown to every call.
  EXPECT_EQ(OrvWatchWait(watch, 0, &events), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchDescriptor(watch, &fd), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(OrvWatchCancel(watch), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvWatchFree(watch), ORVDIR_ERR_BAD_ARGUMENT);
  // The registry is as it was.
  uint8_t type = 0;
  char buffer[TKORV_MAX_VALUE_LENGTH];
  uint16_t length = sizeof buffer;
  ASSERT_EQ(TKORVGetValue(h_, "Software\\Acme", "Path", buffer, &type, &length), TKORV_OK);
  EXPECT_EQ(std::string(buffer, length), "/usr/lib/acme");
}

INSTANTIATE_TEST_SUITE_P(Stores, WatchTest,
                         ::testing::Values(Backend::kMemory, Backend::kLocalTree, Backend::kLdap),
                         [](const ::testing::TestParamInfo<Backend> &info) {
                           // These names become part of the test names, where Google Test allows
                           // letters, digits and underscores only.
                           switch (info.param) {
                             case Backend::kMemory: return std::string("Memory");
                             case Backend::kLocalTree: return std::string("LocalTree");
                             case Backend::kLdap: return std::string("Ldap");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace orv
