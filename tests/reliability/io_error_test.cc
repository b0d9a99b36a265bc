// A read or a write of the streams that fails, each one of a workload in
// turn: the export that needed it reports TKORV_ERR_FAILED and no success,
// the registry then refuses further work until it is closed, and the next
// open recovers a sound registry that holds what was acknowledged.
#include <gtest/gtest.h>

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

enum class Transfer { kRead, kWrite };

uint64_t Count(const FaultInjector &injector, Transfer transfer) {
  return transfer == Transfer::kRead ? injector.reads() : injector.writes();
}

class IoErrorTest : public ::testing::TestWithParam<Transfer> {};

// Runs the workload with the k-th transfer failing (k = 0: none) and checks
// the results as it goes. Returns the transfers counted, and sets *failed_op
// to the op that met the failure: -1 the open, ops.size() the final close.
uint64_t RunWithFailure(ORVDIR_CONTEXT context, const Workload &workload, Transfer transfer,
                        uint64_t k, int32_t *failed_op) {
  FaultPlan plan;
  if (transfer == Transfer::kRead) plan.fail_read = k;
  if (transfer == Transfer::kWrite) plan.fail_write = k;
  auto injector = std::make_shared<FaultInjector>(plan);
  ScopedStreamWrapper faults(InjectFaults(injector));
  const int32_t ops = static_cast<int32_t>(workload.ops.size());
  auto hit = [&]() { return k != 0 && Count(*injector, transfer) >= k; };
  *failed_op = ops + 1;  // none

  TKORV_HANDLE h = nullptr;
  const int32_t opened = TKORVOpen(context, kObject, &h, kMultiValue);
  if (hit()) {
    *failed_op = -1;
    EXPECT_NE(opened, TKORV_OK) << "an open whose transfer failed reported success";
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) TKORVClose(h);
    return Count(*injector, transfer);
  }
  EXPECT_EQ(opened, TKORV_OK);
  for (int32_t i = 0; i < ops; ++i) {
    const Op &op = workload.ops[static_cast<size_t>(i)];
    const int32_t result = op.Apply(context, kObject, &h);
    if (!hit()) {
      EXPECT_NE(result, TKORV_ERR_FAILED) << "op " << i << " failed without a failed transfer";
      continue;
    }
    *failed_op = i;
    EXPECT_EQ(result, TKORV_ERR_FAILED) << "op " << i << " met the failed transfer";
    if (op.kind != Op::kReopen) {
      // Everything on the table is refused now, reading and changing alike.
      EXPECT_EQ(TKORVCreateKey(h, "PROBE"), TKORV_ERR_FAILED);
      KeyListNode *keys = nullptr;
      EXPECT_EQ(TKORVEnumKeys(h, &keys), TKORV_ERR_FAILED);
      EXPECT_EQ(keys, nullptr);
    }
    if (h != nullptr) TKORVClose(h);
    return Count(*injector, transfer);
  }
  const int32_t closed = TKORVClose(h);
  if (hit()) {
    *failed_op = ops;
    EXPECT_EQ(closed, TKORV_ERR_FAILED) << "a close whose write failed reported success";
  } else {
    EXPECT_EQ(closed, TKORV_OK);
  }
  return Count(*injector, transfer);
}

TEST_P(IoErrorTest, EachTransferInTurnFails) {
  const Transfer transfer = GetParam();
  const Workload workload = Workload::Standard();
  const std::vector<Contents> expected = workload.ExpectedContents();
  const int32_t ops = static_cast<int32_t>(workload.ops.size());
  uint64_t total = 0;
  {
    TestDirectory directory(TestDirectory::Backend::kMemory);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    int32_t failed_op = 0;
    total = RunWithFailure(directory.context(), workload, transfer, 0, &failed_op);
    ASSERT_EQ(failed_op, ops + 1);
  }
  ASSERT_GT(total, 0u);
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("failed transfer " + std::to_string(k) + " of " + std::to_string(total));
    TestDirectory directory(TestDirectory::Backend::kMemory);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    int32_t failed_op = 0;
    RunWithFailure(directory.context(), workload, transfer, k, &failed_op);
    ASSERT_LE(failed_op, ops) << "the failure was never met";

    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, kMultiValue), TKORV_OK);
    const size_t before = static_cast<size_t>(std::clamp(failed_op, 0, ops));
    const size_t after = static_cast<size_t>(std::clamp(failed_op + 1, 0, ops));
    ExpectContentsBetween(Contents::Of(h), expected[before], expected[after]);
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(directory.context(), kObject);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(ReadsAndWrites, IoErrorTest,
                         ::testing::Values(Transfer::kRead, Transfer::kWrite),
                         [](const ::testing::TestParamInfo<Transfer> &info) {
                           return info.param == Transfer::kRead ? "Read" : "Write";
                         });

}  // namespace
}  // namespace orv::reliability_test
