// Sixteen writer processes, each on a registry of its own, against one slapd
// that runs with its default worker threads: the server lives through it,
// every registry is sound afterwards, and every export that returned 0 is
// there with exactly the value it wrote.
//
// Each writer logs every export it made and its result to a file of its
// own, one line per export, written as soon as the export returns; the
// parent replays the logs into what each registry must hold and reads it
// back through a context of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reliability/reliability_fixture.h"
#include "support/temporary_folder.h"

namespace orv::reliability_test {
namespace {

using test_support::LdapServer;
using test_support::TemporaryFolder;

constexpr int kWriters = 16;
// Writes, multi-value writes and deletes per writer: 16 x 1300 = 20,800.
constexpr int kOpsPerWriter = 1300;
// Each writer closes its registry and opens it again after this many.
constexpr int kReopenEvery = 100;

// How a writer ends (its exit status); kDone once its whole schedule ran.
enum WriterExit {
  kDone = 0,
  kOrphaned = 10,
  kNoLog = 11,
  kNoContext = 12,
  kFirstOpenFailed = 13,
  kReopenFailed = 14,
  kLogFailed = 15,
  kNoStart = 16,
};

std::string ObjectName(int writer) { return "stress" + std::to_string(writer); }

// Unique data for op `op` of `writer` (instance `instance` of a multi-value
// write, or -1): 8 to 512 printable bytes without spaces or commas.
std::string DataFor(int writer, int op, int instance) {
  std::string data = "c" + std::to_string(writer) + "i" + std::to_string(op);
  if (instance >= 0) data += "m" + std::to_string(instance);
  const size_t length = 12 + static_cast<size_t>((op * 53 + instance * 131 + 131) % 490);
  data.append(length > data.size() ? length - data.size() : 0,
              static_cast<char>('a' + (op + instance + 1) % 26));
  return data.substr(0, TKORV_MAX_VALUE_LENGTH);
}

uint8_t TypeFor(int op) { return static_cast<uint8_t>(TKORV_TYPE_FIRST + op % 4); }

// ---- the writer (a forked child: no GoogleTest calls, ends with _exit) ----

class Writer {
 public:
  Writer(int index, int log_fd) : index_(index), log_fd_(log_fd) {}

  [[noreturn]] void Run(const std::string &tree, int ready_fd, int go_fd) {
    // Its own connection: the parent's socket is not the child's to use.
    if (OrvDirCreateContext(tree.c_str(), &context_) != ORVDIR_OK) _exit(kNoContext);
    if (TKORVOpen(context_, object_.c_str(), &h_, kMultiValue) != TKORV_OK) {
      _exit(kFirstOpenFailed);
    }
    const char ready = 1;
    if (::write(ready_fd, &ready, 1) != 1) _exit(kNoStart);
    ::close(ready_fd);
    // All start together: the parent closes the other end.
    char ignored = 0;
    if (::read(go_fd, &ignored, 1) != 0) _exit(kNoStart);
    ::close(go_fd);

    for (int op = 0; op < kOpsPerWriter; ++op) {
      const int32_t result = Step(op);
      // A registry that met a failure takes no more work until it is
      // opened again.
      if (result != TKORV_OK || (op + 1) % kReopenEvery == 0) Reopen();
    }
    const int32_t closed = TKORVClose(h_);
    Log("C " + std::to_string(closed));
    Log("E");
    OrvDirFreeContext(context_);
    _exit(kDone);
  }

 private:
  using Name = std::pair<std::string, std::string>;

