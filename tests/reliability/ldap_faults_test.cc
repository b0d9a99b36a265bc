// An LDAP tree under a client killed at random inside its exports, and under
// a server that stops and starts again while a registry is open: the
// registry holds the state before the export or after it, never between,
// and an export that returned 0 is on the server. And a client stopped in
// the middle of its calls: an answer that came meanwhile is taken.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "directory/ldap/ldap_api.h"
#include "directory/ldap/ldap_connection.h"
#include "reliability/reliability_fixture.h"

namespace orv::reliability_test {
namespace {

using test_support::LdapServer;

constexpr const char *kObject = "reg";

// The registry's contents, or nullopt when it does not open.
std::optional<Contents> TryOpenAndList(ORVDIR_CONTEXT context) {
  TKORV_HANDLE h = nullptr;
  if (TKORVOpen(context, kObject, &h, kMultiValue) != TKORV_OK) return std::nullopt;
  const Contents got = Contents::Of(h);
  if (TKORVClose(h) != TKORV_OK) return std::nullopt;
  return got;
}

Contents OpenAndList(ORVDIR_CONTEXT context) {
  TKORV_HANDLE h = nullptr;
  EXPECT_EQ(TKORVOpen(context, kObject, &h, kMultiValue), TKORV_OK);
  if (h == nullptr) return {};
  const Contents got = Contents::Of(h);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  return got;
}

// Deletions of key trees, multi-value writes and overwrites, each a run of
// writes to both streams.
Workload HeavyWorkload() {
  Workload w;
  for (int i = 0; i < 400; ++i) {
    const std::string tree = "T" + std::to_string(i % 5);
    const std::string key = tree + "\\K" + std::to_string(i % 7);
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: w.ops.push_back({Op::kWriteMulti, key, "M", {"a" + n, "bb" + n, "ccc"}}); break;
      case 1: w.ops.push_back({Op::kWriteValue, key, "V", {"d" + n}}); break;
      case 2: w.ops.push_back({Op::kWriteValue, tree + "\\K" + std::to_string((i + 3) % 7), "V",
                               {std::string(300, 'x')}}); break;
      default: w.ops.push_back({Op::kDeleteKey, "T" + std::to_string((i / 4) % 5), "", {}}); break;
    }
  }
  return w;
}

TEST(LdapKillTest, AClientKilledAtRandomLeavesTheStateBeforeOrAfterAnExport) {
  if (!TestDirectory::Available(TestDirectory::Backend::kLdap)) {
    GTEST_SKIP() << LdapServer::kSkipMessage;
  }
  const Workload workload = HeavyWorkload();
  std::mt19937 random(20261223);
  for (int round = 0; round < 8; ++round) {
    const size_t kill_after = std::uniform_int_distribution<size_t>(0, 80)(random);
    const int delay_us = std::uniform_int_distribution<int>(0, 3000)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": killed " + std::to_string(delay_us) +
                 " us after " + std::to_string(kill_after) + " acknowledged ops");
    TestDirectory directory(TestDirectory::Backend::kLdap);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      ORVDIR_CONTEXT context = 0;
      if (OrvDirCreateContext(directory.tree().c_str(), &context) != ORVDIR_OK) _exit(1);
      TKORV_HANDLE h = nullptr;
      if (TKORVOpen(context, kObject, &h, kMultiValue) != TKORV_OK) _exit(2);
      const char done = 1;
      if (write(acks[1], &done, 1) != 1) _exit(3);
      for (const Op &op : workload.ops) {
        if (op.Apply(context, kObject, &h) != TKORV_OK) _exit(4);
        if (write(acks[1], &done, 1) != 1) _exit(3);
      }
      _exit(5);
    }
    close(acks[1]);
    char byte = 0;
    size_t received = 0;
    while (received < kill_after + 1 && read(acks[0], &byte, 1) == 1) ++received;
    usleep(static_cast<useconds_t>(delay_us));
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
    std::optional<Contents> opened = TryOpenAndList(directory.context());
    ASSERT_TRUE(opened.has_value()) << "the registry does not open after the kill";
    const Contents &got = *opened;
    EXPECT_TRUE(got == around[0] || got == around[1])
        << "got\n" << got.Describe() << "before\n" << around[0].Describe() << "after\n"
        << around[1].Describe();
    ExpectSoundStreams(directory.context(), kObject);
  }
}

