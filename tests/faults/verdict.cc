// verdict.cc - the counts of one scenario from the clients' events and the
// providers' registries at the end.
#include "verdict.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>

namespace orvfault {

namespace {

// Compared with the result field of the events. The two not-found codes make a readback stale, and
// the refused code keeps an open apart from those that failed; any other value that is not kOk is
// just a failure.
constexpr int32_t kOk = 0;
constexpr int32_t kKeyNotFound = 4101;
constexpr int32_t kValueNotFound = 4102;
constexpr int32_t kStreamRefused = 4110;

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it there on a definition.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
  // vsnprintf cuts a longer text at 1023 characters and still ends it with a NUL, so a very long
  // detail is shortened.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Takes the text only as a whole number: "12x", "" and values beyond 64 bits are refused and leave
// *out as it was. errno is cleared first because strtoll sets it on overflow but never resets it.
bool ToInt(const std::string &text, int64_t *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = value;
  return true;
}

// One write as the events tell it.
struct Write {
  std::string client;
  std::string name;
  int64_t session = 0;
  // begin and end are the stamper's monotonic nanoseconds. end stays 0 and means nothing until
  // has_result is set.
  int64_t begin = 0;
  int64_t end = 0;
  // Stays false when the client died or the log ended between the two events. Such a write may
  // have landed or not, and neither is held against the servers.
  bool has_result = false;
  int64_t result = 0;
};

// One successful open, until the client learnt it held the registry no
// longer (a failed write, its close, its death) or stopped reporting.
struct Session {
  std::string client;
  int64_t number = 0;
  int64_t open = 0;
  // The largest value stands for "not ended yet". Judge tests for it before setting an end, so the
  // first reason to stop believing wins over the later ones.
  int64_t end = std::numeric_limits<int64_t>::max();
  // Only writes acknowledged before end was set; they point into Judge's list of writes.
  std::vector<const Write *> acked;
};

// One clock event seen from both sides: when the stamper got it, and what the client's two clocks
// said.
struct ClockSample {
  int64_t stamp_mono;
  int64_t stamp_real;
  int64_t client_real;
  int64_t client_mono;
};

double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// Judge and the self-test both take the key from here. The string holds a single backslash, so
// client C1 has the key FAULTS\C1.
std::string ClientKey(const std::string &client) { return "FAULTS\\" + client; }

// C1-000002 in session 1 gives "C1-000002 written in session 1". Since name and session are both
// in the data, Judge can tell a whole write from one with mixed-up content without keeping the
// data itself.
std::string WriteData(const std::string &value_name, int64_t session) {
  return value_name + " written in session " + std::to_string(session);
}

// No acknowledged write is bad too, or a run in which every open failed would pass with nothing
// lost. Failed, unknown and refused operations do not count here: faults are expected to cause
// them.
bool Verdict::Bad() const {
  const Counts &c = counts;
  return c.acked == 0 || c.lost != 0 || c.damaged != 0 || c.two_holder != 0 ||
         c.failed_visible != 0 || c.stale_read != 0 || !harness_errors.empty();
}

// "10 20 open 1 0" gives mono 10, real 20 and the words open, 1, 0. A bad line is handed to the
// caller and the rest are still read. An event without words is never returned, which is what lets
// Judge look at the first word unchecked.
std::vector<Event> ParseEvents(const std::string &text, std::vector<std::string> *bad) {
  std::vector<Event> events;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string mono, real, word;
    Event event;
    if (!(fields >> mono >> real) || !ToInt(mono, &event.mono) || !ToInt(real, &event.real)) {
      if (bad != nullptr) bad->push_back(line);
      continue;
    }
    while (fields >> word) event.words.push_back(word);
    if (event.words.empty()) {
      if (bad != nullptr) bad->push_back(line);
      continue;
    }
    events.push_back(std::move(event));
  }
  return events;
}

namespace {

// Undoes the escapes of orvfault inventory: \\ \t \n and \xHH.
std::string Unescape(const std::string &text) {
  // One pass from left to right, so a pair of backslashes is used up before the next character is
  // looked at: \\t becomes a backslash and a t, not a tab. A lone backslash at the very end is
  // kept.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 't') {
      out += '\t';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Steps over the two digits; the loop's own step then moves past the last of them.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void ParseInventory(const std::string &text, ProviderView *view) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // The line is split while still escaped. A tab inside a field is written as \t, so the first
    // two bare tabs are the separators, and the fields can be unescaped only afterwards.
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) {
      // One malformed line makes the whole provider unreadable, since nobody can say what else is
      // wrong with the list. Judge then counts it as damaged and leaves its values out.
      view->readable = false;
      view->read_problem = "an inventory line without three fields: " + line;
      continue;
    }
    ProviderView::Record record{Unescape(line.substr(0, first)), Unescape(line.substr(second + 1))};
    const std::string name = Unescape(line.substr(first + 1, second - first - 1));
    // emplace keeps the first record and refuses the second. The map goes by value name alone, so
    // the same name under two keys is a duplicate as well.
    if (!view->values.emplace(name, record).second) view->duplicates.push_back(name);
  }
}