  // The schedule: mostly new values spread over a few hundred keys, and
  // overwrites of live values, multi-value writes (new ones and over a
  // single value) and deletions of live values in between.
  int32_t Step(int op) {
    if (op % 25 == 12 && live_.size() > 4) {
      const size_t pick = static_cast<size_t>(op) * 7 % live_.size();
      const Name name = live_[pick];
      live_[pick] = live_.back();
      live_.pop_back();
      const int32_t result = TKORVDeleteValue(h_, name.first.c_str(), name.second.c_str());
      Log("D " + name.first + " " + name.second + " " + std::to_string(result));
      return result;
    }
    if (op % 40 == 7 || (op % 40 == 27 && !live_.empty())) {
      Name name{KeyFor(op), "M" + std::to_string(op)};
      if (op % 40 == 27) {
        const size_t pick = static_cast<size_t>(op) * 11 % live_.size();
        name = live_[pick];
        live_[pick] = live_.back();
        live_.pop_back();
      }
      std::vector<std::string> data;
      for (int i = 0; i < 2 + op % 3; ++i) data.push_back(DataFor(index_, op, i));
      std::vector<ValueListNode> nodes(data.size());
      std::string joined;
      for (size_t i = 0; i < data.size(); ++i) {
        nodes[i] = {data[i].data(), static_cast<uint16_t>(data[i].size()), 0,
                    i + 1 < data.size() ? &nodes[i + 1] : nullptr};
        joined += (i == 0 ? "" : ",") + data[i];
      }
      const int32_t result = TKORVWriteMultiValue(h_, name.first.c_str(), name.second.c_str(),
                                                  TypeFor(op), nodes.data());
      Log("M " + name.first + " " + name.second + " " + std::to_string(TypeFor(op)) + " " +
          joined + " " + std::to_string(result));
      return result;
    }
    Name name{KeyFor(op), "V" + std::to_string(op)};
    const bool overwrite = op % 10 == 3 && !live_.empty();
    if (overwrite) name = live_[static_cast<size_t>(op) * 13 % live_.size()];
    const std::string data = DataFor(index_, op, -1);
    uint16_t length = static_cast<uint16_t>(data.size());
    const int32_t result = TKORVWriteValue(h_, name.first.c_str(), name.second.c_str(),
                                           data.data(), TypeFor(op), &length);
    Log("W " + name.first + " " + name.second + " " + std::to_string(TypeFor(op)) + " " + data +
        " " + std::to_string(result));
    if (!overwrite) live_.push_back(name);
    return result;
  }

  static std::string KeyFor(int op) {
    return "S" + std::to_string(op % 8) + "\\K" + std::to_string(op / 8 % 40);
  }

  // Closes the registry and opens it again; an open that fails is tried
  // again for a while (a server that is slow to answer), then the writer
  // gives up, its log saying so.
  void Reopen() {
    const int32_t closed = TKORVClose(h_);
    h_ = nullptr;
    int32_t opened = TKORV_ERR_FAILED;
    for (int attempt = 0; attempt < 20; ++attempt) {
      opened = TKORVOpen(context_, object_.c_str(), &h_, kMultiValue);
      if (opened == TKORV_OK) break;
      ::usleep(250000);
    }
    Log("R " + std::to_string(closed) + " " + std::to_string(opened));
    if (opened != TKORV_OK) _exit(kReopenFailed);
  }

  void Log(std::string line) {
    line += '\n';
    const char *at = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t wrote = ::write(log_fd_, at, left);
      if (wrote <= 0) _exit(kLogFailed);
      at += wrote;
      left -= static_cast<size_t>(wrote);
    }
  }

  const int index_;
  const int log_fd_;
  const std::string object_ = ObjectName(index_);
  ORVDIR_CONTEXT context_ = 0;
  TKORV_HANDLE h_ = nullptr;
  std::vector<Name> live_;  // names that hold a single value written here
};

// ---- what the parent makes of a writer's log ----

struct Expected {
  enum Kind { kSingle, kMulti, kGone, kUnknown } kind = kUnknown;
  int type = 0;
  std::vector<std::string> data;
};

struct Replay {
  std::map<std::pair<std::string, std::string>, Expected> values;
  int writes = 0, multi_writes = 0, deletes = 0, reopens = 0;
  int failed = 0;  // exports (writes, deletes, closes, opens) that did not return 0
  std::vector<std::string> failures;
  bool complete = false;  // the log ends with the writer's "E"

  int exports() const { return writes + multi_writes + deletes + 2 * reopens + 2; }

