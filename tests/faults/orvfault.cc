// orvfault.cc - the fault suite's programs (see scripts/fault-suite):
//
//   orvfault client --tree T --object O --name N [--session-ms MS]
//                   [--interval-ms MS] [--pause-ms MS] [--retry-ms MS]
//   orvfault stamp LOG
//   orvfault inventory --tree URL --object O [--wait-s S]
//   orvfault verdict FOLDER
//   orvfault selftest
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvfault.h"
#include "verdict.h"

namespace orvfault {

namespace {

// Nanoseconds in one 64-bit number; the cast comes before the multiplication so that the seconds
// cannot overflow a narrower time_t. 2 s and 5 ns give 2000000005.
int64_t Now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// write() may take only a part of the text, so the loop goes on from where it stopped. An
// interrupted call is repeated; a return of 0 counts as a failure, or the loop could spin forever.
bool WriteAll(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file that is missing reads as empty text. RunVerdict leans on this: a scenario without an
// expect file simply has no expectations.
std::string ReadFile(const std::string &path, bool *found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int RunStamp(const std::string &log_path) {
  // O_APPEND keeps what an existing log already holds; a second run of the stamper adds its lines
  // after the first one's.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    std::perror(log_path.c_str());
    return 1;
  }
  std::string pending;
  char buffer[8192];
  // Each line gets two times. Judge orders events by the monotonic one, which no clock change can
  // move, and holds the client's own clock against the real one. A log that cannot be written ends
  // the program, since a gap in it would be judged as if the client had said nothing.
  auto stamp = [&](const std::string &line) {
    const std::string out = std::to_string(Now(CLOCK_MONOTONIC)) + " " +
                            std::to_string(Now(CLOCK_REALTIME)) + " " + line + "\n";
    if (!WriteAll(log, out)) std::exit(1);
  };
  for (;;) {
    // Reads the descriptor directly, as read() returns with whatever a pipe holds. Waiting for a
    // full buffer would stamp early lines with a late time.
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A line split over two reads waits in pending and gets the time of the read that brings its
    // newline.
    pending.append(buffer, static_cast<size_t>(n));
    // Every line that came in this read gets the time of the read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      stamp(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // A client killed in the middle of a line leaves a tail without a newline; it is logged as it
  // stands, ahead of the eof.
  if (!pending.empty()) stamp(pending);
  // Judge ends an open session at this event. Without it a killed client would seem to hold the
  // registry to the end of the run.
  stamp("eof");
  ::close(log);
  return 0;
}

namespace {

// Gives the names without the suffix, so "C1.events" becomes "C1"; a file called just ".events" is
// passed over. readdir promises no order, so the sort is what keeps the report the same from run
// to run. A folder that cannot be opened gives an empty list, which RunVerdict turns into a
// harness error.
std::vector<std::string> Files(const std::string &folder, const std::string &suffix) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The folder of one scenario's run, as scripts/fault-suite leaves it:
//   clients/NAME.events    each client's stamped events
//   harness.events         the faults and heals, stamped the same way
//   providers/P.inventory  orvfault inventory of provider P
//   providers/P.status     "read STATUS [why]" and "check STATUS" lines
//   expect                 "clock CLIENT RATE OFFSET-SECONDS" lines
//   host                   the harness's machine-id and boot_id
int RunVerdict(const std::string &folder) {
  // Lines that fail to parse are gathered here over all the logs, because the Verdict that will
  // carry them as harness errors exists only after Judge has run.
  std::vector<std::string> unparsed;
  std::vector<ClientLog> clients;
  for (const std::string &name : Files(folder + "/clients", ".events")) {
    clients.push_back({name, ParseEvents(ReadFile(folder + "/clients/" + name + ".events"), &unparsed)});
  }
  const std::vector<Event> harness = ParseEvents(ReadFile(folder + "/harness.events"), &unparsed);

  std::vector<ProviderView> providers;
  for (const std::string &name : Files(folder + "/providers", ".status")) {
    ProviderView view;
    view.name = name;
    std::istringstream status(ReadFile(folder + "/providers/" + name + ".status"));
    std::string word;
    bool read_seen = false;
    while (status >> word) {
      int code = -1;
      status >> code;
      std::string rest;
      // The rest keeps its leading space, so "read 3 timed out" becomes the problem "status 3
      // timed out".
      std::getline(status, rest);
      if (word == "read") {
        read_seen = true;
        view.readable = code == 0;
        if (code != 0) view.read_problem = "status " + std::to_string(code) + rest;
      } else if (word == "check") {
        view.check_status = code;
      }
    }
    if (!read_seen) view.read_problem = "no inventory was taken";
    // The output of a read that failed may stop anywhere; parsing it would make writes look lost
    // that were merely not listed.
    if (view.readable) {
      ParseInventory(ReadFile(folder + "/providers/" + name + ".inventory"), &view);
    }
    providers.push_back(std::move(view));
  }

  std::vector<Expectation> expectations;
  {
    std::istringstream lines(ReadFile(folder + "/expect"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string word;
      Expectation x;
      // A line counts only with all four fields and the word clock first, as in "clock C1 10 0";
      // blank or shorter lines are passed over.
      if (fields >> word >> x.client >> x.rate >> x.offset_seconds && word == "clock") {
        expectations.push_back(x);
      }
    }
  }
  std::string host_machine, host_boot;
  {
    std::istringstream host(ReadFile(folder + "/host"));
    host >> host_machine >> host_boot;
  }

  Verdict verdict = Judge(clients, harness, providers, expectations, host_machine, host_boot);
  for (const std::string &line : unparsed) verdict.harness_errors.push_back("an event line that does not parse: " + line);
  if (clients.empty()) verdict.harness_errors.push_back("no client events in " + folder + "/clients");
  if (providers.size() != 2) verdict.harness_errors.push_back("not two providers were read");

  std::printf("%s\n", CountsLine(verdict.counts).c_str());
  std::printf("  %s\n", InfoLine(verdict.counts).c_str());
  for (const std::string &note : verdict.notes) std::printf("  note: %s\n", note.c_str());
  for (const std::string &error : verdict.harness_errors) std::printf("  HARNESS: %s\n", error.c_str());
  // The full list goes to a file; the first lines of it to the report.
  std::ofstream all(folder + "/details.txt");
  // With 15 details, 12 are printed and the last line speaks of 3 more; the file gets all 15.
  constexpr size_t kShown = 12;
  for (size_t i = 0; i < verdict.details.size(); ++i) {
    all << verdict.details[i] << "\n";
    if (i < kShown) std::printf("  %s\n", verdict.details[i].c_str());
  }
  if (verdict.details.size() > kShown) {
    std::printf("  ... %zu more in %s/details.txt\n", verdict.details.size() - kShown, folder.c_str());
  }
  // This test must come first: Bad() is also true when there are harness errors, and 2 tells the
  // caller that the run itself went wrong, not the servers.
  if (!verdict.harness_errors.empty()) return 2;
  return verdict.Bad() ? 1 : 0;
}

}  // namespace orvfault

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: orvfault client --tree T --object O --name N [--session-ms MS]"
               " [--interval-ms MS] [--pause-ms MS] [--retry-ms MS]\n"
               "       orvfault stamp LOG\n"
               "       orvfault inventory --tree URL --object O [--wait-s S]\n"
               "       orvfault verdict FOLDER\n"
               "       orvfault selftest\n");
  return 2;
}

// Takes a whole decimal number from 0 to 3600000 and leaves *out alone otherwise: "20" is taken,
// "", "20ms" and "-1" are not. strtol returns its largest value on overflow, which the upper limit
// catches, and the same limit makes the cast to int fit.
bool Number(const char *text, int *out) {
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 3'600'000) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  // These three commands take no options. With a wrong number of arguments they fall through to
  // the option loop, and one of the later checks ends in Usage().
  if (command == "stamp" && argc == 3) return orvfault::RunStamp(argv[2]);
  if (command == "verdict" && argc == 3) return orvfault::RunVerdict(argv[2]);
  if (command == "selftest" && argc == 2) return orvfault::RunSelfTest();

  orvfault::ClientOptions client;
  int wait_seconds = 40;
  // Options come in pairs, name and value; a last name without its value is a usage error.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string option = argv[i];
    const char *value = argv[i + 1];
    bool ok = true;
    if (option == "--tree") {
      client.tree = value;
    } else if (option == "--object") {
      client.object = value;
    } else if (option == "--name") {
      client.name = value;
    } else if (option == "--session-ms") {
      ok = Number(value, &client.session_ms);
    } else if (option == "--interval-ms") {
      ok = Number(value, &client.interval_ms);
    } else if (option == "--pause-ms") {
      ok = Number(value, &client.pause_ms);
    } else if (option == "--retry-ms") {
      ok = Number(value, &client.retry_ms);
    } else if (option == "--wait-s") {
      ok = Number(value, &wait_seconds);
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  if (client.tree.empty() || client.object.empty()) return Usage();
  if (command == "client") {
    // The name makes the key and the value names: upper case, as stored.
    if (client.name.empty() || client.name.size() > 40 ||
        client.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos) {
      std::fprintf(stderr, "orvfault client: --name takes upper-case letters and digits\n");
      return 2;
    }
    return orvfault::RunClient(client);
  }
  if (command == "inventory") return orvfault::RunInventory(client.tree, client.object, wait_seconds);
  return Usage();
}
