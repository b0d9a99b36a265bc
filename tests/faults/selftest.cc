// selftest.cc - the verdict's cases: short made-up runs whose counts are
// known, so that a fault the servers never show still proves the checker
// would see it.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvfault.h"
#include "verdict.h"

namespace orvfault {

namespace {

// The distance between the two made-up clocks: an event at 10 ms has mono 10000000 and real
// kRealBase + 10000000. The clock events in the cases spell out this same base, so that a client's
// clock starts with an offset of 0; change them together.
constexpr int64_t kRealBase = 1'700'000'000'000'000'000;

// A case's events: "MS CLIENT WORDS..." per line, times in milliseconds;
// the client H is the harness. Each client without an ident line of its own
// gets one of a machine of its own at 0.
std::vector<ClientLog> Clients(const std::string &script, std::vector<Event> *harness) {
  // Every client gets a log of its own, in script order. That is why a case may append C1's events
  // at 150 ms after C2's at 210 ms: only the order within one client matters. The map also hands
  // the clients out sorted by name.
  std::map<std::string, ClientLog> logs;
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int64_t ms = 0;
    std::string client, word;
    // Skips blank lines and those without a time and a client.
    if (!(fields >> ms >> client)) continue;
    Event event;
    event.mono = ms * 1'000'000;
    event.real = kRealBase + event.mono;
    while (fields >> word) event.words.push_back(word);
    if (client == "H") {
      harness->push_back(event);
    } else {
      logs[client].name = client;
      logs[client].events.push_back(event);
    }
  }
  std::vector<ClientLog> out;
  for (auto &[name, log] : logs) {
    bool identified = false;
    // One ident event anywhere in the log is enough to keep the default away, so a case can choose
    // identities that clash.
    for (const Event &e : log.events) identified |= e.words[0] == "ident";
    if (!identified) {
      // The ids contain the client's name and therefore differ between clients, and they never
      // equal the host's ids given to Judge. Without this event every case would end with a
      // harness error for a client that never said who it is.
      log.events.insert(log.events.begin(),
                        Event{0, kRealBase, {"ident", "machine-" + name, "boot-" + name, "1"}});
    }
    out.push_back(log);
  }
  return out;
}

// A provider's records: "NAME@SESSION" a whole write, with "~" after it
// other data, with "+" after it twice; "check=N" orvreg check's status
// (0 unless given); "unreadable" an inventory that failed.
ProviderView Provider(const std::string &name, const std::string &spec) {
  ProviderView view;
  view.name = name;
  // Set by hand because ParseInventory only ever turns it off.
  view.readable = true;
  view.check_status = 0;
  std::istringstream tokens(spec);
  std::string token;
  std::string inventory;
  while (tokens >> token) {
    if (token == "unreadable") {
      view.readable = false;
      view.read_problem = "status 1";
    } else if (token.rfind("check=", 0) == 0) {
      view.check_status = std::stoi(token.substr(6));
    } else {
      const size_t at = token.find('@');
      // "C1-000002@1~" is cut at position 9 into the value C1-000002 and the session 1, and the
      // client C1 is what stands before the hyphen. stoll stops at the first character that is no
      // digit, so the mark at the end does no harm.
      const std::string value = token.substr(0, at);
      const std::string client = value.substr(0, value.find('-'));
      const bool other = token.back() == '~';
      const bool twice = token.back() == '+';
      const int64_t session = std::stoll(token.substr(at + 1));
      // Built with the same ClientKey and WriteData that Judge compares against, so a plain token
      // is a whole write by definition. The added "!" changes the data and leaves key and name as
      // they were.
      std::string data = WriteData(value, session) + (other ? "!" : "");
      std::string record = ClientKey(client) + "\t" + value + "\t" + data + "\n";
      inventory += record;
      // The second line is identical to the first; the parser files it under duplicates.
      if (twice) inventory += record;
    }
  }
  // Through the parser, escapes and all: the key's backslash is one.
  std::string escaped;
  // Only backslashes are escaped, as the made-up records contain no other byte that needs it. The
  // tabs and newlines here separate fields and records and must stay bare.
  for (char c : inventory) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  ParseInventory(escaped, &view);
  return view;
}

// The cases fill this by position, so the order of the members is part of the table: {2, 1, 0, 0,
// 0, 0, false, true} is two acknowledged, one lost, no harness error, bad. harness_error asks
// whether there is any such error, not how many.
struct Want {
  int64_t acked, lost, damaged, two_holder, failed_visible, stale_read;
  bool harness_error;
  bool bad;
};

// Filled by position as well. An empty expect means that every client should have a true clock,
// with rate 1 and offset 0. The name is all that a failure prints to identify the case, so keep it
// unique.
struct Case {
  const char *name;
  std::string events;
  const char *provider_a;
  const char *provider_b;
  std::vector<Expectation> expect;
  Want want;
};

// One session of C1 with two acknowledged writes.
constexpr const char *kTwoWrites =
    "0 C1 open 1 0\n"
    "10 C1 begin 1 C1-000001\n"
    "20 C1 write 1 C1-000001 0\n"
    "30 C1 begin 1 C1-000002\n"
    "40 C1 write 1 C1-000002 0\n"
    "50 C1 close-begin 1\n"
    "60 C1 close 1 0\n";

// C1 holds; C2 opens at 100 ms while C1 still believes it holds.
constexpr const char *kContender =
    "0 C1 open 1 0\n"
    "10 C1 begin 1 C1-000001\n"
    "20 C1 write 1 C1-000001 0\n"
    "100 C2 open 1 0\n"
    "200 C2 begin 1 C2-000001\n"
    "210 C2 write 1 C2-000001 0\n";

// Most faults come with a near miss that must not be counted. Two holders are the clearest pair:
// with C2 open from 100 ms, C1 writing at 300 ms and C2 at 200 ms count as one. If C1's write
// fails at 200 ms and C2 first writes at 250 ms, C1's session is over before that write, and the
// count stays 0. A new rule in Judge wants both kinds of case.
const std::vector<Case> &Cases() {
  // The two clock cases expect a rate of 10. Both samples are 10 s apart by the stamper. In the
  // first the client counts from 1 s to 101 s, so 100 / 10 gives 10, as wanted. In the second it
  // counts from 1 s to 11 s, a rate of 1, which is off by 9 where 1 is allowed, and that makes a
  // harness error.
  static const std::vector<Case> cases = {
      {"clean run", kTwoWrites, "C1-000001@1 C1-000002@1", "C1-000001@1 C1-000002@1", {},
       {2, 0, 0, 0, 0, 0, false, false}},
      {"acknowledged write missing on one provider", kTwoWrites, "C1-000001@1 C1-000002@1",
       "C1-000001@1", {}, {2, 1, 0, 0, 0, 0, false, true}},
      {"acknowledged write with other data", kTwoWrites, "C1-000001@1 C1-000002@1~",
       "C1-000001@1 C1-000002@1", {}, {2, 1, 1, 0, 0, 0, false, true}},
      {"failed write that is there at the end",
       "0 C1 open 1 0\n10 C1 begin 1 C1-000001\n20 C1 write 1 C1-000001 0\n"
       "30 C1 begin 1 C1-000002\n40 C1 write 1 C1-000002 -1\n50 C1 close-begin 1\n60 C1 close 1 0\n",
       "C1-000001@1", "C1-000001@1 C1-000002@1", {}, {1, 0, 0, 0, 1, 0, false, true}},
      {"failed write that is not there",
       "0 C1 open 1 0\n10 C1 begin 1 C1-000001\n20 C1 write 1 C1-000001 0\n"
       "30 C1 begin 1 C1-000002\n40 C1 write 1 C1-000002 -1\n50 C1 close-begin 1\n60 C1 close 1 0\n",
       "C1-000001@1", "C1-000001@1", {}, {1, 0, 0, 0, 0, 0, false, false}},
      {"write cut short by a kill may land or not",
       "0 C1 open 1 0\n10 C1 begin 1 C1-000001\n20 C1 write 1 C1-000001 0\n"
       "30 C1 begin 1 C1-000002\n35 C1 eof\n",
       "C1-000001@1 C1-000002@1", "C1-000001@1 C1-000002@1", {}, {1, 0, 0, 0, 0, 0, false, false}},
      {"two holders writing in turn",
       std::string(kContender).append("300 C1 begin 1 C1-000002\n310 C1 write 1 C1-000002 0\n"),
       "C1-000001@1 C1-000002@1 C2-000001@1", "C1-000001@1 C1-000002@1 C2-000001@1", {},
       {3, 0, 0, 1, 0, 0, false, true}},
      {"takeover: the old holder's next write fails",
       std::string(kContender).append("150 C1 begin 1 C1-000002\n160 C1 write 1 C1-000002 -1\n"
                                      "170 C1 close-begin 1\n180 C1 close 1 0\n"),
       "C1-000001@1 C2-000001@1", "C1-000001@1 C2-000001@1", {}, {2, 0, 0, 0, 0, 0, false, false}},
      // C1 still gets one write through after C2's open, but C2 writes only
      // once C1 has failed: never both while both believed they held it.
      {"old holder's last write, the new one's writes after its failure",
       std::string(kContender)
           .replace(std::string(kContender).find("200 C2"), std::string::npos,
                    "150 C1 begin 1 C1-000002\n160 C1 write 1 C1-000002 0\n"
                    "170 C1 begin 1 C1-000003\n200 C1 write 1 C1-000003 -1\n"
                    "250 C2 begin 1 C2-000001\n260 C2 write 1 C2-000001 0\n"
                    "300 C1 close-begin 1\n"),
       "C1-000001@1 C1-000002@1 C2-000001@1", "C1-000001@1 C1-000002@1 C2-000001@1", {},
       {3, 0, 0, 0, 0, 0, false, false}},
      {"write begun before a pause, acknowledged after the takeover",
       "0 C1 open 1 0\n50 C1 begin 1 C1-000001\n100 C2 open 1 0\n200 C2 begin 1 C2-000001\n"
       "210 C2 write 1 C2-000001 0\n20000 C1 write 1 C1-000001 0\n20030 C1 begin 1 C1-000002\n"
       "20040 C1 write 1 C1-000002 -1\n20050 C1 close-begin 1\n",
       "C1-000001@1 C2-000001@1", "C1-000001@1 C2-000001@1", {}, {2, 0, 0, 0, 0, 0, false, false}},
      {"paused holder writes again after the takeover",
       "0 C1 open 1 0\n50 C1 begin 1 C1-000001\n60 C1 write 1 C1-000001 0\n100 C2 open 1 0\n"
       "200 C2 begin 1 C2-000001\n210 C2 write 1 C2-000001 0\n20030 C1 begin 1 C1-000002\n"
       "20040 C1 write 1 C1-000002 0\n",
       "C1-000001@1 C1-000002@1 C2-000001@1", "C1-000001@1 C1-000002@1 C2-000001@1", {},
       {3, 0, 0, 1, 0, 0, false, true}},
      {"a killed holder's session ends at its death",
       "0 C1 open 1 0\n10 C1 begin 1 C1-000001\n20 C1 write 1 C1-000001 0\n30 C1 eof\n"
       "15000 C2 open 1 0\n15010 C2 begin 1 C2-000001\n15020 C2 write 1 C2-000001 0\n",
       "C1-000001@1 C2-000001@1", "C1-000001@1 C2-000001@1", {}, {2, 0, 0, 0, 0, 0, false, false}},
      {"reopen does not find the last acknowledged write",
       std::string(kTwoWrites).append("400 C1 open 2 0\n410 C1 readback 2 C1-000002 4102 0\n"),
       "C1-000001@1 C1-000002@1", "C1-000001@1 C1-000002@1", {}, {2, 0, 0, 0, 0, 1, false, true}},
      {"reopen reads other data",
       std::string(kTwoWrites).append("400 C1 open 2 0\n410 C1 readback 2 C1-000002 0 0\n"),
       "C1-000001@1 C1-000002@1", "C1-000001@1 C1-000002@1", {}, {2, 0, 0, 0, 0, 1, false, true}},
      {"a read that failed is no stale read",
       std::string(kTwoWrites).append("400 C1 open 2 0\n410 C1 readback 2 C1-000002 -1 0\n"),
       "C1-000001@1 C1-000002@1", "C1-000001@1 C1-000002@1", {}, {2, 0, 0, 0, 0, 0, false, false}},
      {"orvreg check fails on one provider", kTwoWrites, "C1-000001@1 C1-000002@1 check=1",
       "C1-000001@1 C1-000002@1", {}, {2, 0, 1, 0, 0, 0, false, true}},
      {"a provider that cannot be read", kTwoWrites, "C1-000001@1 C1-000002@1", "unreadable", {},
       {2, 0, 1, 0, 0, 0, false, true}},
      {"a value no client wrote", kTwoWrites, "C1-000001@1 C1-000002@1 C9-000001@1",
       "C1-000001@1 C1-000002@1", {}, {2, 0, 1, 0, 0, 0, false, true}},
      {"a value there twice", kTwoWrites, "C1-000001@1+ C1-000002@1", "C1-000001@1 C1-000002@1", {},
       {2, 0, 1, 0, 0, 0, false, true}},
      {"two clients on one machine",
       "0 C1 ident m1 b1 10\n0 C2 ident m1 b1 11\n0 C1 open 1 0\n10 C1 begin 1 C1-000001\n"
       "20 C1 write 1 C1-000001 0\n",
       "C1-000001@1", "C1-000001@1", {}, {1, 0, 0, 0, 0, 0, true, true}},
      {"a client on the host's identity",
       "0 C1 ident host-machine b1 10\n0 C1 open 1 0\n10 C1 begin 1 C1-000001\n"
       "20 C1 write 1 C1-000001 0\n",
       "C1-000001@1", "C1-000001@1", {}, {1, 0, 0, 0, 0, 0, true, true}},
      // 10 s of the stamper's time, 100 s of the client's.
      {"a clock faked as the harness said",
       "0 C1 clock 1700000000000000000 1000000000\n0 C1 open 1 0\n10 C1 begin 1 C1-000001\n"
       "20 C1 write 1 C1-000001 0\n10000 C1 clock 1700000100000000000 101000000000\n",
       "C1-000001@1", "C1-000001@1", {{"C1", 10.0, 0.0}}, {1, 0, 0, 0, 0, 0, false, false}},
      {"a clock the fake did not reach",
       "0 C1 clock 1700000000000000000 1000000000\n0 C1 open 1 0\n10 C1 begin 1 C1-000001\n"
       "20 C1 write 1 C1-000001 0\n10000 C1 clock 1700000010000000000 11000000000\n",
       "C1-000001@1", "C1-000001@1", {{"C1", 10.0, 0.0}}, {1, 0, 0, 0, 0, 0, true, true}},
      {"nothing acknowledged tests nothing",
       "0 C1 open 1 0\n10 C1 begin 1 C1-000001\n20 C1 write 1 C1-000001 -1\n30 C1 close-begin 1\n",
       "", "", {}, {0, 0, 0, 0, 0, 0, false, true}},
  };
  // The table is built on the first call and lives until the program ends, so the reference stays
  // good.
  return cases;
}

}  // namespace

