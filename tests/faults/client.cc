// client.cc - the workload of one client machine of the fault suite.
//
// It opens the registry, writes a new value on every turn (a name no other
// write has: the client's name and a counter), and closes after a while to
// let another client in; whatever fails, it closes and opens again, until
// it is sent SIGTERM. Every step goes to standard output as one line, in
// one write(2) each, before and after the call, for the stamper on the
// other end of the pipe to timestamp: the client's own clock may be faked
// and is never used to order anything.
#include "orvfault.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "tkorv.h"
#include "verdict.h"

namespace orvfault {

namespace {

void Emit(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Emit(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  // Under PIPE_BUF, so one write is one line even when it is interrupted.
  for (ssize_t done = 0; done < n;) {
    const ssize_t wrote = ::write(1, line + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) ::_exit(3);  // nobody listens: the stamper is gone
    done += wrote;
  }
}

std::string FirstLine(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.empty() ? "-" : line;
}

int64_t Now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The client's own clocks (libfaketime's, where it runs under it), for the
// verdict to see the fake in effect against the stamper's.
void EmitClock() {
  Emit("clock %lld %lld", static_cast<long long>(Now(CLOCK_REALTIME)),
       static_cast<long long>(Now(CLOCK_MONOTONIC)));
}

// SIGTERM stays blocked in every thread (the registry module's too, which
// inherit the mask), so that no call of the module is interrupted by it:
// the client looks for it between calls and sleeps in sigtimedwait.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

bool StopPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// Sleeps ms milliseconds; false when a stop signal came meanwhile.
bool Rest(int ms) {
  if (StopPending()) return false;
  if (ms <= 0) return true;
  const sigset_t set = StopSignals();
  timespec timeout{ms / 1000, (ms % 1000) * 1'000'000L};
  for (;;) {
    const int got = sigtimedwait(&set, nullptr, &timeout);
    if (got == SIGTERM || got == SIGINT) {
      // Taken off the pending set by sigtimedwait: put it back for later checks.
      ::raise(got);
      return false;
    }
    if (got < 0 && errno == EINTR) continue;
    return true;
  }
}

}  // namespace

int RunClient(const ClientOptions &options) {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Emit("ident %s %s %d", FirstLine("/etc/machine-id").c_str(),
       FirstLine("/proc/sys/kernel/random/boot_id").c_str(), static_cast<int>(::getpid()));

  const std::string key = ClientKey(options.name);
  std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(Now(CLOCK_MONOTONIC)));
  uint64_t counter = 0;
  std::string last_acked;
  int64_t last_acked_session = 0;

  // One context for as long as it serves: a contender keeps the one it
  // watches the holder through. After a failure the client starts over with
  // a new one, as a program that reconnects would.
  ORVDIR_CONTEXT context = 0;
  auto drop_context = [&context] {
    if (context != 0) OrvDirFreeContext(context);
    context = 0;
  };
  for (int64_t session = 1; !StopPending(); ++session) {
    EmitClock();
    int32_t rc = ORVDIR_OK;
    if (context == 0) rc = OrvDirCreateContext(options.tree.c_str(), &context);
    if (rc != ORVDIR_OK) {
      context = 0;
      Emit("context %lld %d", static_cast<long long>(session), rc);
      Rest(options.retry_ms);
      continue;
    }
    Emit("open-begin %lld", static_cast<long long>(session));
    TKORV_HANDLE handle = nullptr;
    rc = TKORVOpen(context, options.object.c_str(), &handle, 0);
    Emit("open %lld %d", static_cast<long long>(session), rc);
    if (rc != TKORV_OK) {
      if (rc != TKORV_ERR_STREAM_REFUSED) drop_context();
      Rest(options.retry_ms);
      continue;
    }

    // What this client was told is stored must be there for it now.
    if (!last_acked.empty()) {
      char buffer[TKORV_MAX_VALUE_LENGTH];
      uint8_t type = 0;
      uint16_t length = sizeof buffer;
      rc = TKORVGetValue(handle, key.c_str(), last_acked.c_str(), buffer, &type, &length);
      const std::string want = WriteData(last_acked, last_acked_session);
      const bool match = rc == TKORV_OK && length == want.size() &&
                         std::memcmp(buffer, want.data(), length) == 0;
      Emit("readback %lld %s %d %d", static_cast<long long>(session), last_acked.c_str(), rc,
           match ? 1 : 0);
    }

    // A session of about session_ms (0: until something fails or a stop).
    int64_t deadline = 0;
    if (options.session_ms > 0) {
      std::uniform_int_distribution<int> spread(options.session_ms / 2, options.session_ms * 3 / 2);
      deadline = Now(CLOCK_MONOTONIC) + static_cast<int64_t>(spread(random)) * 1'000'000;
    }
    bool failed = false;
    while (!StopPending() && (deadline == 0 || Now(CLOCK_MONOTONIC) < deadline)) {
      char name[TKORV_MAX_VALUE_NAME + 1];
      std::snprintf(name, sizeof name, "%s-%06llu", options.name.c_str(),
                    static_cast<unsigned long long>(++counter));
      const std::string data = WriteData(name, session);
      uint16_t length = static_cast<uint16_t>(data.size());
      Emit("begin %lld %s", static_cast<long long>(session), name);
      rc = TKORVWriteValue(handle, key.c_str(), name, data.data(), 208, &length);
      Emit("write %lld %s %d", static_cast<long long>(session), name, rc);
      if (rc != TKORV_OK) {
        failed = true;
        break;
      }
      last_acked = name;
      last_acked_session = session;
      if (counter % 50 == 0) EmitClock();
      if (!Rest(options.interval_ms)) break;
    }
    Emit("close-begin %lld", static_cast<long long>(session));
    rc = TKORVClose(handle);
    Emit("close %lld %d", static_cast<long long>(session), rc);
    if (failed || rc != TKORV_OK) drop_context();
    Rest(failed ? options.retry_ms : options.pause_ms);
  }
  drop_context();
  EmitClock();
  Emit("stop");
  return 0;
}

}  // namespace orvfault