  void Fail(const std::string &line) {
    ++failed;
    if (failures.size() < 10) {
      failures.push_back(line.size() > 100 ? line.substr(0, 100) + "..." : line);
    }
  }

  static Replay Of(const std::string &path) {
    Replay replay;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string kind, key, value, data;
      int type = 0;
      int32_t result = 0;
      fields >> kind;
      if (kind == "E") {
        replay.complete = true;
        continue;
      }
      if (kind == "R" || kind == "C") {
        int32_t closed = 0, opened = 0;
        fields >> closed;
        if (kind == "R") {
          fields >> opened;
          ++replay.reopens;
        }
        if (closed != TKORV_OK || opened != TKORV_OK) replay.Fail(line);
        continue;
      }
      fields >> key >> value;
      Expected &expected = replay.values[{key, value}];
      if (kind == "D") {
        fields >> result;
        ++replay.deletes;
        expected = Expected{Expected::kGone, 0, {}};
      } else {
        fields >> type >> data >> result;
        if (kind == "W") {
          ++replay.writes;
          expected = Expected{Expected::kSingle, type, {data}};
        } else {
          ++replay.multi_writes;
          expected = Expected{Expected::kMulti, type, {}};
          std::istringstream items(data);
          for (std::string item; std::getline(items, item, ',');) expected.data.push_back(item);
        }
      }
      if (!fields || (kind != "W" && kind != "M" && kind != "D")) {
        replay.Fail("unreadable log line: " + line);
        continue;
      }
      // A failed export may have left the old value or the new one.
      if (result != TKORV_OK) {
        expected.kind = Expected::kUnknown;
        replay.Fail(line);
      }
    }
    return replay;
  }

  // What the registry's listing must be; only when every export succeeded.
  Contents ExpectedContents() const {
    Contents contents;
    for (const auto &[name, expected] : values) {
      if (expected.kind != Expected::kSingle && expected.kind != Expected::kMulti) continue;
      for (size_t i = 0; i < expected.data.size(); ++i) {
        contents.keys[name.first].push_back(name.second + "|" + std::to_string(expected.type) +
                                            "|" + std::to_string(i) + "|" + expected.data[i]);
      }
    }
    for (auto &[key, records] : contents.keys) std::sort(records.begin(), records.end());
    return contents;
  }
};

