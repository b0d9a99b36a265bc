// A registry whose user dies in the middle of its work: the streams are cut
// off after every single write in turn (a power cut), and a child process
// working on a local tree is killed outright. Each time the next open must
// recover a sound registry that holds every change acknowledged before the
// end and none that was undone before it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "reliability/reliability_fixture.h"
#include "support/faulty_stream.h"
#include "support/scoped_stream_wrapper.h"

namespace orv::reliability_test {
namespace {

using test_support::FaultInjector;
using test_support::FaultPlan;
using test_support::InjectFaults;
using test_support::ScopedStreamWrapper;

constexpr const char *kObject = "reg";

struct Outcome {
  int32_t acknowledged = -1;  // ops whose every write reached the streams; -1: not the open
  uint64_t total_writes = 0;
};

// Opens, runs every op and closes, with all writes after the k-th lost (k = 0:
// none lost). The process goes on after the cut, as it would not know.
Outcome RunUntilCut(ORVDIR_CONTEXT context, const Workload &workload, uint64_t k) {
  auto injector = std::make_shared<FaultInjector>(FaultPlan{.power_cut_after_write = k});
  ScopedStreamWrapper faults(InjectFaults(injector));
  Outcome outcome;
  auto reached = [&]() { return k == 0 || injector->writes() <= k; };
  TKORV_HANDLE h = nullptr;
  const int32_t opened = TKORVOpen(context, kObject, &h, kMultiValue);
  if (opened == TKORV_OK && reached()) outcome.acknowledged = 0;
  for (size_t i = 0; i < workload.ops.size(); ++i) {
    workload.ops[i].Apply(context, kObject, &h);
    if (outcome.acknowledged == static_cast<int32_t>(i) && reached()) outcome.acknowledged = static_cast<int32_t>(i + 1);
  }
  if (h != nullptr) TKORVClose(h);
  outcome.total_writes = injector->writes();
  return outcome;
}

// Opens the registry left behind (recovering it), checks what it holds
// against the states around the cut, and that both streams are sound.
void ExpectRecovered(ORVDIR_CONTEXT context, const std::vector<Contents> &expected,
                     int32_t acknowledged) {
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(context, kObject, &h, kMultiValue), TKORV_OK);
  const Contents got = Contents::Of(h);
  const size_t before = static_cast<size_t>(std::max(acknowledged, 0));
  const size_t after = std::min(before + (acknowledged >= 0 ? 1 : 0), expected.size() - 1);
  ExpectContentsBetween(got, expected[before], expected[after]);
  // The recovered registry takes changes again and keeps them.
  uint16_t length = 3;
  EXPECT_EQ(TKORVWriteValue(h, "AFTER", "V", "new", 208, &length), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(context, kObject);
}

TEST(PowerCutTest, EveryWriteInTurnIsTheLastToReachTheStreams) {
  const Workload workload = Workload::Standard();
  const std::vector<Contents> expected = workload.ExpectedContents();
  uint64_t total = 0;
  {
    TestDirectory directory(TestDirectory::Backend::kMemory);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    const Outcome clean = RunUntilCut(directory.context(), workload, 0);
    ASSERT_EQ(clean.acknowledged, static_cast<int32_t>(workload.ops.size()));
    total = clean.total_writes;
    ExpectRecovered(directory.context(), expected, clean.acknowledged);
  }
  ASSERT_GT(total, workload.ops.size());
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("power cut after write " + std::to_string(k) + " of " + std::to_string(total));
    TestDirectory directory(TestDirectory::Backend::kMemory);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    const Outcome cut = RunUntilCut(directory.context(), workload, k);
    ExpectRecovered(directory.context(), expected, cut.acknowledged);
    if (HasFailure()) return;  // one cut point's report is enough to go on
  }
}

// An overwrite of a value cut off after any of its writes leaves the old
// value or the new one, never none: the old instance stays whole until the
// one write that replaces it.
struct OverwriteCase {
  const char *name;
  uint32_t flags;      // the handle that overwrites
  int old_instances;   // written through a multi-value handle beforehand
};

class OverwriteCutTest : public ::testing::TestWithParam<OverwriteCase> {};

// Writes the old instances, then overwrites them with every write after the
// k-th lost; returns how many writes the overwrite's run made in all.
uint64_t OverwriteWithCut(ORVDIR_CONTEXT context, const OverwriteCase &c, uint64_t k) {
  TKORV_HANDLE h = nullptr;
  EXPECT_EQ(TKORVOpen(context, kObject, &h, kMultiValue), TKORV_OK);
  std::vector<ValueListNode> nodes(static_cast<size_t>(c.old_instances));
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i] = {const_cast<char *>("old"), 3, 0, i + 1 < nodes.size() ? &nodes[i + 1] : nullptr};
  }
  EXPECT_EQ(TKORVWriteMultiValue(h, "K", "V", 208, nodes.data()), TKORV_OK);
  uint16_t length = 5;
  EXPECT_EQ(TKORVWriteValue(h, "OTHER", "V", "other", 208, &length), TKORV_OK);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);

  auto injector = std::make_shared<FaultInjector>(FaultPlan{.power_cut_after_write = k});
  ScopedStreamWrapper faults(InjectFaults(injector));
  h = nullptr;
  if (TKORVOpen(context, kObject, &h, c.flags) == TKORV_OK) {
    length = 3;
    (void)TKORVWriteValue(h, "K", "V", "new", 208, &length);
    (void)TKORVClose(h);
  }
  return injector->writes();
}