// The counts that Bad() weighs, in the order of the self-test's Want; the rest are in InfoLine.
std::string CountsLine(const Counts &c) {
  return Format("acked=%" PRId64 " lost=%" PRId64 " damaged=%" PRId64 " two-holder=%" PRId64
                " failed-visible=%" PRId64 " stale-read=%" PRId64,
                c.acked, c.lost, c.damaged, c.two_holder, c.failed_visible, c.stale_read);
}

std::string InfoLine(const Counts &c) {
  return Format("failed=%" PRId64 " unknown=%" PRId64 " sessions=%" PRId64 " refused=%" PRId64
                " open-failed=%" PRId64,
                c.failed, c.unknown, c.sessions, c.refused, c.open_failed);
}

// Works in stages that build on each other: the writes of all clients, then each client's sessions
// and clock, then the providers' records against the writes, then pairs of sessions that overlap,
// and last the notes on faults and heals. The writes must be complete before the sessions point at
// them. What the servers did wrong goes into counts and details; what makes the run itself
// doubtful goes into harness_errors.
Verdict Judge(const std::vector<ClientLog> &clients, const std::vector<Event> &harness,
              const std::vector<ProviderView> &providers,
              const std::vector<Expectation> &expectations, const std::string &host_machine,
              const std::string &host_boot) {
  Verdict verdict;
  Counts &counts = verdict.counts;

  // Times are shown from the first event of the run.
  int64_t t0 = std::numeric_limits<int64_t>::max();
  for (const Event &e : harness) t0 = std::min(t0, e.mono);
  for (const ClientLog &log : clients) {
    for (const Event &e : log.events) t0 = std::min(t0, e.mono);
  }
  auto at = [&](int64_t mono) { return Format("+%.3fs", Seconds(mono - t0)); };

  // ---- the clients' own story: writes, sessions, identities, clocks.
  std::vector<Write> writes;  // stable: sessions point into it once it is full
  std::map<std::string, size_t> write_index;
  std::vector<Session> sessions;
  std::map<std::string, std::pair<std::string, std::string>> identities;
  int64_t stale_reads = 0;

  // First pass: the writes, so that sessions can point at them.
  for (const ClientLog &log : clients) {
    for (const Event &e : log.events) {
      const auto &w = e.words;
      int64_t session = 0;
      if (w[0] == "begin" && w.size() == 3 && ToInt(w[1], &session)) {
        // The name is the only link between a write, its result and its record. With two writes of
        // one name nobody could say which of them a provider holds, so the first stays and the run
        // is reported.
        if (write_index.count(w[2]) != 0) {
          verdict.harness_errors.push_back("the value name " + w[2] + " was written twice");
          continue;
        }
        write_index[w[2]] = writes.size();
        Write write;
        write.client = log.name;
        write.name = w[2];
        write.session = session;
        write.begin = e.mono;
        writes.push_back(write);
      } else if (w[0] == "write" && w.size() == 4) {
        auto found = write_index.find(w[2]);
        int64_t result = 0;
        if (found == write_index.end() || !ToInt(w[3], &result)) {
          verdict.harness_errors.push_back(log.name + ": a write result without its begin: " + w[2]);
          continue;
        }
        Write &write = writes[found->second];
        write.has_result = true;
        write.result = result;
        write.end = e.mono;
      }
    }
  }

  for (const ClientLog &log : clients) {
    std::optional<Session> current;
    std::vector<ClockSample> clock;
    bool identified = false;
    // Keeps an end that is already set: after a write that failed at 160 ms and a close at 180 ms
    // the session ended at 160, when the client learnt of it. Without an open session it does
    // nothing, so it may be called at every closing event.
    auto finish = [&](int64_t when) {
      if (!current) return;
      if (current->end == std::numeric_limits<int64_t>::max()) current->end = when;
      sessions.push_back(*current);
      current.reset();
    };
    for (const Event &e : log.events) {
      const auto &w = e.words;
      int64_t number = 0, result = 0;
      if (w[0] == "ident" && w.size() >= 3) {
        identified = true;
        identities[log.name] = {w[1], w[2]};
      } else if (w[0] == "clock" && w.size() == 3) {
        ClockSample sample{e.mono, e.real, 0, 0};
        if (ToInt(w[1], &sample.client_real) && ToInt(w[2], &sample.client_mono)) {
          clock.push_back(sample);
        }
      } else if (w[0] == "open" && w.size() == 3 && ToInt(w[1], &number) && ToInt(w[2], &result)) {
        // Comes before the result is looked at: a client that opens again has given up its earlier
        // session, even if the log shows no close and the new open is refused.
        finish(e.mono);
        if (result == kOk) {
          ++counts.sessions;
          current = Session{log.name, number, e.mono, std::numeric_limits<int64_t>::max(), {}};
        } else if (result == kStreamRefused) {
          ++counts.refused;
        } else {
          ++counts.open_failed;
        }
      } else if (w[0] == "write" && w.size() == 4) {
        auto found = write_index.find(w[2]);
        if (found == write_index.end()) continue;
        const Write &write = writes[found->second];
        // A result has to fall into the session that began the write. Otherwise the overlap check
        // further down would credit the write to the wrong stretch of time.
        if (!current || current->number != write.session) {
          verdict.harness_errors.push_back(log.name + ": " + write.name +
                                           " reported outside its session");
          continue;
        }
        // The first pass has stored the result already. A write acknowledged after an earlier one
        // failed is not added here, as the client no longer believed it held the registry; it
        // still counts as acknowledged and must be on the providers.
        if (write.result == kOk) {
          if (current->end == std::numeric_limits<int64_t>::max()) current->acked.push_back(&write);
        } else if (current->end == std::numeric_limits<int64_t>::max()) {
          current->end = e.mono;  // the handle takes no more work
        }
      } else if (w[0] == "readback" && w.size() == 5 && ToInt(w[3], &result)) {
        int64_t match = 0;
        ToInt(w[4], &match);
        // A readback names its session, the value, the result and whether the data matched.
        // "readback 2 C1-000002 0 0" read something else and is stale, as is 4102, not found. A
        // result of -1 is a read that failed; it says nothing about the data and is not counted.
        if (result == kKeyNotFound || result == kValueNotFound || (result == kOk && match == 0)) {
          ++stale_reads;
          verdict.details.push_back(Format(
              "stale-read: %s session %s did not find its acknowledged %s at %s (result %" PRId64
              "%s)",
              log.name.c_str(), w[1].c_str(), w[2].c_str(), at(e.mono).c_str(), result,
              result == kOk ? ", other data" : ""));
        }
      } else if (w[0] == "close-begin" || w[0] == "stop" || w[0] == "eof") {
        // From close-begin on the client is letting go, so another's open before the close returns
        // is no overlap. The session stays current until the close, so that a result reported in
        // between still finds it.
        if (current && current->end == std::numeric_limits<int64_t>::max()) current->end = e.mono;
        if (w[0] != "close-begin") finish(e.mono);
      } else if (w[0] == "close") {
        finish(e.mono);
      }
    }
    // A log that stops without the stamper's eof: as far as it tells, the
    // client still holds what it held.
    if (current) sessions.push_back(*current);
    if (!identified) {
      verdict.harness_errors.push_back(log.name + " never said who it is (no ident event)");
    }

    // The clock the client lived by, against the stamper's.
    const Expectation *expected = nullptr;
    for (const Expectation &x : expectations) {
      if (x.client == log.name) expected = &x;
    }
    // A client without an expectation should have a true clock, so a fake that reached the wrong
    // client shows up as well.
    const double want_rate = expected != nullptr ? expected->rate : 1.0;
    const double want_offset = expected != nullptr ? expected->offset_seconds : 0.0;
    if (!clock.empty()) {
      const ClockSample &a = clock.front();
      const ClockSample &b = clock.back();
      const double offset = Seconds(a.client_real - a.stamp_real);
      // Allows 3 s plus a twentieth of the offset: 3 s when none is wanted, 8 s when 100 s are. It
      // is left out when a rate is faked, because the offset then grows with time and has no
      // single right value.
      if (std::fabs(offset - want_offset) > 3.0 + std::fabs(want_offset) * 0.05 &&
          want_rate == 1.0) {
        verdict.harness_errors.push_back(
            Format("%s's clock is %+.1f s off, not %+.1f s", log.name.c_str(), offset, want_offset));
      }
      // Over a shorter stretch, small delays in stamping would weigh too much in the quotient. The
      // rate may be off by a tenth: when 10 is wanted, 9 to 11 pass.
      if (b.stamp_mono - a.stamp_mono > 3'000'000'000) {
        const double rate = static_cast<double>(b.client_mono - a.client_mono) /
                            static_cast<double>(b.stamp_mono - a.stamp_mono);
        if (std::fabs(rate - want_rate) > 0.1 * want_rate) {
          verdict.harness_errors.push_back(Format("%s's clock ran x%.2f, not x%.2f",
                                                  log.name.c_str(), rate, want_rate));
        } else if (expected != nullptr) {
          verdict.notes.push_back(
              Format("%s's clock ran x%.2f (%+.0f s)", log.name.c_str(), rate, offset));
        }
      } else if (expected != nullptr && want_rate != 1.0) {
        verdict.harness_errors.push_back(log.name +
                                         "'s clock rate could not be measured: too few sessions");
      }
    } else if (expected != nullptr) {
      // A fake that was asked for but cannot be shown to have worked would leave the scenario
      // untested.
      verdict.harness_errors.push_back(log.name + " reported no clock");
    }
  }

  // Every client must be a machine of its own, and none the harness's.
  std::set<std::string> machines, boots;
  for (const auto &[name, id] : identities) {
    if (id.first == host_machine || id.second == host_boot) {
      verdict.harness_errors.push_back(name + " has the host's machine-id or boot_id");
    }
    // insert gives false in second for an id that is already there. identities is sorted by name,
    // so of two clients on one machine the later name is reported.
    if (!machines.insert(id.first).second || !boots.insert(id.second).second) {
      verdict.harness_errors.push_back(name + " shares its machine-id or boot_id with another client");
    }
  }

  // ---- the writes against what the providers hold.
  std::vector<const ProviderView *> readable;
  for (const ProviderView &p : providers) {
    std::vector<std::string> why;
    // Each reason adds a detail, but the provider counts as damaged once: a failing check and two
    // duplicates still give damaged=1.
    if (!p.readable) why.push_back("the registry could not be read: " + p.read_problem);
    if (p.check_status != 0) why.push_back(Format("orvreg check exited %d", p.check_status));
    for (const std::string &name : p.duplicates) why.push_back(name + " is there twice");
    if (p.readable) {
      // Only providers that could be read are asked about single writes below. Missing answers
      // from the others would turn every acknowledged write into a lost one, on top of the damage
      // already counted.
      readable.push_back(&p);
      for (const auto &[name, record] : p.values) {
        auto found = write_index.find(name);
        if (found == write_index.end()) {
          why.push_back("a value no client wrote: " + record.key + " " + name);
          continue;
        }
        const Write &write = writes[found->second];
        // Holds for every write, whatever its result: one that failed or was cut short may or may
        // not be there, but a record that is there must have the right key and data.
        if (record.key != ClientKey(write.client) || record.data != WriteData(name, write.session)) {
          why.push_back("other data in " + name + ": " + record.key + " \"" + record.data + "\"");
        }
      }
    }
    if (!why.empty()) {
      ++counts.damaged;
      for (const std::string &reason : why) verdict.details.push_back("damaged " + p.name + ": " + reason);
    }
  }

  for (const Write &write : writes) {
    if (!write.has_result) {
      ++counts.unknown;
      continue;
    }
    std::vector<std::string> there, missing;
    for (const ProviderView *p : readable) {
      auto found = p->values.find(write.name);
      // A record with other data is not the write, so it goes to missing. An acknowledged write
      // whose data changed is therefore both lost and damaged, as the self-test's case for it
      // expects.
      const bool whole = found != p->values.end() && found->second.key == ClientKey(write.client) &&
                         found->second.data == WriteData(write.name, write.session);
      (whole ? there : missing).push_back(p->name);
    }
    auto join = [](const std::vector<std::string> &names) {
      std::string out;
      for (const std::string &n : names) out += (out.empty() ? "" : ",") + n;
      return out;
    };
    if (write.result == kOk) {
      ++counts.acked;
      // Missing on one provider is enough, and missing on both still counts once; the detail names
      // them.
      if (!missing.empty()) {
        ++counts.lost;
        verdict.details.push_back("lost: " + write.name + " (acknowledged at " + at(write.end) +
                                  ") is missing on " + join(missing));
      }
    } else {
      ++counts.failed;
      // The client was told the write failed, so it must be on no provider. Stored on one of them
      // alone it already counts.
      if (!there.empty()) {
        ++counts.failed_visible;
        verdict.details.push_back(Format("failed-visible: %s (result %" PRId64 " at %s) is on %s",
                                         write.name.c_str(), write.result, at(write.end).c_str(),
                                         join(there).c_str()));
      }
    }
  }
  counts.stale_read = stale_reads;

  // ---- two holders: sessions of two clients that both had a write
  // acknowledged while both believed they held the registry. A write counts
  // only when it began after the later of the two opens, so that one made
  // before a pause and acknowledged after it is not taken for one.
  for (size_t i = 0; i < sessions.size(); ++i) {
    // Starting at i + 1 looks at each pair once and never at a session with itself.
    for (size_t j = i + 1; j < sessions.size(); ++j) {
      const Session &x = sessions[i];
      const Session &y = sessions[j];
      if (x.client == y.client) continue;
      // The stretch in which both believed they held it runs from the later open to the earlier
      // end; if that is empty, the sessions did not overlap.
      const int64_t from = std::max(x.open, y.open);
      const int64_t to = std::min(x.end, y.end);
      if (from >= to) continue;
      auto inside = [&](const Session &s) -> const Write * {
        for (const Write *w : s.acked) {
          // The margin keeps out a write begun right at the later open, and the end must lie
          // before either client knew better. With C2 open at 100 ms, C1's write from 50 to 20000
          // ms began too early and does not count, however late it was acknowledged.
          if (w->begin > from + kOrderMarginNs && w->end < to) return w;
        }
        return nullptr;
      };
      const Write *wx = inside(x);
      const Write *wy = inside(y);
      if (wx != nullptr && wy != nullptr) {
        ++counts.two_holder;
        verdict.details.push_back(Format(
            "two-holder: %s session %" PRId64 " and %s session %" PRId64
            " both held it from %s to %s (%s acknowledged at %s, %s at %s)",
            x.client.c_str(), x.number, y.client.c_str(), y.number, at(from).c_str(),
            at(to).c_str(), wx->name.c_str(), at(wx->end).c_str(), wy->name.c_str(),
            at(wy->end).c_str()));
      }
    }
  }

  // Opens that took the registry from a client that still believed it held
  // it: no fault by themselves (the old holder's writes must fail from then
  // on), but worth knowing in the scenarios that fake a clock.
  int64_t taken_live = 0;
  std::string first_taken;
  for (const Session &y : sessions) {
    for (const Session &x : sessions) {
      // Goes through ordered pairs, x being the one that opened first, so each overlap is found in
      // one direction only. No write is needed for this, unlike above.
      if (x.client == y.client || !(x.open < y.open && y.open < x.end)) continue;
      if (taken_live++ == 0) {
        first_taken = Format("%s session %" PRId64 " at %s, while %s session %" PRId64
                             " held it from %s and learnt so at %s",
                             y.client.c_str(), y.number, at(y.open).c_str(), x.client.c_str(),
                             x.number, at(x.open).c_str(),
                             x.end == std::numeric_limits<int64_t>::max() ? "never" : at(x.end).c_str());
      }
    }
  }
  if (taken_live != 0) {
    verdict.notes.push_back(Format("opens while another client still held the registry: %" PRId64
                                   " (first: %s)",
                                   taken_live, first_taken.c_str()));
  }

  // ---- what the harness did, and how the clients came through it.
  for (const Event &e : harness) {
    const auto &w = e.words;
    if (w[0] == "fault" && w.size() >= 3 && (w[1] == "kill" || w[1] == "pause")) {
      const std::string &victim = w[2];
      bool held = false;
      for (const Session &s : sessions) {
        // The client still believed it held the registry at the moment of the fault. For a killed
        // one that works because its eof is stamped after the harness's event.
        if (s.client == victim && s.open <= e.mono && s.end > e.mono) held = true;
      }
      int64_t next = -1;
      std::string by;
      for (const Session &s : sessions) {
        // Looks for the earliest later open by anybody else, since the sessions are ordered by
        // client and not by time. The victim's own reopening is no takeover. With the kill at 30
        // ms and the open at 15000 ms the note says 15.0 s.
        if (s.client != victim && s.open > e.mono && (next < 0 || s.open < next)) {
          next = s.open;
          by = s.client;
        }
      }
      if (!held) {
        verdict.notes.push_back(victim + " held nothing when the harness did " + w[1] + " it");
      } else if (next < 0) {
        verdict.notes.push_back("nobody opened the registry after " + victim + " (" + w[1] +
                                ") at " + at(e.mono));
      } else {
        verdict.notes.push_back(Format("%s took over %.1f s after %s %s %s", by.c_str(),
                                       Seconds(next - e.mono), w[1] == "kill" ? "the kill of" : "the pause of",
                                       victim.c_str(), at(e.mono).c_str()));
      }
    } else if (w[0] == "heal") {
      int64_t next = -1;
      for (const Write &write : writes) {
        // The write must have begun after the heal: one that hung through the fault and then came
        // back would make the recovery look quicker than it was. Of those that qualify, the
        // earliest acknowledgement is taken.
        if (write.has_result && write.result == kOk && write.begin > e.mono &&
            (next < 0 || write.end < next)) {
          next = write.end;
        }
      }
      verdict.notes.push_back(next < 0 ? "no write was acknowledged after the heal at " + at(e.mono)
                                       : Format("writes acknowledged again %.1f s after the heal",
                                                Seconds(next - e.mono)));
    }
  }
  // Gives the reason for a bad verdict whose other counts may all be zero.
  if (counts.acked == 0) verdict.details.push_back("no write was acknowledged: nothing was tested");
  return verdict;
}

}  // namespace orvfault