std::string Short(const std::string &text) {
  return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

// The records one listing has and the other lacks, a few of each side.
std::string ListingDifference(const Contents &got, const Contents &expected) {
  std::string out;
  auto missing = [&out](const Contents &from, const Contents &in, const char *what) {
    int shown = 0;
    for (const auto &[key, records] : from.keys) {
      auto other = in.keys.find(key);
      for (const std::string &record : records) {
        if (other != in.keys.end() &&
            std::find(other->second.begin(), other->second.end(), record) != other->second.end()) {
          continue;
        }
        if (shown++ < 5) out += std::string("  ") + what + " " + key + " " + Short(record) + "\n";
      }
    }
  };
  missing(got, expected, "listed, never written:");
  missing(expected, got, "written, not listed:");
  return out;
}

// Reads every logged value back; the problems found, each described.
std::vector<std::string> CheckValues(TKORV_HANDLE h, const Replay &replay) {
  std::vector<std::string> problems;
  for (const auto &[name, expected] : replay.values) {
    const char *key = name.first.c_str();
    const char *value = name.second.c_str();
    const std::string where = name.first + " " + name.second + ": ";
    if (expected.kind == Expected::kSingle) {
      char buffer[TKORV_MAX_VALUE_LENGTH];
      uint8_t type = 0;
      uint16_t length = sizeof buffer;
      const int32_t result = TKORVGetValue(h, key, value, buffer, &type, &length);
      if (result != TKORV_OK) {
        problems.push_back(where + "TKORVGetValue returned " + std::to_string(result));
      } else if (type != expected.type || std::string(buffer, length) != expected.data[0]) {
        problems.push_back(where + "read type " + std::to_string(type) + " data " +
                           Short(std::string(buffer, length)) + " (" + std::to_string(length) +
                           " bytes), wrote type " + std::to_string(expected.type) + " data " +
                           Short(expected.data[0]) + " (" +
                           std::to_string(expected.data[0].size()) + " bytes)");
      }
    } else if (expected.kind == Expected::kMulti) {
      uint8_t type = 0;
      ValueListNode *list = nullptr;
      uint16_t count = 0;
      const int32_t result = TKORVGetMultiValue(h, key, value, &type, &list, &count);
      std::vector<std::string> got;
      for (ValueListNode *n = list; n != nullptr; n = n->next) {
        got.emplace_back(static_cast<const char *>(n->data), n->length);
      }
      TKORVFreeValueList(list);
      if (result != TKORV_OK) {
        problems.push_back(where + "TKORVGetMultiValue returned " + std::to_string(result));
      } else if (type != expected.type || got != expected.data || count != got.size()) {
        problems.push_back(where + "read " + std::to_string(got.size()) + " instances of type " +
                           std::to_string(type) + ", wrote " +
                           std::to_string(expected.data.size()) + " of type " +
                           std::to_string(expected.type));
      }
    } else if (expected.kind == Expected::kGone) {
      char buffer[TKORV_MAX_VALUE_LENGTH];
      uint8_t type = 0;
      uint16_t length = sizeof buffer;
      const int32_t result = TKORVGetValue(h, key, value, buffer, &type, &length);
      if (result != TKORV_ERR_VALUE_NOT_FOUND && result != TKORV_ERR_KEY_NOT_FOUND) {
        problems.push_back(where + "deleted, but TKORVGetValue returned " +
                           std::to_string(result));
      }
    }
  }
  return problems;
}

int32_t CountObject(const char *, const char *, void *user) {
  ++*static_cast<int *>(user);
  return 0;
}

// The server's process still runs (its pid file names it, and it is no
// zombie), and a new context gets an answer from it.
void ExpectServerAlive(const LdapServer &server, const char *when) {
  SCOPED_TRACE(when);
  long pid = 0;
  if (FILE *file = ::fopen((server.folder() + "/slapd.pid").c_str(), "r")) {
    if (::fscanf(file, "%ld", &pid) != 1) pid = 0;
    ::fclose(file);
  }
  ASSERT_GT(pid, 0) << "slapd left no pid file in " << server.folder();
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "slapd " << pid << " has died";
  char state = '?';
  if (FILE *stat = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    if (::fscanf(stat, "%*d (%*[^)]) %c", &state) != 1) state = '?';
    ::fclose(stat);
  }
  EXPECT_NE(state, 'Z') << "slapd " << pid << " has died (a zombie)";
  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext(server.url().c_str(), &context), ORVDIR_OK)
      << "a fresh context does not connect";
  int objects = 0;
  EXPECT_EQ(OrvDirListObjects(context, CountObject, &objects), ORVDIR_OK);
  EXPECT_GE(objects, kWriters) << "the server does not list the registry objects";
  OrvDirFreeContext(context);
}