TEST_P(OverwriteCutTest, LeavesTheOldValueOrTheNew) {
  const OverwriteCase &c = GetParam();
  uint64_t total = 0;
  {
    TestDirectory directory(TestDirectory::Backend::kMemory);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    total = OverwriteWithCut(directory.context(), c, 0);
  }
  ASSERT_GT(total, 0u);
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("power cut after write " + std::to_string(k) + " of " + std::to_string(total));
    TestDirectory directory(TestDirectory::Backend::kMemory);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    OverwriteWithCut(directory.context(), c, k);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, kMultiValue), TKORV_OK);
    ValueListNode *list = nullptr;
    uint16_t count = 0;
    uint8_t type = 0;
    ASSERT_EQ(TKORVGetMultiValue(h, "K", "V", &type, &list, &count), TKORV_OK);
    EXPECT_GE(count, 1) << "the value vanished";
    for (ValueListNode *n = list; n != nullptr; n = n->next) {
      const std::string data(static_cast<const char *>(n->data), n->length);
      EXPECT_TRUE(data == "old" || data == "new") << data;
    }
    TKORVFreeValueList(list);
    char buffer[8] = {};
    uint16_t length = sizeof buffer;
    EXPECT_EQ(TKORVGetValue(h, "OTHER", "V", buffer, &type, &length), TKORV_OK);
    EXPECT_EQ(std::string(buffer, length), "other");
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(directory.context(), kObject);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handles, OverwriteCutTest,
    ::testing::Values(OverwriteCase{"OneInstanceSingleValueHandle", 0, 1},
                      OverwriteCase{"FirstOfThreeSingleValueHandle", 0, 3},
                      OverwriteCase{"AllOfThreeMultiValueHandle", kMultiValue, 3}),
    [](const ::testing::TestParamInfo<OverwriteCase> &info) { return std::string(info.param.name); });

// A child process runs a long workload on a local tree and reports each op
// it finished through a pipe; it is killed with SIGKILL while it works.
TEST(KillTest, ChildKilledInTheMiddleOfItsWorkLeavesARecoverableRegistry) {
  const Workload workload = Workload::Generated(200000);
  for (size_t kill_after : {size_t{0}, size_t{1}, size_t{40}, size_t{300}}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " acknowledged ops");
    TestDirectory directory(TestDirectory::Backend::kLocalTree);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      TKORV_HANDLE h = nullptr;
      if (TKORVOpen(directory.context(), kObject, &h, kMultiValue) != TKORV_OK) _exit(2);
      const char done = 1;
      if (write(acks[1], &done, 1) != 1) _exit(3);
      for (const Op &op : workload.ops) {
        if (op.Apply(directory.context(), kObject, &h) == TKORV_ERR_FAILED) _exit(4);
        if (write(acks[1], &done, 1) != 1) _exit(3);
      }
      _exit(5);  // never reached before the kill
    }
    close(acks[1]);
    char byte = 0;
    size_t received = 0;  // the open, then one per op
    while (received < kill_after + 1 && read(acks[0], &byte, 1) == 1) ++received;
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed: " << status;
    while (read(acks[0], &byte, 1) == 1) ++received;
    close(acks[0]);
    ASSERT_GE(received, 1u) << "the child never opened the registry";
    const size_t acknowledged = received - 1;
    const std::vector<Contents> around = workload.ExpectedContents(acknowledged, acknowledged + 1);
    ASSERT_EQ(around.size(), 2u);
    ExpectRecovered(directory.context(), {around[0], around[1]}, 0);
  }
}

}  // namespace
}  // namespace orv::reliability_test