// A client process stopped (SIGSTOP, a debugger, a host that froze) while it
// waited for an answer finds that answer there when it runs again: a search
// across a pause longer than the operation bound is no timeout. The holder's
// wait for the other provider reads its commit entry so; one that took the
// pause for a timeout reported a commit failed that was kept.
TEST(LdapClientPauseTest, ASearchAcrossAPauseOfTheClientGetsItsAnswer) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  LdapServer &server = LdapServer::Shared();
  ASSERT_TRUE(server.available());
  constexpr int kBoundSeconds = 2;
  int report[2], stop[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Searches one after another until told to stop; the first that fails
    // is reported by its code.
    ::close(report[0]);
    ::close(stop[1]);
    ::setenv("ORVDIR_LDAP_TIMEOUT", std::to_string(kBoundSeconds).c_str(), 1);
    std::unique_ptr<LdapConnection> connection;
    std::string line = "open failed\n";
    if (LdapConnection::Open(server.url(), &connection) == ORVDIR_OK) {
      line = "ready\n";
      if (::write(report[1], line.data(), line.size()) < 0) ::_exit(2);
      pollfd told{stop[0], POLLIN, 0};
      long searches = 0;
      line = "";
      while (line.empty() && ::poll(&told, 1, 0) == 0) {
        std::vector<LdapConnection::Entry> entries;
        const int code = connection->Search("dc=orv", LDAP_SCOPE_BASE, "(objectClass=*)",
                                            {"objectClass"}, &entries);
        ++searches;
        if (code != LDAP_SUCCESS || entries.size() != 1) {
          line = "search " + std::to_string(searches) + " gave " + std::to_string(code) + " with " +
                 std::to_string(entries.size()) + " entries\n";
        }
      }
      if (line.empty()) line = "ok " + std::to_string(searches) + "\n";
    }
    if (::write(report[1], line.data(), line.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(stop[0]);
  auto read_line = [&] {
    std::string line;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string ready = read_line();
  if (ready == "ready") {
    // Most of a search is the wait for its answer, so each pause lands in
    // one, almost always.
    for (int pause = 0; pause < 3; ++pause) {
      ::usleep(100 * 1000);
      ::kill(child, SIGSTOP);
      ::usleep((kBoundSeconds * 1000 + 500) * 1000);
      ::kill(child, SIGCONT);
    }
    ::usleep(100 * 1000);
  }
  ::close(stop[1]);
  const std::string result = ready == "ready" ? read_line() : ready;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(result.rfind("ok ", 0), 0u) << result;
}

TEST(LdapServerFaultTest, AServerStoppedAndStartedAgainLosesNothingAcknowledged) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  LdapServer server(false);
  ASSERT_TRUE(server.available());
  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext(server.url().c_str(), &context), ORVDIR_OK);
  ASSERT_EQ(OrvDirCreateClass(context, TestDirectory::kClassName), ORVDIR_OK);
  ASSERT_EQ(TKORVUpdateSchemaClass(context, TestDirectory::kClassName), TKORV_OK);
  ASSERT_EQ(OrvDirCreateObject(context, kObject, TestDirectory::kClassName), ORVDIR_OK);

  const Workload workload = HeavyWorkload();
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(context, kObject, &h, kMultiValue), TKORV_OK);
  size_t acknowledged = 0;
  for (; acknowledged < 60; ++acknowledged) {
    ASSERT_EQ(workload.ops[acknowledged].Apply(context, kObject, &h), TKORV_OK);
  }
  server.Stop();
  // Every export fails while the server is away; none claims success.
  for (size_t i = acknowledged; i < acknowledged + 5; ++i) {
    EXPECT_EQ(workload.ops[i].Apply(context, kObject, &h), TKORV_ERR_FAILED) << i;
  }
  server.Start();
  ASSERT_TRUE(server.available());
  // The handle that failed stays failed until it is closed.
  EXPECT_EQ(workload.ops[acknowledged].Apply(context, kObject, &h), TKORV_ERR_FAILED);
  TKORVClose(h);
  h = nullptr;

  const std::vector<Contents> expected = workload.ExpectedContents(acknowledged, acknowledged + 1);
  EXPECT_EQ(OpenAndList(context), expected[0]);
  // And the registry goes on from there.
  ASSERT_EQ(TKORVOpen(context, kObject, &h, kMultiValue), TKORV_OK);
  for (size_t i = acknowledged; i < acknowledged + 20; ++i) {
    ASSERT_EQ(workload.ops[i].Apply(context, kObject, &h), TKORV_OK) << i;
  }
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  EXPECT_EQ(OpenAndList(context), workload.ExpectedContents(acknowledged + 20, acknowledged + 21)[0]);
  ExpectSoundStreams(context, kObject);
  OrvDirFreeContext(context);
}

}  // namespace
}  // namespace orv::reliability_test