TEST(LdapStressTest, SixteenWriterProcessesLoseNothingAcknowledgedAndLeaveTheServerUp) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  // A server of its own, as scripts/ldap-server starts one by default.
  LdapServer server(false);
  ASSERT_TRUE(server.available());
  TemporaryFolder logs;

  {
    ORVDIR_CONTEXT context = 0;
    ASSERT_EQ(OrvDirCreateContext(server.url().c_str(), &context), ORVDIR_OK);
    ASSERT_EQ(OrvDirCreateClass(context, TestDirectory::kClassName), ORVDIR_OK);
    ASSERT_EQ(TKORVUpdateSchemaClass(context, TestDirectory::kClassName), TKORV_OK);
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_EQ(OrvDirCreateObject(context, ObjectName(w).c_str(), TestDirectory::kClassName),
                ORVDIR_OK);
    }
    OrvDirFreeContext(context);
  }

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t parent = ::getpid();
  std::vector<pid_t> children;
  std::vector<std::string> log_paths;
  for (int w = 0; w < kWriters; ++w) {
    log_paths.push_back((logs.path() / ("writer" + std::to_string(w) + ".log")).string());
    const pid_t child = ::fork();
    if (child < 0) {
      for (pid_t c : children) {
        ::kill(c, SIGKILL);
        ::waitpid(c, nullptr, 0);
      }
      FAIL() << "fork failed";
    }
    if (child == 0) {
      // Dies with the test, whatever ends it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(kOrphaned);
      ::close(ready[0]);
      ::close(go[1]);
      const int log_fd = ::open(log_paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log_fd < 0) _exit(kNoLog);
      Writer(w, log_fd).Run(server.url(), ready[1], go[0]);
    }
    children.push_back(child);
  }
  ::close(ready[1]);
  ::close(go[0]);
  int started = 0;
  char byte = 0;
  while (started < kWriters && ::read(ready[0], &byte, 1) == 1) ++started;
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  ::close(go[1]);

  std::vector<int> statuses(kWriters, -1);
  for (int w = 0; w < kWriters; ++w) {
    int status = 0;
    if (::waitpid(children[w], &status, 0) == children[w]) statuses[w] = status;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(started, kWriters) << "not every writer opened its registry";

  std::vector<Replay> replays;
  int exports = 0, failed = 0;
  for (int w = 0; w < kWriters; ++w) {
    replays.push_back(Replay::Of(log_paths[w]));
    exports += replays.back().exports();
    failed += replays.back().failed;
  }
  ::printf("[ stress   ] %d writers, %d exports in %.1f s: %.0f exports/s; %d failed\n", kWriters,
         exports, seconds, seconds > 0 ? exports / seconds : 0.0, failed);
  ::fflush(stdout);
  for (int w = 0; w < kWriters; ++w) {
    const Replay &replay = replays[w];
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_TRUE(WIFEXITED(statuses[w]) && WEXITSTATUS(statuses[w]) == kDone)
        << "status " << statuses[w] << " (exit " << WEXITSTATUS(statuses[w]) << ", signal "
        << (WIFSIGNALED(statuses[w]) ? WTERMSIG(statuses[w]) : 0) << ")";
    if (replay.complete) {
      EXPECT_EQ(replay.writes + replay.multi_writes + replay.deletes, kOpsPerWriter);
    } else {
      ADD_FAILURE() << "its log ends before its last export";
    }
    std::string failures;
    for (const std::string &line : replay.failures) failures += "  " + line + "\n";
    EXPECT_EQ(replay.failed, 0) << "exports that failed (first ten):\n" << failures;
  }

  ExpectServerAlive(server, "after the writers");

  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext(server.url().c_str(), &context), ORVDIR_OK);
  for (int w = 0; w < kWriters; ++w) {
    const Replay &replay = replays[w];
    const std::string object = ObjectName(w);
    SCOPED_TRACE("registry " + object);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context, object.c_str(), &h, kMultiValue), TKORV_OK);
    const std::vector<std::string> problems = CheckValues(h, replay);
    std::string shown;
    for (size_t i = 0; i < problems.size() && i < 20; ++i) shown += "  " + problems[i] + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " logged values do not read back "
                                  << "(first twenty):\n" << shown;
    // Nothing beside what was logged: the whole listing, when every export
    // of this writer succeeded and so its registry's contents are known.
    if (replay.failed == 0 && replay.complete) {
      const Contents got = Contents::Of(h);
      const Contents expected = replay.ExpectedContents();
      EXPECT_EQ(got.keys.size(), expected.keys.size()) << "keys listed against keys written";
      EXPECT_TRUE(got == expected) << "the listing differs from the writes:\n"
                                   << ListingDifference(got, expected);
    }
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(context, object.c_str());
  }
  OrvDirFreeContext(context);
  ExpectServerAlive(server, "at the end");
}

}  // namespace
}  // namespace orv::reliability_test