int RunSelfTest() {
  int passed = 0, failed = 0;
  for (const Case &c : Cases()) {
    std::vector<Event> harness;
    const std::vector<ClientLog> clients = Clients(c.events, &harness);
    // Always two providers, called A and B; a case that is about one of them leaves the other
    // whole, so that the counts come from a single cause.
    const std::vector<ProviderView> providers = {Provider("A", c.provider_a), Provider("B", c.provider_b)};
    // The host's ids are fixed here, and the case of a client on the host's identity has to name
    // the same "host-machine".
    const Verdict v = Judge(clients, harness, providers, c.expect, "host-machine", "host-boot");
    const Counts &got = v.counts;
    const Want &w = c.want;
    // Bad() is compared besides the counts because it can differ while they agree: a run with
    // nothing acknowledged has six zeros and is bad all the same. The comparison with empty() uses
    // != because empty means no error. Notes, details and the counts of InfoLine are not compared.
    const bool ok = got.acked == w.acked && got.lost == w.lost && got.damaged == w.damaged &&
                    got.two_holder == w.two_holder && got.failed_visible == w.failed_visible &&
                    got.stale_read == w.stale_read && v.harness_errors.empty() != w.harness_error &&
                    v.Bad() == w.bad;
    if (ok) {
      ++passed;
      continue;
    }
    ++failed;
    std::printf("FAILED: %s\n  got  %s harness-errors=%zu bad=%d\n", c.name, CountsLine(got).c_str(),
                v.harness_errors.size(), v.Bad() ? 1 : 0);
    // Copied into a Counts so that CountsLine prints the wanted line in the same form as the one
    // got, and the two can be read one above the other.
    Counts want{};
    want.acked = w.acked;
    want.lost = w.lost;
    want.damaged = w.damaged;
    want.two_holder = w.two_holder;
    want.failed_visible = w.failed_visible;
    want.stale_read = w.stale_read;
    std::printf("  want %s harness-errors%s bad=%d\n", CountsLine(want).c_str(),
                w.harness_error ? ">0" : "=0", w.bad ? 1 : 0);
    // Judge's own reasons, which usually show which rule counted something it should not have.
    for (const std::string &d : v.details) std::printf("  %s\n", d.c_str());
    for (const std::string &e : v.harness_errors) std::printf("  HARNESS: %s\n", e.c_str());
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  // One failed case is enough for a status of 1, so a script can stop on it.
  return failed == 0 ? 0 : 1;
}

}  // namespace orvfault
