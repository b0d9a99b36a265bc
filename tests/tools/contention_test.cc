// orvreg beside another holder of the registry: a holder in this process
// stands in for another program.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvreg_runner.h"
#include "tkorv.h"

namespace orvreg_test {
namespace {

// The registry of object PC held open, as a program that uses it would.
class Holder {
 public:
  explicit Holder(const OrvregRunner &runner) {
    (void)OrvDirInitializeClient(nullptr, nullptr);
    EXPECT_EQ(OrvDirCreateContext(runner.tree().c_str(), &context_), ORVDIR_OK);
    EXPECT_EQ(TKORVOpen(context_, "PC", &handle_, 0), TKORV_OK);
  }
  ~Holder() {
    Close();
    (void)OrvDirFreeContext(context_);
  }
  void Close() {
    if (handle_ != nullptr) {
      EXPECT_EQ(TKORVClose(handle_), TKORV_OK);
    }
    handle_ = nullptr;
  }
  int32_t Write(const std::string &key, const std::string &data) {
    uint16_t length = static_cast<uint16_t>(data.size());
    return TKORVWriteValue(handle_, key.c_str(), "V", data.data(), 208, &length);
  }
  ORVDIR_CONTEXT context() const { return context_; }

 private:
  ORVDIR_CONTEXT context_ = 0;
  TKORV_HANDLE handle_ = nullptr;
};

TEST(Contention, CommandsThatNeedTheRegistryAloneRefuseAHeldOneAndChangeNothing) {
  OrvregRunner runner("contention_refused");
  runner.MakeRegistry();
  runner.Ok({"-o", "PC", "set", "K", "V", "--string", "before"});
  Holder holder(runner);
  ASSERT_EQ(holder.Write("HELD", "written while held"), TKORV_OK);
  const std::string index = OrvregRunner::ReadFile(runner.IndexStreamFile());
  const std::string data = OrvregRunner::ReadFile(runner.DataStreamFile());

  const struct {
    std::vector<std::string> args;
    int status;
    const char *err;
  } cases[] = {
      {{"rebuild-index"}, 3, "in use by another program"},
      {{"zero"}, 3, "in use by another program"},
      {{"set", "K", "V", "--string", "changed"}, 3, "in use by another program"},
      {{"delete-key", "K"}, 3, "in use by another program"},
      {{"object", "remove", "PC"}, 3, "ORVDIR_ERR_LOCKED (-673)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"-o", "PC"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = runner.Run(args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(OrvregRunner::ReadFile(runner.IndexStreamFile()), index);
    EXPECT_EQ(OrvregRunner::ReadFile(runner.DataStreamFile()), data);
  }
  // A sound registry is sound while held, too.
  const RunResult check = runner.Run({"-o", "PC", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "2 live records, 2 index entries: sound\n");
  // Reading needs no lock: the records are read straight from the streams.
  const RunResult keys = runner.Run({"-o", "PC", "keys"});
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out, "HELD\nK\n");
  EXPECT_NE(keys.err.find("in use by another program; read straight from its streams"),
            std::string::npos)
      << keys.err;
  // The holder's writes still land, and are there once it closes.
  ASSERT_EQ(holder.Write("LATER", "after the refusals"), TKORV_OK);
  holder.Close();
  EXPECT_EQ(runner.Ok({"-o", "PC", "keys"}), "HELD\nK\nLATER\n");
  EXPECT_EQ(runner.Ok({"-o", "PC", "check"}), "3 live records, 3 index entries: sound\n");
}

// A writer opens, writes and closes over and over while the command runs:
// it must never see a registry emptied under it, and the command must never
// call the sound registry damaged.
void RaceWriterAgainst(const OrvregRunner &runner, const std::vector<std::string> &command,
                       const std::set<int> &allowed_statuses) {
  std::atomic<bool> stop{false};
  std::vector<std::string> stored;
  int failed_opens = 0;
  std::thread writer([&] {
    (void)OrvDirInitializeClient(nullptr, nullptr);
    ORVDIR_CONTEXT context = 0;
    ASSERT_EQ(OrvDirCreateContext(runner.tree().c_str(), &context), ORVDIR_OK);
    for (int i = 0; !stop.load(); ++i) {
      TKORV_HANDLE h = nullptr;
      if (TKORVOpen(context, "PC", &h, 0) != TKORV_OK) {
        ++failed_opens;  // the command holds the lock: come back later
        continue;
      }
      const std::string key = "W" + std::to_string(i);
      uint16_t length = 1;
      if (TKORVWriteValue(h, key.c_str(), "V", "x", 208, &length) == TKORV_OK) stored.push_back(key);
      EXPECT_EQ(TKORVClose(h), TKORV_OK);
    }
    (void)OrvDirFreeContext(context);
  });
  std::vector<std::string> args = {"-o", "PC"};
  args.insert(args.end(), command.begin(), command.end());
  for (int round = 0; round < 15; ++round) {
    const RunResult result = runner.Run(args);
    EXPECT_EQ(allowed_statuses.count(result.status), 1u)
        << "round " << round << ": status " << result.status << "\n" << result.out << result.err;
  }
  stop = true;
  writer.join();
  const std::string keys = runner.Ok({"-o", "PC", "keys"});
  for (const std::string &key : stored) {
    EXPECT_NE(keys.find(key + "\n"), std::string::npos) << key << " was acknowledged and lost";
  }
  const RunResult check = runner.Run({"-o", "PC", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(Contention, RebuildIndexHoldsTheLockThroughout) {
  OrvregRunner runner("contention_rebuild");
  runner.MakeRegistry();
  for (int i = 0; i < 30; ++i) runner.Ok({"-o", "PC", "set", "K" + std::to_string(i), "V", "--string", "x"});
  RaceWriterAgainst(runner, {"rebuild-index"}, {0, 3});
}

TEST(Contention, CheckNeverCallsASoundRegistryDamaged) {
  OrvregRunner runner("contention_check");
  runner.MakeRegistry();
  for (int i = 0; i < 30; ++i) runner.Ok({"-o", "PC", "set", "K" + std::to_string(i), "V", "--string", "x"});
  RaceWriterAgainst(runner, {"check"}, {0, 3});
}

}  // namespace
}  // namespace orvreg_test
