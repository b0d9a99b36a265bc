// lock show and unlock on a folder, where the lock is the system's: its
// holder is named while it runs, and there is never a lock left to remove.
#include <gtest/gtest.h>

#include <string>

#include "holder_process.h"
#include "orvreg_runner.h"

namespace orvreg_test {
namespace {

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(LockCommands, OnAFolderTheHolderIsNamedWhileItRunsAndNothingOutlivesIt) {
  OrvregRunner runner("lock-commands-folder");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "set", "Soft", "V", "--string", "x"});
  EXPECT_EQ(runner.Ok({"-o", "PC", "lock", "show"}), "");
  {
    HolderProcess holder(runner.tree(), "PC");
    ASSERT_GT(holder.pid(), 0);
    const std::string shown = runner.Ok({"-o", "PC", "lock", "show"});
    EXPECT_TRUE(Has(shown, "\"ORV:Registry Index\" alive: held by pid " +
                               std::to_string(holder.pid()) + " (started "))
        << shown;
    EXPECT_TRUE(Has(shown, "on this machine (the system's lock, which ends with its process)"))
        << shown;
    const RunResult refused = runner.Run({"-o", "PC", "unlock"});
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_TRUE(Has(refused.err, "in use")) << refused.err;
  }
  EXPECT_EQ(runner.Ok({"-o", "PC", "lock", "show"}), "") << "a lock outlived its process";
  EXPECT_EQ(runner.Ok({"-o", "PC", "unlock"}),
            "nothing to unlock: no stream of \"PC\" is locked\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "get", "Held", "V", "--string"}), "by the child\n");

  const RunResult missing = runner.Run({"-o", "MISSING", "lock", "show"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "ORVDIR_ERR_NO_SUCH_OBJECT")) << missing.err;
}

}  // namespace
}  // namespace orvreg_test
