// verdict.h - what the fault suite makes of one scenario's run: the events
// the clients reported (timestamped by the stamper that read them, never by
// the client's own clock) and what each provider holds at the end.
//
// Event lines, as the stamper writes them: "MONO_NS REAL_NS WORD ARGS...",
// where the two numbers are the stamper's CLOCK_MONOTONIC and CLOCK_REALTIME
// when it read the line. The words a client sends (orvfault client):
//   ident MACHINE BOOT PID          who the registry module takes it for
//   clock REAL_NS MONO_NS           its own clocks, at every session start
//   context S RC                    OrvDirCreateContext failed
//   open-begin S / open S RC        TKORVOpen of session S
//   readback S NAME RC MATCH        its last acknowledged write, read again
//   begin S NAME / write S NAME RC  one TKORVWriteValue
//   close-begin S / close S RC      TKORVClose
//   stop                            it was told to stop and did
// and the stamper adds "eof" when the client's end of the pipe closes (it
// exited or was killed). The harness's own log has lines such as
// "fault kill C1", "fault pause C1", "heal".
#ifndef ORV_TESTS_FAULTS_VERDICT_H
#define ORV_TESTS_FAULTS_VERDICT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvfault {

struct Event {
  int64_t mono = 0;  // ns, the stamper's CLOCK_MONOTONIC
  int64_t real = 0;  // ns, the stamper's CLOCK_REALTIME
  std::vector<std::string> words;
};

struct ClientLog {
  std::string name;
  std::vector<Event> events;
};

// One provider's registry at the end, read through a tree of its URL alone.
struct ProviderView {
  std::string name;
  bool readable = false;       // the inventory read every key and value
  std::string read_problem;    // why not, when not
  int check_status = -1;       // orvreg check's exit status; -1 not run
  struct Record {
    std::string key;
    std::string data;
  };
  // value name -> its record, for every value record read; a name met twice
  // is kept once and listed in duplicates.
  std::map<std::string, Record> values;
  std::vector<std::string> duplicates;
};

// Where a client keeps its writes, and what each write stores: both follow
// from the client's name, the write's value name and its session, so that a
// record found at the end tells whose write it is and whether it is whole.
std::string ClientKey(const std::string &client);
std::string WriteData(const std::string &value_name, int64_t session);

struct Expectation {
  // A client whose clock was faked: the rate and offset the harness gave it.
  std::string client;
  double rate = 1.0;
  double offset_seconds = 0.0;
};

struct Counts {
  int64_t acked = 0;
  int64_t lost = 0;            // acked writes missing (or changed) on a provider
  int64_t damaged = 0;         // providers whose registry is not sound
  int64_t two_holder = 0;      // pairs of sessions that both wrote while both held
  int64_t failed_visible = 0;  // failed writes whose value is there at the end
  int64_t stale_read = 0;      // a reopen that did not find the last acked write
  // For the report only.
  int64_t failed = 0;          // writes that returned an error
  int64_t unknown = 0;         // writes without a result (the client was killed)
  int64_t sessions = 0;        // successful opens
  int64_t refused = 0;         // opens refused (another holder)
  int64_t open_failed = 0;     // opens that failed otherwise
};

struct Verdict {
  Counts counts;
  std::vector<std::string> details;        // one line per finding
  std::vector<std::string> notes;          // what else is worth knowing
  std::vector<std::string> harness_errors; // the run cannot be trusted
  bool Bad() const;
};

// Parses a stamper's log; lines that do not parse are reported in *bad.
std::vector<Event> ParseEvents(const std::string &text, std::vector<std::string> *bad);
// Parses an inventory: "KEY\tVALUE\tDATA" per record (as orvfault
// inventory writes it) into view->values.
void ParseInventory(const std::string &text, ProviderView *view);

// host_machine and host_boot: the identity of the machine the harness runs
// on, which no client may share. Writes of clients that a provider could not
// be read for are checked against the providers that could be read.
Verdict Judge(const std::vector<ClientLog> &clients, const std::vector<Event> &harness,
              const std::vector<ProviderView> &providers,
              const std::vector<Expectation> &expectations, const std::string &host_machine,
              const std::string &host_boot);

// "acked=N lost=N damaged=N two-holder=N failed-visible=N stale-read=N"
std::string CountsLine(const Counts &counts);
// The figures for the report that are not verdicts.
std::string InfoLine(const Counts &counts);

// How long two events must be apart for the order of their stamps to count
// as the order in which they happened (the stamps of two clients come from
// two stamper processes, each woken when its client writes).
constexpr int64_t kOrderMarginNs = 25'000'000;

}  // namespace orvfault

#endif  // ORV_TESTS_FAULTS_VERDICT_H
