// ldap_figures.cc - the registry's exports on OpenLDAP, each timed beside a
// peer measured in the same run (scripts/bench --ldap).
//
// Families (--families=LIST, all by default):
//   single       one durable server: WriteValue, open + GetValue + close,
//                creating a registry and DeleteKey, against one durable
//                modify of a small entry (the floor), in alternating rounds
//   pair         the same through two providers that replicate, beside the
//                same exports on one durable server, in alternating rounds
//   ops          LDAP operations per export (the client's own counts and the
//                server's, cn=Monitor), a small and a 10,000-value registry,
//                and a read-only `orvreg get`
//   concurrency  64 client processes doing open + get + close on registries
//                of their own, beside one client alone
//   idle         1,000 registries held open by a few processes for a minute:
//                the writes the server takes meanwhile
//   directory    10,000 small registries on a server of their own: server
//                bytes per registry, and opening each after a restart of the
//                server beside a pass on the warm server, twice
// The first family that needs the durable server of `single` sets it up,
// the 10,000-value registry first, whose bytes on the server are taken then.
//
// Sizes: --rounds, --pool, --big, --clients, --client-seconds, --idle,
// --idle-holders, --idle-seconds, --registries; --short shrinks them all to
// check that everything runs (its figures mean nothing); --keep leaves the
// temporary folder; --orvreg=PATH names the tool for its row.
//
// Servers live in a temporary folder, are stopped by their pid at the end
// and, through each server's watch, when the program dies any other way. Set-up
// that is not timed (filling registries) runs with the server's fsync off
// (olcDbNoSync switched on cn=config), every figure with it on.
//
// Tables go to stdout as Markdown, progress to stderr, every figure to the
// JSON file of --out.
#include <fcntl.h>
#include <ldap.h>
#include <lmdb.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_dataset.h"
#include "directory/ldap/ldap_connection.h"
#include "ldap_bench_server.h"
#include "platform/winapi.h"
#include "tkorv.h"

namespace orvbench {
namespace {

using Clock = std::chrono::steady_clock;

// The object class that registries are created with here. Context makes it and lists it through
// TKORVUpdateSchemaClass, so a Context on the tree has to come before CreateRegistry or
// CreateFilled.
constexpr const char *kClass = "BenchRegistry";

// Reads the steady clock, so a change of the wall clock during a run cannot bend a figure. The
// result keeps its fraction; callers divide by 1e6 for seconds and by 60e6 for minutes.
double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes 0 as the one good result. Callers that accept another code, such as "already exists" in
// Context, have to sort it out before they get here. The exception ends the run through the
// handlers in main.
void Check(int32_t rc, const std::string &what) {
  if (rc != 0) throw std::runtime_error(what + " failed: " + std::to_string(rc));
}

void Progress(const std::string &line) { std::fprintf(stderr, "== %s\n", line.c_str()); }

// ---- options

struct Options {
  // Main runs the families in the order of this list. The order shows in the output:
  // DirectoryFamily adds the large registry's row only when an earlier family has already set up
  // the single server and recorded its bytes.
  std::vector<std::string> families{"single", "pair", "ops", "concurrency", "idle", "directory"};
  std::string out;
  // ORV_SOURCE_DIR is fixed when the program is built, so the default points into that source
  // tree. OpsFamily tests that the file can be executed and leaves the tool's rows out when it
  // cannot.
  std::string orvreg = std::string(ORV_SOURCE_DIR) + "/build/tools/orvreg/orvreg";
  int rounds = 60;  // rounds of the alternating families
  // PairFamily uses half of this, but at least 10. The orvreg rows of OpsFamily read pool-0 to
  // pool-4 by name, so the pool needs five registries or more for them.
  int pool = 200;   // small registries that open + get + close picks from
  // Counted in values, not products: 10000 values are 2500 products of four. It has to be at least
  // 4, since the steps pick a product by a remainder of big / 4.
  int big = 10000;  // values of the large registry
  int clients = 64;
  double client_seconds = 20;
  int idle = 1000;
  // IdleFamily divides the idle registries among this many processes, rounding up, so it must not
  // be zero.
  int idle_holders = 4;
  double idle_seconds = 60;
  int registries = 10000;  // the directory family's small registries
  bool keep = false;       // leave the temporary folder
  bool Wants(const std::string &family) const {
    return std::find(families.begin(), families.end(), family) != families.end();
  }
};

// ---- figures: every number goes to the JSON report under its name.

class Report {
 public:
  void Set(const std::string &name, double value) { numbers_[name] = value; }
  void Text(const std::string &name, const std::string &value) { texts_[name] = value; }
  // A name never set gives NAN, which Fixed and Time print as "n/a". Bytes has no such case, so
  // the byte tables ask Has first.
  double Get(const std::string &name) const {
    auto found = numbers_.find(name);
    return found == numbers_.end() ? NAN : found->second;
  }
  bool Has(const std::string &name) const { return numbers_.count(name) == 1; }
  std::string TextOf(const std::string &name) const {
    auto found = texts_.find(name);
    return found == texts_.end() ? "" : found->second;
  }
  // Writes the JSON by hand: a comma goes before each pair but the first, so none trails. The maps
  // keep names sorted, which gives two reports with the same names the same order. Numbers keep
  // six significant digits: 1234567.8 comes out as 1.23457e+06.
  void Write(const std::string &path) const {
    std::ofstream out(path);
    out << "{\n  \"texts\": {";
    bool first = true;
    for (const auto &[name, value] : texts_) {
      out << (first ? "\n" : ",\n") << "    \"" << Escape(name) << "\": \"" << Escape(value)
          << "\"";
      first = false;
    }
    out << "\n  },\n  \"figures\": {";
    first = true;
    for (const auto &[name, value] : numbers_) {
      out << (first ? "\n" : ",\n") << "    \"" << Escape(name) << "\": ";
      // JSON has no NaN or infinity. The quantile of no samples or a ratio over zero can end up
      // here, and null keeps the file readable for a parser.
      if (std::isfinite(value)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", value);
        out << text;
      } else {
        out << "null";
      }
      first = false;
    }
    out << "\n  }\n}\n";
  }

 private:
  // Puts a backslash before quotes and backslashes and turns control characters into spaces, so a
  // line break in a text is not kept as such. Bytes from 0x80 up pass unchanged.
  static std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      // The cast matters where char is signed: a UTF-8 byte would be negative there, count as less
      // than 0x20 and be lost as a space.
      if (static_cast<unsigned char>(c) < 0x20) {
        out += ' ';
        continue;
      }
      out += c;
    }
    return out;
  }
  std::map<std::string, double> numbers_;
  std::map<std::string, std::string> texts_;
};

// Times of one operation, in microseconds.
class Samples {
 public:
  void Add(double us) { us_.push_back(us); }
  size_t count() const { return us_.size(); }
  // Interpolates between the two nearest samples of a sorted copy, leaving the recorded order
  // alone. For 10, 20, 30, 40 and q = 0.5 the position is 1.5, so the result is 20 + 10 * 0.5 =
  // 25; q = 0.9 gives position 2.7 and 37. No samples give NAN.
  double Quantile(double q) const {
    if (us_.empty()) return NAN;
    std::vector<double> sorted = us_;
    std::sort(sorted.begin(), sorted.end());
    const double at = q * static_cast<double>(sorted.size() - 1);
    const size_t low = static_cast<size_t>(std::floor(at));
    // At q = 1.0 low is already the last index and low + 1 would be past the end. The clamp makes
    // both the last sample, so the result is the maximum, which RunClients uses as the slowest
    // call.
    const size_t high = std::min(sorted.size() - 1, low + 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
  }
  double Median() const { return Quantile(0.5); }
  double Mean() const {
    if (us_.empty()) return NAN;
    double sum = 0;
    for (double v : us_) sum += v;
    return sum / static_cast<double>(us_.size());
  }
  double Sum() const {
    double sum = 0;
    for (double v : us_) sum += v;
    return sum;
  }
  void Append(const Samples &other) { us_.insert(us_.end(), other.us_.begin(), other.us_.end()); }

 private:
  std::vector<double> us_;
};

// Chooses the unit by size: 850 prints as "850 us", 1500 as "1.50 ms" and 2500000 as "2.50 s".
// NAN, from an empty Samples, prints as "n/a".
std::string Time(double us) {
  char text[32];
  if (!std::isfinite(us)) return "n/a";
  if (us >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f s", us / 1e6);
  } else if (us >= 1000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f us", us);
  }
  return text;
}

// The digits argument fills the star of the format, so Fixed(1.234, 2, "x") gives "1.23x". Besides
// the tables it also formats the --seconds argument handed to the client processes.
std::string Fixed(double value, int digits = 2, const char *suffix = "") {
  if (!std::isfinite(value)) return "n/a";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f%s", digits, value, suffix);
  return text;
}

// The test b > 0 is false for zero and for NAN alike, so a missing floor prints "n/a" instead of
// infinity. A NAN numerator is caught in Fixed.
std::string Ratio(double a, double b) { return b > 0 ? Fixed(a / b, 2, "x") : "n/a"; }

// From 1048576 bytes up the unit is MiB, below it KiB. Negative growth, possible for the free
// pages in PrintDatabaseUse, falls in the KiB branch: minus two MiB prints as "-2048.0 KiB".
std::string Bytes(double bytes) {
  char text[32];
  if (bytes >= 1 << 20) {
    std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  }
  return text;
}

// Collects rows and prints them as one Markdown table. Row 0 is the header and fixes the number of
// columns: further cells of a longer row are dropped and missing ones are printed empty. The first
// column is set left, the others right.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
  void Row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print() const {
    // The constructor puts the header in, so rows_[0] is there even for a table without rows.
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto &row : rows_) {
      for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], row[i].size());
      }
    }
    for (size_t r = 0; r < rows_.size(); ++r) {
      std::string line = "|";
      for (size_t i = 0; i < widths.size(); ++i) {
        const std::string cell = i < rows_[r].size() ? rows_[r][i] : "";
        // Cannot go below zero: the pass above took the widest cell of each column over all rows,
        // this one included.
        const std::string pad(widths[i] - cell.size(), ' ');
        line += ' ';
        line += i == 0 ? cell : pad;
        line += i == 0 ? pad : cell;
        line += " |";
      }
      std::printf("%s\n", line.c_str());
      if (r == 0) {
        // Markdown needs a rule line under the header. The two extra dashes stand for the spaces
        // on both sides of a cell, so a column of width 5 gets 7.
        std::string rule = "|";
        for (size_t width : widths) rule += std::string(width + 2, '-') + "|";
        std::printf("%s\n", rule.c_str());
      }
    }
    std::printf("\n");
    // A redirected stdout is buffered in full. The flush puts a finished table out before the next
    // family starts, so a run killed later still leaves it.
    std::fflush(stdout);
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// ---- raw LDAP: the floor, and the server's own counts.

std::string ServerOf(const std::string &tree_url) {
  return tree_url.substr(0, tree_url.rfind('/'));
}

// Takes the first line without its line end, which would otherwise go to the server as part of the
// password. A file that cannot be read gives an empty string.
std::string ReadPassword(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::string password;
  std::getline(in, password);
  return password;
}

// One entry of 712 bytes (a Data slot's size) below a container of its own,
// replaced by one durable modify: the floor of any write to the server.
class FloorEntry {
 public:
  // `create`: add the entry (and its container); without, only read it
  // (the second provider of a pair, which gets it from the first).
  FloorEntry(const BenchLdapServer &server, const std::filesystem::path &password_file,
             bool create = true) {
    ldap_initialize(&ld_, ServerOf(server.url()).c_str());
    // The version has to be set on the handle before the bind: libldap starts from the older
    // protocol, and the SASL bind call works with version 3.
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string password = ReadPassword(password_file);
    // The berval only points into password, which therefore has to be a writable string that lives
    // until the bind has returned.
    berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
    if (ldap_sasl_bind_s(ld_, "cn=admin,dc=orv", LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                         nullptr) != LDAP_SUCCESS) {
      throw std::runtime_error("the floor's bind was refused");
    }
    if (!create) return;
    // LDAPMod takes plain char pointers, so names and values sit in writable arrays instead of
    // string literals. Each list of values, and the list of modifications itself, ends with a null
    // pointer.
    char oc_name[] = "objectClass", cn_name[] = "cn", container[] = "orvContainer",
         floor[] = "floor";
    char *container_values[] = {container, nullptr}, *cn_values[] = {floor, nullptr};
    LDAPMod add_oc{LDAP_MOD_ADD, oc_name, {.modv_strvals = container_values}};
    LDAPMod add_cn{LDAP_MOD_ADD, cn_name, {.modv_strvals = cn_values}};
    LDAPMod *container_mods[] = {&add_oc, &add_cn, nullptr};
    // The container comes before the entry, since a directory takes no entry without its parent.
    // That either is there already counts as success, so the constructor can meet a server that
    // has the floor entry.
    const int made = ldap_add_ext_s(ld_, "cn=floor,dc=orv", container_mods, nullptr, nullptr);
    if (made != LDAP_SUCCESS && made != LDAP_ALREADY_EXISTS) {
      throw std::runtime_error("cannot add the floor's container");
    }
    berval value{static_cast<ber_len_t>(bytes_.size()), bytes_.data()};
    berval *values[] = {&value, nullptr};
    char data_name[] = "orvChunkData", chunk_name[] = "orvChunk", chunk_class[] = "orvStreamChunk",
         zero[] = "0";
    char *chunk_oc[] = {chunk_class, nullptr}, *chunk_values[] = {zero, nullptr};
    LDAPMod entry_oc{LDAP_MOD_ADD, oc_name, {.modv_strvals = chunk_oc}};
    LDAPMod entry_chunk{LDAP_MOD_ADD, chunk_name, {.modv_strvals = chunk_values}};
    // LDAP_MOD_BVALUES tells libldap that the union holds values with lengths. The other
    // modifications leave it out and hand over zero-terminated strings.
    LDAPMod entry_data{LDAP_MOD_ADD | LDAP_MOD_BVALUES, data_name, {.modv_bvals = values}};
    LDAPMod *entry_mods[] = {&entry_oc, &entry_chunk, &entry_data, nullptr};
    const int added = ldap_add_ext_s(ld_, kDn, entry_mods, nullptr, nullptr);
    if (added != LDAP_SUCCESS && added != LDAP_ALREADY_EXISTS) {
      throw std::runtime_error("cannot add the floor's entry");
    }
  }
  ~FloorEntry() { ldap_unbind_ext_s(ld_, nullptr, nullptr); }
  FloorEntry(const FloorEntry &) = delete;
  FloorEntry &operator=(const FloorEntry &) = delete;

  // The entry's data as the server has it now ("" while it has none).
  std::string Read() {
    char data_name[] = "orvChunkData";
    char *attributes[] = {data_name, nullptr};
    LDAPMessage *result = nullptr;
    const int code = ldap_search_ext_s(ld_, kDn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                       nullptr, nullptr, nullptr, 0, &result);
    std::string data;
    if (code == LDAP_SUCCESS) {
      LDAPMessage *entry = ldap_first_entry(ld_, result);
      berval **values = entry != nullptr ? ldap_get_values_len(ld_, entry, data_name) : nullptr;
      // The attribute may be absent from the entry, and then the pointer is null and data stays
      // empty. The copy goes by length, so a zero byte in the value would not cut it.
      if (values != nullptr && values[0] != nullptr)
        data.assign(values[0]->bv_val, values[0]->bv_len);
      ldap_value_free_len(values);
    }
    // libldap can hand back a message along with an error code, so the result is freed before the
    // code is judged.
    if (result != nullptr) ldap_msgfree(result);
    // A provider that replication has not reached yet answers "no such object". That counts as
    // empty data, so the loop in PairFamily that waits for the new bytes keeps reading; other
    // errors end the run.
    if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT) {
      throw std::runtime_error("the floor's read failed");
    }
    return data;
  }
  // What the last Modify wrote.
  const std::string &bytes() const { return bytes_; }

  // One base search that reads the entry back: the floor of any read.
  void Search() {
    char data_name[] = "orvChunkData";
    char *attributes[] = {data_name, nullptr};
    LDAPMessage *result = nullptr;
    // The synchronous call returns once the whole result is here, so its time covers the transfer
    // of the entry's data. The content is thrown away unread.
    const int code = ldap_search_ext_s(ld_, kDn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                       nullptr, nullptr, nullptr, 0, &result);
    if (result != nullptr) ldap_msgfree(result);
    if (code != LDAP_SUCCESS) throw std::runtime_error("the floor's search failed");
  }

  void Modify() {
    // Changes one byte per call, so that each modify writes new data and a reader can tell it from
    // the one before. The first call turns byte 0 from 'x' to 'y', the next turns byte 1; call 713
    // is back at byte 0 and makes it 'z'. The length stays 712.
    bytes_[count_++ % bytes_.size()]++;
    berval value{static_cast<ber_len_t>(bytes_.size()), bytes_.data()};
    berval *values[] = {&value, nullptr};
    char data_name[] = "orvChunkData";
    LDAPMod replace{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, data_name, {.modv_bvals = values}};
    LDAPMod *mods[] = {&replace, nullptr};
    if (ldap_modify_ext_s(ld_, kDn, mods, nullptr, nullptr) != LDAP_SUCCESS) {
      throw std::runtime_error("the floor's modify failed");
    }
  }

 private:
  static constexpr const char *kDn = "orvChunk=0,cn=floor,dc=orv";
  LDAP *ld_ = nullptr;
  std::string bytes_ = std::string(712, 'x');
  uint64_t count_ = 0;
};

// What the server says it completed, from cn=Monitor over its socket.
struct ServerOps {
  // Used for the server's counts and for this process's own. The fields are doubles so that
  // differences can be divided into means: 3 adds over 20 calls are 0.15 each.
  double binds = 0, searches = 0, adds = 0, modifies = 0, deletes = 0, renames = 0;
  // Changes to the directory only; binds and searches are left out. The tables' "writes" columns
  // come from here.
  double writes() const { return adds + modifies + deletes + renames; }
  // The results here and in the division are filled by position. They have to follow the order of
  // the fields above, and a new field needs its place in both, in += and in ClientOps.
  ServerOps operator-(const ServerOps &o) const {
    return {binds - o.binds,       searches - o.searches, adds - o.adds,
            modifies - o.modifies, deletes - o.deletes,   renames - o.renames};
  }
  ServerOps operator/(double n) const {
    return {binds / n, searches / n, adds / n, modifies / n, deletes / n, renames / n};
  }
  ServerOps &operator+=(const ServerOps &o) {
    binds += o.binds, searches += o.searches, adds += o.adds, modifies += o.modifies,
        deletes += o.deletes, renames += o.renames;
    return *this;
  }
};

// Counts what went through LdapConnection in this process. FloorEntry and ServerMonitor call
// libldap directly and not through that class, which is why SingleFamily prints fixed counts for
// the floor rows.
ServerOps ClientOps() {
  const orv::LdapConnection::Counts c = orv::LdapConnection::ProcessCounts();
  return {static_cast<double>(c.binds),   static_cast<double>(c.searches),
          static_cast<double>(c.adds),    static_cast<double>(c.modifies),
          static_cast<double>(c.deletes), static_cast<double>(c.renames)};
}

// ---- where a call's time goes: this process's CPU, the servers' CPU
// (utime + stime of the slapd processes in g_server_pids, in clock ticks,
// so only a mean over many calls means anything) and the LDAP operations
// this process sent. Read around the timed interval, outside it.

std::vector<long> g_server_pids;

// Processor time of all threads of this process. Waiting for a server costs none, so a call of 5
// ms with 0.3 ms here spent the other 4.7 ms outside this process's own computing or off the
// processor.
double ClientCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Sums the processor time of the processes in g_server_pids, which each family that reports it
// fills before its rounds. At the usual 100 ticks a second one tick is 10000 us, far coarser than
// a call. A pid that is gone adds nothing, as its stat file cannot be read.
double ServerCpuUs() {
  static const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (long pid : g_server_pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may hold spaces or parentheses itself. The last
    // closing one is therefore the fixed point from which the fields can be counted.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Counting starts at the state letter after the name, which is field 3 of the stat line. Index
    // 11 is thus field 14, the user time, and index 12 is field 15, the system time.
    for (int i = 0; i <= 12 && fields >> field; ++i) {
      if (i == 11) utime = std::stod(field);
      if (i == 12) stime = std::stod(field);
    }
    total += (utime + stime) * tick_us;
  }
  return total;
}

struct CallCost {
  double client_cpu_us = 0, server_cpu_us = 0;
  ServerOps ops;
};
// Timed overwrites this and RunRounds reads it straight after a step has run. A step must
// therefore make its one Timed call and no further one, or the costs belong to a different call
// than the time.
CallCost g_last_call;

// Runs the call once and returns its wall time, leaving its other costs in g_last_call. The clock
// is started last and read first, so reading /proc and the counters stays out of the returned
// time.
template <typename F>
double Timed(F &&f) {
  const double client0 = ClientCpuUs(), server0 = ServerCpuUs();
  const ServerOps ops0 = ClientOps();
  const auto start = Clock::now();
  f();
  const double us = MicrosSince(start);
  g_last_call.client_cpu_us = ClientCpuUs() - client0;
  g_last_call.server_cpu_us = ServerCpuUs() - server0;
  g_last_call.ops = ClientOps() - ops0;
  return us;
}

// A connection of its own to the server's socket that reads the server's counters and change
// stamps. Its searches are counted by the server too, so it keeps their number, and Since takes
// them out of a difference.
class ServerMonitor {
 public:
  explicit ServerMonitor(const BenchLdapServer &server) {
    // This adds a configuration entry that stays in the server's folder, so a second monitor built
    // for the same server would be refused. After a restart call Connect on the existing one, as
    // DirectoryFamily does.
    if (!server.EnableMonitor()) throw std::runtime_error("cannot add cn=Monitor to the server");
    Connect(server);
  }
  // After a restart of the server.
  void Connect(const BenchLdapServer &server) {
    // The old handle may belong to a server that has been stopped, and its unbind then writes to a
    // closed connection. The ignored SIGPIPE in main lets that write fail quietly.
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
    ldap_initialize(&ld_, server.socket_url().c_str());
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // An empty initial response: the server takes the socket peer's identity.
    berval empty{0, const_cast<char *>("")};
    if (ldap_sasl_bind_s(ld_, nullptr, "EXTERNAL", &empty, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
      throw std::runtime_error("cannot bind to the server's socket");
    }
  }
  ~ServerMonitor() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  ServerMonitor(const ServerMonitor &) = delete;
  ServerMonitor &operator=(const ServerMonitor &) = delete;

  // The operations completed so far; the search that reads them is not
  // among them, and comes out of the next reading (Since).
  ServerOps Read() {
    ServerOps ops;
    // One level below this entry lies one entry per kind of operation, so a single search fetches
    // all counters at one time.
    for (const auto &[dn, values] : Search("cn=Operations,cn=Monitor", LDAP_SCOPE_ONELEVEL,
                                           "(objectClass=*)", {"monitorOpCompleted"})) {
      auto found = values.find("monitorOpCompleted");
      if (found == values.end() || found->second.empty()) continue;
      const double n = std::stod(found->second.front());
      // Takes the name out of the DN's first part: in "cn=Modify,cn=Operations,cn=Monitor" the
      // comma is at 9, so six characters from position 3 give "Modify". Kinds that are not listed
      // below are ignored.
      const std::string name = dn.substr(3, dn.find(',') - 3);
      if (name == "Bind") ops.binds = n;
      if (name == "Search") ops.searches = n;
      if (name == "Add") ops.adds = n;
      if (name == "Modify") ops.modifies = n;
      if (name == "Delete") ops.deletes = n;
      if (name == "Modrdn") ops.renames = n;
    }
    ++searches_;
    return ops;
  }
  // What the server completed since `before` (a reading of this monitor),
  // less this monitor's own searches meanwhile.
  ServerOps Since(const ServerOps &before, uint64_t searches_before) {
    // Taken before the new reading, because a search is not in the counts it returns. With
    // searches() at 7, a first reading and then Since, own is 1: the first reading's search, which
    // the server counted only afterwards. So searches_before has to be taken before the reading
    // passed as `before`.
    const uint64_t own = searches_ - searches_before;
    ServerOps now = Read();
    ServerOps delta = now - before;
    delta.searches -= static_cast<double>(own);
    return delta;
  }
  uint64_t searches() const { return searches_; }

  // entryCSN of every entry below dc=orv: the server's stamp of its last change.
  std::map<std::string, std::string> EntryCsns() {
    // The stamp is an operational attribute, which a server returns only when it is asked for by
    // name. The result is keyed by DN, so two of these maps can be compared entry by entry.
    std::map<std::string, std::string> csns;
    for (const auto &[dn, values] :
         Search("dc=orv", LDAP_SCOPE_SUBTREE, "(objectClass=*)", {"entryCSN"})) {
      auto found = values.find("entryCSN");
      if (found != values.end() && !found->second.empty()) csns[dn] = found->second.front();
    }
    ++searches_;
    return csns;
  }

 private:
  using Found =
      std::vector<std::pair<std::string, std::map<std::string, std::vector<std::string>>>>;
  // Copies a whole search result into plain containers, so callers hold nothing of libldap's. One
  // pair per entry, in the server's order: the DN, and the values by attribute name.
  Found Search(const std::string &base, int scope, const std::string &filter,
               const std::vector<std::string> &attributes) {
    std::vector<char *> names;
    for (const std::string &a : attributes) names.push_back(const_cast<char *>(a.c_str()));
    // The attribute list ends with a null pointer. The other pointers lead into the caller's
    // strings, which live through the call.
    names.push_back(nullptr);
    LDAPMessage *result = nullptr;
    const int code = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), names.data(), 0,
                                       nullptr, nullptr, nullptr, 0, &result);
    if (code != LDAP_SUCCESS) {
      if (result != nullptr) ldap_msgfree(result);
      throw std::runtime_error("a search of the server's socket failed: " + std::to_string(code));
    }
    Found found;
    for (LDAPMessage *e = ldap_first_entry(ld_, result); e != nullptr;
         e = ldap_next_entry(ld_, e)) {
      char *dn = ldap_get_dn(ld_, e);
      found.push_back({dn != nullptr ? dn : "", {}});
      ldap_memfree(dn);
      BerElement *ber = nullptr;
      for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr;
           a = ldap_next_attribute(ld_, e, ber)) {
        berval **values = ldap_get_values_len(ld_, e, a);
        for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
          // Built from pointer and length, so a value holding zero bytes is copied whole.
          found.back().second[a].emplace_back(values[i]->bv_val, values[i]->bv_len);
        }
        ldap_value_free_len(values);
        ldap_memfree(a);
      }
      // The 0 keeps libldap from freeing the buffer along with the element: the buffer belongs to
      // the message, which is freed as a whole below.
      if (ber != nullptr) ber_free(ber, 0);
    }
    ldap_msgfree(result);
    return found;
  }

  LDAP *ld_ = nullptr;
  uint64_t searches_ = 0;
};

// ---- where a database's bytes go: its pages by back-mdb's sub-database
// (id2e: the entries, dn2i: the names, one per index), the free pages, read
// with liblmdb from the file (read-only, no lock: the server must be quiet).

struct DatabaseUse {
  // Stays false when the file could not be read. ReportDatabaseUse and PrintDatabaseUse then say
  // nothing, instead of showing zeros as if they were measured.
  bool read = false;
  double page_bytes = 0, file_pages = 0, free_pages = 0;
  std::map<std::string, double> pages;  // by sub-database
};

// Opens the file of a running slapd a second time and counts pages per tree. Without the lock this
// reader is unknown to the server, which could reuse pages under it; the callers therefore read
// before filling begins or after it has ended.
DatabaseUse ReadDatabaseUse(const std::filesystem::path &data_folder) {
  DatabaseUse use;
  MDB_env *env = nullptr;
  if (mdb_env_create(&env) != 0) return use;
  // Both limits have to be set before the environment is opened. Each named sub-database opened
  // below takes one of the 128 places. The map size reserves addresses, not memory.
  mdb_env_set_maxdbs(env, 128);
  mdb_env_set_mapsize(env, size_t{8} << 30);
  MDB_txn *txn = nullptr;
  if (mdb_env_open(env, data_folder.c_str(), MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, 0600) != 0 ||
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) {
    // LMDB wants a created environment closed even when opening it failed, so both failures end
    // here.
    mdb_env_close(env);
    return use;
  }
  MDB_envinfo info{};
  MDB_stat stat{};
  mdb_env_info(env, &info);
  mdb_env_stat(env, &stat);
  use.page_bytes = stat.ms_psize;
  // Page numbers start at 0, so a last page of 99 means 100 pages.
  use.file_pages = static_cast<double>(info.me_last_pgno + 1);
  // The pages of one B-tree: inner nodes, leaves, and the overflow pages of large values. A tree
  // whose statistics cannot be read counts as 0.
  auto pages_of = [&](MDB_dbi dbi) {
    MDB_stat s{};
    if (mdb_stat(txn, dbi, &s) != 0) return 0.0;
    return static_cast<double>(s.ms_branch_pages + s.ms_leaf_pages + s.ms_overflow_pages);
  };
  MDB_cursor *cursor = nullptr;
  MDB_val key, value;
  if (mdb_cursor_open(txn, 0, &cursor) == 0) {  // the free list
    while (mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == 0) {
      // Each record of the free list is an array of page numbers that begins with their count, so
      // adding up the first words gives all free pages without walking the lists.
      use.free_pages += static_cast<double>(*static_cast<const size_t *>(value.mv_data));
    }
    mdb_cursor_close(cursor);
  }
  // The pages that the free list's own tree takes, not the free pages it names; those are in
  // free_pages.
  use.pages["(free list)"] = pages_of(0);
  MDB_dbi main = 0;
  if (mdb_dbi_open(txn, nullptr, 0, &main) == 0) {
    use.pages["(main)"] = pages_of(main);
    // The main tree's keys are the names of the sub-databases. They are copied out, and the cursor
    // closed, before any is opened, since the keys are only views into the mapped file.
    std::vector<std::string> names;
    if (mdb_cursor_open(txn, main, &cursor) == 0) {
      while (mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == 0) {
        names.emplace_back(static_cast<const char *>(key.mv_data), key.mv_size);
      }
      mdb_cursor_close(cursor);
    }
    for (const std::string &name : names) {
      MDB_dbi dbi = 0;
      // A key that does not name a sub-database fails to open here and is passed over.
      if (mdb_dbi_open(txn, name.c_str(), 0, &dbi) == 0) use.pages[name] = pages_of(dbi);
    }
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  use.read = true;
  return use;
}

// Gives names such as "bytes.big.use_after.pages.id2e". For a file that could not be read nothing
// is set, so the names are missing from the report.
void ReportDatabaseUse(Report &report, const std::string &prefix, const DatabaseUse &use) {
  if (!use.read) return;
  report.Set(prefix + ".page_bytes", use.page_bytes);
  report.Set(prefix + ".file_pages", use.file_pages);
  report.Set(prefix + ".free_pages", use.free_pages);
  for (const auto &[name, pages] : use.pages) report.Set(prefix + ".pages." + name, pages);
}

// One line per sub-database of the pages of `after` beyond those of `before`,
// per registry.
void PrintDatabaseUse(const std::string &title, const DatabaseUse &before, const DatabaseUse &after,
                      double registries) {
  // Every row is growth, after less before. If the file grew by 1000 pages, 900 of them in trees
  // and 60 free, the rest is 40. With pages of 4096 bytes and 10000 registries, 900 pages are 369
  // bytes each, printed as "0.4 KiB".
  if (!before.read || !after.read) return;
  std::printf("%s\n\n", title.c_str());
  Table table({"part of data.mdb", "pages", "bytes per registry"});
  auto row = [&](const std::string &name, double pages) {
    table.Row({name, Fixed(pages, 0), Bytes(pages * after.page_bytes / registries)});
  };
  double named = 0;
  for (const auto &[name, pages] : after.pages) {
    auto was = before.pages.find(name);
    // A sub-database that came into being between the two readings counts from 0. One that did not
    // change adds nothing to the sum and gets no row.
    const double grown = pages - (was == before.pages.end() ? 0 : was->second);
    named += grown;
    if (grown != 0) row(name, grown);
  }
  const double free = after.free_pages - before.free_pages;
  row("free pages (kept in the file, reused by later writes)", free);
  row("the rest (meta pages)", after.file_pages - before.file_pages - named - free);
  row("the file's pages in all", after.file_pages - before.file_pages);
  table.Print();
}

// ---- registries

// A small registry: two products of the data set (a key with three values
// and a subkey with one, four records each) and two values of an agent key.
std::vector<BenchRecord> SmallRecords(int generation = 0) {
  // Ten records in all, 4 + 4 + 2, which is the "10-value registry" of the tables. The generation
  // changes the text of the data but not its length, as DataFor sizes by product and value: NAME
  // of product 7 has 24 + 49 % 40 = 33 bytes in each generation.
  std::vector<BenchRecord> records = ProductRecords(0, generation);
  for (BenchRecord &r : ProductRecords(1, generation)) records.push_back(std::move(r));
  records.push_back({"SOFTWARE\\AGENT", "NAME", 208, DataFor(7, 0, generation)});
  records.push_back({"SOFTWARE\\AGENT", "SITE", 209, DataFor(7, 1, generation)});
  return records;
}

// DataFor makes at most 63 bytes, so the narrowing to 16 bits loses nothing.
void Write(TKORV_HANDLE h, const BenchRecord &r) {
  uint16_t length = static_cast<uint16_t>(r.data.size());
  Check(TKORVWriteValue(h, r.key.c_str(), r.value.c_str(), r.data.data(), r.type, &length),
        "TKORVWriteValue");
}

// The length goes in as the size of the buffer; the data read is dropped. Any result but 0 throws,
// so callers ask only for values that the filling has put there.
void Get(TKORV_HANDLE h, const std::string &key, const std::string &value) {
  char buffer[TKORV_MAX_VALUE_LENGTH];
  uint8_t type = 0;
  uint16_t length = sizeof buffer;
  Check(TKORVGetValue(h, key.c_str(), value.c_str(), buffer, &type, &length), "TKORVGetValue");
}

// The caller owns the handle and has to give it to Close. The registry's name goes into the
// message, as a run opens thousands.
TKORV_HANDLE Open(ORVDIR_CONTEXT context, const std::string &name) {
  TKORV_HANDLE h = nullptr;
  Check(TKORVOpen(context, name.c_str(), &h, 0), "TKORVOpen " + name);
  return h;
}

void Close(TKORV_HANDLE h) { Check(TKORVClose(h), "TKORVClose"); }

// A context on the tree with the registry class in place.
ORVDIR_CONTEXT Context(const std::string &tree) {
  // Both the class and its listing may already be there from an earlier context on the same
  // server, and those two codes are let through. The caller frees the context with
  // OrvDirFreeContext.
  ORVDIR_CONTEXT context = 0;
  Check(OrvDirCreateContext(tree.c_str(), &context), "OrvDirCreateContext");
  const int32_t made = OrvDirCreateClass(context, kClass);
  if (made != 0 && made != ORVDIR_ERR_ALREADY_EXISTS) Check(made, "OrvDirCreateClass");
  const int32_t listed = TKORVUpdateSchemaClass(context, kClass);
  if (listed != TKORV_OK && listed != TKORV_ERR_ALREADY_IN_CLASS)
    Check(listed, "TKORVUpdateSchemaClass");
  return context;
}

// The measured "create": the object, then the first open and its close.
void CreateRegistry(ORVDIR_CONTEXT context, const std::string &name) {
  // Here "already exists" is an error, since opening an old registry would not time a creation.
  // Callers therefore number their names and never use one twice on a server.
  Check(OrvDirCreateObject(context, name.c_str(), kClass), "OrvDirCreateObject " + name);
  Close(Open(context, name));
}

void CreateFilled(ORVDIR_CONTEXT context, const std::string &name,
                  const std::vector<BenchRecord> &records) {
  // Writes all records through one handle and closes it, so the registry is no longer open when
  // StreamBytes measures it or a step opens it. The name has to be new, as in CreateRegistry.
  Check(OrvDirCreateObject(context, name.c_str(), kClass), "OrvDirCreateObject " + name);
  TKORV_HANDLE h = Open(context, name);
  for (const BenchRecord &r : records) Write(h, r);
  Close(h);
}

// The Data and Index streams' sizes of a registry that is not open.
uint64_t StreamBytes(ORVDIR_CONTEXT context, const std::string &name) {
  // Adds up the logical sizes of the two streams: the bytes that the server's disk use is compared
  // with.
  uint64_t total = 0;
  for (const char *attribute : {TKORV_DATA_ATTRIBUTE, TKORV_INDEX_ATTRIBUTE}) {
    ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
    Check(OrvDirOpenStream(context, name.c_str(), attribute, ORVDIR_ACCESS_READ, &stream),
          "OrvDirOpenStream");
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(stream, &info) == 0) {
      CloseHandle(stream);
      throw std::runtime_error("GetFileInformationByHandle failed");
    }
    // The size comes in two 32-bit halves. The upper one is widened before the shift, as shifting
    // a 32-bit number by 32 is undefined. High 1 and low 5 make 4294967301.
    total += (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    CloseHandle(stream);
  }
  return total;
}

// ---- worker processes (the same program, --worker=...)

struct Worker {
  // The parent's side of one child process, which is spoken to in lines over two pipes. The
  // starting values mean "nothing there", and Finish returns to them, so a second Finish does no
  // harm.
  pid_t pid = -1;
  int in = -1;          // the worker's stdin
  FILE *out = nullptr;  // the worker's stdout
  std::string Line() {
    // An empty result means the worker has closed its output or ended. Blank lines would look the
    // same, so the workers print none.
    char buffer[256];
    if (out == nullptr || std::fgets(buffer, sizeof buffer, out) == nullptr) return "";
    std::string line = buffer;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  void Send(const std::string &line) {
    // The line end is what lets the worker's ReadLine return. The result of the write is not
    // looked at: a worker that has died shows by the lines that do not come.
    const std::string text = line + "\n";
    (void)!::write(in, text.data(), text.size());
  }
  // Closes its stdin (the signal to finish), reads what it still says and reaps it.
  std::vector<std::string> Finish() {
    // The order matters. Closing stdin is what makes a holding worker leave its loop, and its
    // output has to be read to the end before the wait: a worker stuck on a full pipe would not
    // exit, and the wait would not return.
    if (in >= 0) ::close(in);
    in = -1;
    std::vector<std::string> lines;
    for (std::string line = Line(); !line.empty(); line = Line()) lines.push_back(line);
    if (out != nullptr) std::fclose(out);
    out = nullptr;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return lines;
  }
};

// Starts this same program again as a worker. Arguments are built before the fork, so the child
// only makes system calls until it is replaced.
Worker Spawn(const std::vector<std::string> &args) {
  int to_child[2], from_child[2];
  // Without close-on-exec a later worker would inherit the write end of an earlier one's stdin,
  // and the earlier one would not see its end when the parent closes it. The copies made by dup2
  // as 0 and 1 lose the flag and stay open.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all{"ldap_figures"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A worker goes with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between the fork and
    // that call, the child has another parent by now and leaves at once.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  Worker worker;
  worker.pid = pid;
  worker.in = to_child[1];
  worker.out = ::fdopen(from_child[0], "r");
  return worker;
}

// Splits "--name=value" at the first '=': "--worker=ogc" gives worker and ogc, and a tree URL
// keeps the '=' of "dc=orv" in its value. main runs this on every command line to look for
// --worker, so unknown names pass here; Parse is the strict one.
std::map<std::string, std::string> WorkerArgs(int argc, char **argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) continue;
    const size_t eq = arg.find('=');
    args[arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : arg.substr(eq + 1);
  }
  return args;
}

// The worker's side of the pipe: an empty string means that the parent has closed it, or is gone.
std::string ReadLine() {
  char buffer[256];
  if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) return "";
  std::string line = buffer;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// --worker=hold: opens registries PREFIX<first> .. PREFIX<first+count-1>,
// says "ready N", makes no further call until its stdin closes, then
// closes them all and says "closed N".
int HoldWorker(const std::map<std::string, std::string> &args) {
  ORVDIR_CONTEXT context = 0;
  // Makes its context without Context, because the parent has put the class in place before it
  // starts any worker. A missing argument throws from at() and ends the worker with 1.
  Check(OrvDirCreateContext(args.at("tree").c_str(), &context), "OrvDirCreateContext");
  const int first = std::stoi(args.at("first")), count = std::stoi(args.at("count"));
  std::vector<TKORV_HANDLE> held;
  for (int i = first; i < first + count; ++i) {
    TKORV_HANDLE h = nullptr;
    // A registry that does not open is left out, not fatal. The "ready" count tells the parent how
    // many are really held, and the figures per holder are divided by that number.
    if (TKORVOpen(context, (args.at("prefix") + std::to_string(i)).c_str(), &h, 0) == TKORV_OK) {
      held.push_back(h);
    }
  }
  std::printf("ready %zu\n", held.size());
  // Stdout is a pipe here and buffered, while the parent waits in Line for this text. Without the
  // flush both sides would wait for good.
  std::fflush(stdout);
  while (!ReadLine().empty()) {
  }
  int closed = 0;
  for (TKORV_HANDLE h : held) closed += TKORVClose(h) == TKORV_OK ? 1 : 0;
  std::printf("closed %d\n", closed);
  std::fflush(stdout);
  OrvDirFreeContext(context);
  return 0;
}

// --worker=ogc: open + GetValue + close of registry NAME in a loop. Says
// "ready" once its context works, starts on "go", runs SECONDS, then says
// "done CALLS ERRORS" and one "t MICROS" per call.
int OpenGetCloseWorker(const std::map<std::string, std::string> &args) {
  ORVDIR_CONTEXT context = 0;
  Check(OrvDirCreateContext(args.at("tree").c_str(), &context), "OrvDirCreateContext");
  const std::string name = args.at("name");
  const double seconds = std::stod(args.at("seconds"));
  // One measured call: true only when open, read and close all worked. The data set's product 0 is
  // in every small registry, so its VERSION can be asked for in any of them.
  auto call = [&]() {
    TKORV_HANDLE h = nullptr;
    if (TKORVOpen(context, name.c_str(), &h, 0) != TKORV_OK) return false;
    char buffer[TKORV_MAX_VALUE_LENGTH];
    uint8_t type = 0;
    uint16_t length = sizeof buffer;
    const bool got =
        TKORVGetValue(h, ProductKey(0).c_str(), "VERSION", buffer, &type, &length) == TKORV_OK;
    // The close stands first in the condition so that it also runs when the read failed; the other
    // way round the handle would stay open.
    return TKORVClose(h) == TKORV_OK && got;
  };
  // This first call is made before the clock runs, so the first open on the new context is not
  // among the times. A failure gives "ready 0", which marks the run as not fully started.
  const bool warm = call();
  std::printf("ready %d\n", warm ? 1 : 0);
  std::fflush(stdout);
  // Holds the worker until every client of the run has been waited for, so that they start
  // together. Anything else, such as the end of the input, stops it.
  if (ReadLine() != "go") return 1;
  std::vector<double> times;
  uint64_t errors = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The time is checked between calls, so the last call may end after the limit. The "done" line
  // carries the time really taken, which the parent uses for the rate. Calls that fail are timed
  // as well.
  while (Clock::now() < end) {
    const auto t = Clock::now();
    if (!call()) ++errors;
    times.push_back(MicrosSince(t));
  }
  // The single times are printed only after the loop, so writing to the pipe cannot slow the calls
  // being measured.
  std::printf("done %zu %llu %.0f\n", times.size(), static_cast<unsigned long long>(errors),
              MicrosSince(start));
  for (double t : times) std::printf("t %.0f\n", t);
  std::fflush(stdout);
  OrvDirFreeContext(context);
  return 0;
}

// ---- the servers of one run

struct Servers {
  std::filesystem::path folder;  // the temporary folder
  // The monitor and the floor entry are declared after the server, so they are destroyed before it
  // and their connections close while it still runs, also when a family throws.
  std::unique_ptr<BenchLdapServer> single;
  std::unique_ptr<ServerMonitor> single_monitor;
  std::unique_ptr<FloorEntry> floor;
  ORVDIR_CONTEXT context = 0;  // on `single`
  bool single_ready = false;
  DatabaseUse big_use_before, big_use_after;
  // SingleFamily and PairFamily both create "new-N" on this server. The count is handed from one
  // to the other so that no name comes up twice.
  int created = 0;  // registries "new-N" made so far on `single`
};

std::string PoolName(int i) { return "pool-" + std::to_string(i); }
constexpr const char *kBig = "big";
// These two stay open for all rounds in RegistrySteps, so they are kept apart from the pool, whose
// registries are opened and closed all the time.
constexpr const char *kWriteSmall = "write-small";
constexpr const char *kDeleteSmall = "delete-small";

// One durable server with the floor entry, the large registry, a pool of
// small registries and the small registries that WriteValue and DeleteKey
// work on. The large registry is made first, on the empty database, and its
// bytes on the server are taken then.
void SetUpSingle(Servers &s, const Options &o, Report &report) {
  // Every family that uses the single server calls this, and only the first call does the work.
  // The flag is set at the very end, after the server is back to writing with fsync.
  if (s.single_ready) return;
  Progress("single server: starting a durable slapd");
  s.single = std::make_unique<BenchLdapServer>(s.folder / "single", false);
  s.single_monitor = std::make_unique<ServerMonitor>(*s.single);
  s.floor = std::make_unique<FloorEntry>(*s.single, s.single->password_file());
  s.context = Context(s.single->url());
  // Taken after the floor entry, the class and the containers are in place, so what is subtracted
  // below holds them and only the registry's own bytes remain.
  const double empty_bytes = static_cast<double>(s.single->DatabaseBytes());
  const DatabaseUse empty_use = ReadDatabaseUse(s.single->folder() / "data");
  if (!s.single->SetNoSync(true)) throw std::runtime_error("cannot switch the server's fsync off");
  Progress("single server: filling a " + std::to_string(o.big) + "-value registry (fsync off)");
  const auto fill = Clock::now();
  CreateFilled(s.context, kBig, Dataset(o.big));
  report.Set("setup.big_fill_s", MicrosSince(fill) / 1e6);
  // Fsync is on again before the file is measured, and is switched off once more for the pool
  // below. Whoever adds set-up here has to leave it on, as the families time straight after this.
  if (!s.single->SetNoSync(false)) throw std::runtime_error("cannot switch the server's fsync on");
  // The file's blocks reach the disk's count once the server wrote them.
  ::sync();
  const double big_bytes = static_cast<double>(s.single->DatabaseBytes()) - empty_bytes;
  report.Set("bytes.big.values", o.big);
  report.Set("bytes.big.server", big_bytes);
  report.Set("bytes.big.streams", static_cast<double>(StreamBytes(s.context, kBig)));
  report.Set("bytes.big.empty_database", empty_bytes);
  s.big_use_before = empty_use;
  // The second reading of the same file. Nothing is writing to the server at this point, which
  // reading without a lock depends on.
  s.big_use_after = ReadDatabaseUse(s.single->folder() / "data");
  ReportDatabaseUse(report, "bytes.big.use_before", s.big_use_before);
  ReportDatabaseUse(report, "bytes.big.use_after", s.big_use_after);
  Progress("single server: " + std::to_string(o.pool) + " small registries (fsync off)");
  if (!s.single->SetNoSync(true)) throw std::runtime_error("cannot switch the server's fsync off");
  for (int i = 0; i < o.pool; ++i) CreateFilled(s.context, PoolName(i), SmallRecords());
  CreateFilled(s.context, kWriteSmall, SmallRecords());
  CreateFilled(s.context, kDeleteSmall, SmallRecords());
  if (!s.single->SetNoSync(false)) throw std::runtime_error("cannot switch the server's fsync on");
  s.single_ready = true;
}

// One kind of operation in the alternating rounds: `run` times one call
// (untimed work it needs is done inside, outside its own clock).
struct Step {
  // `run` returns the microseconds of one call, as Timed gives them, and leaves the other costs in
  // g_last_call for RunRounds to collect.
  Step(std::string step_name, int calls_per_round, std::function<double()> call)
      : name(std::move(step_name)), per_round(calls_per_round), run(std::move(call)) {}
  std::string name;
  int per_round;
  std::function<double()> run;
  Samples samples;
  Samples client_cpu, server_cpu;
  ServerOps ops;  // summed over the calls
  // Turns a sum over the calls, such as ops.searches, into a mean per call.
  double Per(double total) const { return total / static_cast<double>(samples.count()); }
};

void RunRounds(std::vector<Step> &steps, int rounds, const std::string &what) {
  // The fixed seed gives the same orders in each run of the program. Over 60 rounds a step with 10
  // calls a round has 600 samples and one with 3 has 180.
  std::mt19937 random(11);
  std::vector<size_t> order(steps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    // A new order for each round. Slow drift of the machine or the disk is then spread over all
    // steps, which is what lets their medians be divided by each other.
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      for (int n = 0; n < steps[i].per_round; ++n) {
        steps[i].samples.Add(steps[i].run());
        // Belongs to the call just made, so these lines have to follow the run directly.
        steps[i].client_cpu.Add(g_last_call.client_cpu_us);
        steps[i].server_cpu.Add(g_last_call.server_cpu_us);
        steps[i].ops += g_last_call.ops;
      }
    }
    if ((r + 1) % 10 == 0) {
      Progress(what + ": round " + std::to_string(r + 1) + " of " + std::to_string(rounds) + ", " +
               Fixed(MicrosSince(start) / 1e6, 0) + " s");
    }
  }
}

// Times one call of each export on a registry of `context`; the handles of
// the registries written stay open for the steps' life.
struct RegistrySteps {
  // The first four fields are filled by position in SingleFamily and PairFamily, so their order is
  // part of how this struct is used.
  ORVDIR_CONTEXT context;
  std::string tag;  // "single", "pair"
  std::string create_prefix;
  int pool;
  TKORV_HANDLE write_small = nullptr, delete_small = nullptr, big = nullptr;
  int big_products = 0;
  std::mt19937 random{5};
  // The registries were filled with generation 0. Starting at 1 and counting up gives each write
  // data that differs from what is stored.
  int generation = 1;
  int created = 0;
  int last_pool = -1;

  double WriteSmall() {
    // The records are built outside the timed call; only the write itself is measured.
    const std::vector<BenchRecord> records = SmallRecords(generation++);
    const BenchRecord &r = records[random() % records.size()];
    return Timed([&] { Write(write_small, r); });
  }
  double WriteBig() {
    const int product = static_cast<int>(random() % big_products);
    // The remainder of 3 picks VERSION, PATH or FLAGS; the fourth record, WINDOW in the subkey, is
    // never chosen. The record is copied because the vector it comes from ends with this line.
    const BenchRecord r = ProductRecords(product, generation++)[random() % 3];
    return Timed([&] { Write(big, r); });
  }
  double OpenGetClose() {
    int i = static_cast<int>(random() % pool);
    // Keeps two calls in a row off the same registry by moving to the next, round the end: in a
    // pool of 200 a repeated 199 becomes 0.
    if (i == last_pool) i = (i + 1) % pool;
    last_pool = i;
    const std::string name = PoolName(i);
    return Timed([&] {
      TKORV_HANDLE h = Open(context, name);
      Get(h, ProductKey(0), "VERSION");
      Close(h);
    });
  }
  double Create() {
    // The name is made before the clock starts. The registries stay on the server, so the number
    // only goes up.
    const std::string name = create_prefix + std::to_string(created++);
    return Timed([&] { CreateRegistry(context, name); });
  }
  double DeleteKey(TKORV_HANDLE h, int product) {
    // Deletes a product's key with its subkey, four records in all, then writes the four back
    // outside the timed part. The next delete of the product thus finds the same subtree. The
    // refill does not go through Timed, so g_last_call still describes the delete.
    const std::string key = ProductKey(product);
    const double us = Timed([&] { Check(TKORVDeleteKey(h, key.c_str()), "TKORVDeleteKey"); });
    for (const BenchRecord &r : ProductRecords(product, generation++)) Write(h, r);
    return us;
  }
  // A small registry holds only the products 0 and 1, hence the 2.
  double DeleteSmall() { return DeleteKey(delete_small, static_cast<int>(random() % 2)); }
  double DeleteBig() { return DeleteKey(big, static_cast<int>(random() % big_products)); }
};

// ---- single: each export against the floor, on one durable server.

void SingleFamily(Servers &s, const Options &o, Report &report) {
  SetUpSingle(s, o, report);
  Progress("single server: " + std::to_string(o.rounds) + " alternating rounds");
  RegistrySteps r{s.context, "single", "new-", o.pool};
  r.write_small = Open(s.context, kWriteSmall);
  r.delete_small = Open(s.context, kDeleteSmall);
  r.big = Open(s.context, kBig);
  r.big_products = o.big / kRecordsPerProduct;
  // Goes on where an earlier family stopped, since names already used would make the creation
  // fail. The new count is handed back after the rounds.
  r.created = s.created;
  // Has to be set before the rounds for the server CPU column to mean this server.
  g_server_pids = {s.single->ServerPid()};
  std::vector<Step> steps;
  // Has to stay the first step: steps[0] is what the other medians and means are divided by below.
  // The steps refer to r and s, which live until the function ends.
  steps.emplace_back("floor", 10, [&] { return Timed([&] { s.floor->Modify(); }); });
  steps.emplace_back("search", 10, [&] { return Timed([&] { s.floor->Search(); }); });
  steps.emplace_back("write_small", 10, [&] { return r.WriteSmall(); });
  steps.emplace_back("write_big", 10, [&] { return r.WriteBig(); });
  steps.emplace_back("open_get_close", 10, [&] { return r.OpenGetClose(); });
  steps.emplace_back("create", 3, [&] { return r.Create(); });
  steps.emplace_back("deletekey_small", 3, [&] { return r.DeleteSmall(); });
  steps.emplace_back("deletekey_big", 3, [&] { return r.DeleteBig(); });
  RunRounds(steps, o.rounds, "single server");
  Close(r.write_small);
  Close(r.delete_small);
  Close(r.big);
  s.created = r.created;

  const double floor = steps[0].samples.Median();
  std::printf("### One durable server: each export against one durable modify (floor)\n\n");
  Table table({"operation", "calls", "median", "p90", "median / floor", "mean / floor", "target",
               "client CPU", "server CPU", "searches", "writes"});
  // Keyed by the step's name; a step added above without a label here throws at the lookup. The
  // targets are only printed, and nothing compares a figure with them.
  const std::map<std::string, std::pair<std::string, std::string>> labels{
      {"floor", {"one modify of a 712-byte entry (floor)", ""}},
      {"search", {"one base search reading that entry back", ""}},
      {"write_small", {"WriteValue, 10-value registry", "<= 1.5x"}},
      {"write_big", {"WriteValue, " + std::to_string(o.big) + "-value registry", "<= 1.5x"}},
      {"open_get_close", {"open + GetValue + close (another registry each call)", "<= 3x"}},
      {"create", {"create (OrvDirCreateObject + TKORVOpen + TKORVClose)", "<= 3x"}},
      {"deletekey_small",
       {"DeleteKey: 3 values + 1 subkey with 1 value, 10-value registry", "<= 2x"}},
      {"deletekey_big",
       {"DeleteKey: the same, " + std::to_string(o.big) + "-value registry", "<= 2x"}}};
  for (const Step &step : steps) {
    const auto &[label, target] = labels.at(step.name);
    const std::string key = "single." + step.name;
    // These two steps bypass the counting class, so the table gets their known numbers, one modify
    // or one search, and the report gets no counts for them.
    const bool raw = step.name == "floor" || step.name == "search";
    report.Set(key + ".calls", static_cast<double>(step.samples.count()));
    report.Set(key + ".median_us", step.samples.Median());
    report.Set(key + ".p90_us", step.samples.Quantile(0.9));
    report.Set(key + ".mean_us", step.samples.Mean());
    report.Set(key + ".ratio", step.samples.Median() / floor);
    report.Set(key + ".mean_ratio", step.samples.Mean() / steps[0].samples.Mean());
    report.Set(key + ".client_cpu_us", step.client_cpu.Mean());
    report.Set(key + ".server_cpu_us", step.server_cpu.Mean());
    if (!raw) {
      report.Set(key + ".searches", step.Per(step.ops.searches));
      report.Set(key + ".writes", step.Per(step.ops.writes()));
    }
    table.Row({label, std::to_string(step.samples.count()), Time(step.samples.Median()),
               Time(step.samples.Quantile(0.9)), Ratio(step.samples.Median(), floor),
               Ratio(step.samples.Mean(), steps[0].samples.Mean()), target,
               Time(step.client_cpu.Mean()), Time(step.server_cpu.Mean()),
               raw ? (step.name == "search" ? "1" : "0") : Fixed(step.Per(step.ops.searches), 2),
               raw ? (step.name == "floor" ? "1" : "0") : Fixed(step.Per(step.ops.writes()), 2)});
  }
  table.Print();
  std::printf(
      "CPU: means per call, this process and the server (the server's in clock ticks, "
      "averaged); searches and writes: the LDAP operations this process sent per call.\n\n");
}

// ---- pair: the same exports through two providers that replicate.

void PairFamily(Servers &s, const Options &o, Report &report) {
  SetUpSingle(s, o, report);
  Progress("pair: starting two durable providers that replicate");
  // Both ports are chosen before either server starts, because each is told the other's address on
  // its command line. The loop draws again until the two differ.
  const int first = BenchLdapServer::FreePort();
  int second = BenchLdapServer::FreePort();
  while (second == first) second = BenchLdapServer::FreePort();
  auto url = [](int port) { return "ldap://127.0.0.1:" + std::to_string(port) + "/dc=orv"; };
  const std::filesystem::path one = s.folder / "pair-1", two = s.folder / "pair-2";
  // The single server's password stays in force for its context; the pair
  // binds with its first's, which the second shares.
  const std::string single_password = s.single->password_file().string();
  // The first provider has to be started first, as the second is pointed at the password file in
  // its folder. Each constructor also sets the password variable to its own server's file, which
  // is why the variable is set again afterwards.
  auto p1 = std::make_unique<BenchLdapServer>(
      one, false, " --port " + std::to_string(first) + " --server-id 1 --peer " + url(second));
  auto p2 = std::make_unique<BenchLdapServer>(
      two, false,
      " --port " + std::to_string(second) + " --server-id 2 --peer " + url(first) +
          " --password-file '" + (one / "password").string() + "'");
  ::setenv("ORVDIR_LDAP_PASSWORD_FILE", (one / "password").c_str(), 1);
  // A tree with two servers is given as their two URLs with a space between.
  const std::string tree = p1->url() + " " + p2->url();
  ORVDIR_CONTEXT pair = Context(tree);
  ::setenv("ORVDIR_LDAP_PASSWORD_FILE", single_password.c_str(), 1);
  // Added on the first provider only and left to replication to reach the second. Until it has,
  // reading it there gives empty data.
  FloorEntry pair_floor(*p1, one / "password");
  FloorEntry second_floor(*p2, one / "password", /*create=*/false);
  // Half the usual pool, but never below 10: 200 gives 100, and the 20 of --short gives 10. The
  // single server's steps use the same number, so both sides choose among equally many.
  const int pool = std::max(10, o.pool / 2);
  Progress("pair: " + std::to_string(pool) + " small registries (fsync off)");
  // Both providers store each write, so fsync goes off on both for the filling, and on again on
  // both before the rounds.
  p1->SetNoSync(true);
  p2->SetNoSync(true);
  const auto fill = Clock::now();
  for (int i = 0; i < pool; ++i) CreateFilled(pair, PoolName(i), SmallRecords());
  CreateFilled(pair, kWriteSmall, SmallRecords());
  CreateFilled(pair, kDeleteSmall, SmallRecords());
  report.Set("setup.pair_fill_s", MicrosSince(fill) / 1e6);
  p1->SetNoSync(false);
  p2->SetNoSync(false);

  RegistrySteps single{s.context, "single", "new-", pool};
  RegistrySteps replicated{pair, "pair", "new-", pool};
  single.created = s.created;
  single.write_small = Open(s.context, kWriteSmall);
  single.delete_small = Open(s.context, kDeleteSmall);
  replicated.write_small = Open(pair, kWriteSmall);
  replicated.delete_small = Open(pair, kDeleteSmall);
  g_server_pids = {s.single->ServerPid(), p1->ServerPid(), p2->ServerPid()};
  std::vector<Step> steps;
  steps.emplace_back("floor_single", 10, [&] { return Timed([&] { s.floor->Modify(); }); });
  steps.emplace_back("floor_pair", 10, [&] { return Timed([&] { pair_floor.Modify(); }); });
  // The floor of a write both providers hold: one modify on the first, then
  // reads of the second back to back until it shows the new bytes.
  uint64_t replication_reads = 0;
  steps.emplace_back("replicated_floor", 10, [&] {
    return Timed([&] {
      pair_floor.Modify();
      while (second_floor.Read() != pair_floor.bytes()) ++replication_reads;
    });
  });
  for (RegistrySteps *r : {&single, &replicated}) {
    const std::string tag = r->tag;
    // The tag makes up the step's name, "write_small_single" or "write_small_pair", by which the
    // table below finds the two sides. The pointer is captured by value, as r itself changes with
    // the loop.
    steps.emplace_back("write_small_" + tag, 10, [r] { return r->WriteSmall(); });
    steps.emplace_back("open_get_close_" + tag, 10, [r] { return r->OpenGetClose(); });
    steps.emplace_back("create_" + tag, 3, [r] { return r->Create(); });
    steps.emplace_back("deletekey_small_" + tag, 3, [r] { return r->DeleteSmall(); });
  }
  Progress("pair: " + std::to_string(o.rounds) + " alternating rounds, pair and single server");
  RunRounds(steps, o.rounds, "pair");
  for (RegistrySteps *r : {&single, &replicated}) {
    Close(r->write_small);
    Close(r->delete_small);
  }
  s.created = single.created;
  // Holds pointers into steps, so nothing may be added to that vector from here on. The names in
  // rows have to match the steps, since looking up an unknown one would yield a null pointer.
  std::map<std::string, const Step *> by_name;
  for (const Step &step : steps) by_name[step.name] = &step;
  const double floor = by_name["floor_single"]->samples.Median();
  const Step &replicated_floor = *by_name["replicated_floor"];
  report.Set("pair.replicated_floor.median_us", replicated_floor.samples.Median());
  report.Set("pair.replicated_floor.p90_us", replicated_floor.samples.Quantile(0.9));
  // The counter holds only the reads that did not yet show the new bytes, and the 1 adds the last
  // one, which did. With 300 such reads over 600 calls the figure is 1.5.
  report.Set("pair.replicated_floor.reads_of_the_second",
             static_cast<double>(replication_reads) /
                     static_cast<double>(replicated_floor.samples.count()) +
                 1);

  std::printf("### A replicated pair beside one durable server (same run, alternating rounds)\n\n");
  Table table({"operation", "single", "pair", "pair / single", "single / floor", "pair / floor",
               "target (pair / single)", "pair p90", "searches (pair)", "writes (pair)"});
  const std::vector<std::pair<std::string, std::string>> rows{
      {"floor", "one modify of a 712-byte entry (the pair: on the first, no wait)"},
      {"write_small", "WriteValue, 10-value registry"},
      {"open_get_close", "open + GetValue + close"},
      {"create", "create (object + open + close)"},
      {"deletekey_small", "DeleteKey: 3 values + 1 subkey with 1 value"}};
  for (const auto &[name, label] : rows) {
    const Step &a = *by_name[name + "_single"];
    const Step &b = *by_name[name + "_pair"];
    const bool raw = name == "floor";
    report.Set("pair." + name + ".single_median_us", a.samples.Median());
    report.Set("pair." + name + ".pair_median_us", b.samples.Median());
    report.Set("pair." + name + ".pair_p90_us", b.samples.Quantile(0.9));
    report.Set("pair." + name + ".ratio", b.samples.Median() / a.samples.Median());
    report.Set("pair." + name + ".single_ratio_to_floor", a.samples.Median() / floor);
    if (!raw) {
      report.Set("pair." + name + ".pair_searches", b.Per(b.ops.searches));
      report.Set("pair." + name + ".pair_writes", b.Per(b.ops.writes()));
      report.Set("pair." + name + ".single_searches", a.Per(a.ops.searches));
    }
    table.Row({label, Time(a.samples.Median()), Time(b.samples.Median()),
               Ratio(b.samples.Median(), a.samples.Median()), Ratio(a.samples.Median(), floor),
               Ratio(b.samples.Median(), floor), raw ? "" : "<= 2x", Time(b.samples.Quantile(0.9)),
               raw ? "" : Fixed(b.Per(b.ops.searches), 2),
               raw ? "" : Fixed(b.Per(b.ops.writes()), 2)});
  }
  table.Print();
  std::printf(
      "Searches and writes: the LDAP operations this process sent per call through the "
      "pair, to both providers (the wait reads the second's contextCSN).\n\n"
      "The floor of a replicated write (one modify on the first, then reads of the second "
      "back to back until it has it; %.1f reads a call): median %s, p90 %s, %s the single "
      "server's floor. Against it: WriteValue %s, DeleteKey %s.\n\n",
      static_cast<double>(replication_reads) /
              static_cast<double>(replicated_floor.samples.count()) +
          1,
      Time(replicated_floor.samples.Median()).c_str(),
      Time(replicated_floor.samples.Quantile(0.9)).c_str(),
      Ratio(replicated_floor.samples.Median(), floor).c_str(),
      Ratio(by_name["write_small_pair"]->samples.Median(), replicated_floor.samples.Median())
          .c_str(),
      Ratio(by_name["deletekey_small_pair"]->samples.Median(), replicated_floor.samples.Median())
          .c_str());
  for (const char *name :
       {"write_small_pair", "deletekey_small_pair", "open_get_close_pair", "create_pair"}) {
    report.Set(std::string("pair.") + name + ".ratio_to_replicated_floor",
               by_name[name]->samples.Median() / replicated_floor.samples.Median());
  }
  // The pair's processes are about to end, and the system may give their numbers to others. An
  // empty list keeps those out of later CPU figures.
  g_server_pids.clear();
  OrvDirFreeContext(pair);
  // Providers that replicate take a second or two to stop: both at once.
  std::thread other([&] { p2.reset(); });
  // The two floor connections are still open here and are unbound only at the end of the function,
  // after their servers have stopped. Ignoring SIGPIPE in main is what makes that harmless.
  p1.reset();
  other.join();
}

// ---- ops: LDAP operations per export.

struct OpsRow {
  // Sums over `calls` calls, divided only when the table is made. client_known is false for the
  // tool, which runs in a process of its own whose operations this one cannot count.
  std::string label;
  ServerOps client, server;
  bool client_known = true;
  int calls = 0;
};

// Whole numbers print without decimals. Counts that agree to within 0.005, which two decimals
// could not show, give one number; otherwise a client count of 2 and a server count of 3.5 print
// as "2 / 3.50".
std::string OpsCell(double client, double server, bool client_known) {
  const std::string s = Fixed(server, server == std::floor(server) ? 0 : 2);
  if (!client_known || std::fabs(client - server) < 0.005) return s;
  return Fixed(client, client == std::floor(client) ? 0 : 2) + " / " + s;
}

void OpsFamily(Servers &s, const Options &o, Report &report) {
  SetUpSingle(s, o, report);
  Progress("ops: counting LDAP operations per export");
  ServerMonitor &monitor = *s.single_monitor;
  std::vector<OpsRow> rows;
  struct Counter {
    ServerMonitor &monitor;
    ServerOps client_before, server_before;
    uint64_t own_before = 0;
    // The number of the monitor's searches is noted before its reading, as Since expects. The
    // client's counts are read last here and first in Stop, so they enclose the call most closely.
    void Start() {
      own_before = monitor.searches();
      server_before = monitor.Read();
      client_before = ClientOps();
    }
    void Stop(OpsRow &row) {
      const ServerOps client = ClientOps() - client_before;
      row.server += monitor.Since(server_before, own_before);
      row.client += client;
      ++row.calls;
    }
  } counter{monitor, {}, {}, 0};
  std::mt19937 random(9);
  // Far above the generations of RegistrySteps, which start at 1, so that a write here brings new
  // data even after their rounds.
  int generation = 1000000;
  const int reps = 20;
  for (const bool big : {false, true}) {
    const std::string size = big ? std::to_string(o.big) + " values" : "10 values";
    OpsRow open{"open an existing registry (" + size + ")", {}, {}},
        get{"GetValue right after the open (" + size + ")", {}, {}},
        write{"WriteValue (" + size + ")", {}, {}},
        del{"DeleteKey: 3 values + 1 subkey with 1 value (" + size + ")", {}, {}},
        close{"close (" + size + ")", {}, {}};
    const int products = big ? o.big / kRecordsPerProduct : 2;
    for (int i = 0; i < reps; ++i) {
      const std::string name = big ? std::string(kBig) : PoolName(i % o.pool);
      TKORV_HANDLE h = nullptr;
      // Each call has its own Start and Stop, so work between them, such as putting the deleted
      // records back, falls in no row.
      counter.Start();
      h = Open(s.context, name);
      counter.Stop(open);
      counter.Start();
      Get(h, ProductKey(static_cast<int>(random() % products)), "PATH");
      counter.Stop(get);
      // The write goes to the product that is deleted next, and all four of its records are
      // written again afterwards. Each repetition so finds the registry complete.
      const int product = static_cast<int>(random() % products);
      const BenchRecord r = ProductRecords(product, generation++)[random() % 3];
      counter.Start();
      Write(h, r);
      counter.Stop(write);
      counter.Start();
      Check(TKORVDeleteKey(h, ProductKey(product).c_str()), "TKORVDeleteKey");
      counter.Stop(del);
      for (const BenchRecord &back : ProductRecords(product, generation++)) Write(h, back);
      counter.Start();
      Close(h);
      counter.Stop(close);
    }
    for (OpsRow *row : {&open, &get, &write, &del, &close}) rows.push_back(*row);
  }
  OpsRow create{"create a registry (object + open + close)", {}, {}};
  for (int i = 0; i < reps; ++i) {
    const std::string name = "ops-new-" + std::to_string(i);
    counter.Start();
    CreateRegistry(s.context, name);
    counter.Stop(create);
  }
  rows.push_back(create);
  // The tool as a user runs it: a process of its own, its own bind.
  if (::access(o.orvreg.c_str(), X_OK) == 0) {
    for (const bool big : {false, true}) {
      OpsRow tool{std::string("orvreg get (a process; ") + (big ? std::to_string(o.big) : "10") +
                      "-value registry)",
                  {},
                  {},
                  false};
      Samples times;
      for (int i = 0; i < 5; ++i) {
        const std::string command = "'" + o.orvreg + "' --tree '" + s.single->url() + "' -o '" +
                                    (big ? std::string(kBig) : PoolName(i)) + "' get '" +
                                    ProductKey(0) + "' VERSION >/dev/null";
        // The counters are read outside the clock. The time covers what a user waits for: the
        // shell, the start of the process, its bind and the read. The tool inherits the bind
        // variables of this process, which have to name the single server's password here.
        counter.Start();
        const auto start = Clock::now();
        const int status = std::system(command.c_str());
        times.Add(MicrosSince(start));
        counter.Stop(tool);
        if (status != 0) throw std::runtime_error("orvreg get failed: " + command);
      }
      report.Set(std::string("ops.orvreg_get_") + (big ? "big" : "small") + ".median_us",
                 times.Median());
      rows.push_back(tool);
    }
  } else {
    Progress("ops: no orvreg at " + o.orvreg + " (--orvreg=PATH); its row is left out");
  }

  std::printf(
      "### LDAP operations per export (mean of %d calls, 5 runs of orvreg; the server's "
      "counts, cn=Monitor)\n\n",
      reps);
  Table table({"export", "binds", "searches", "adds", "modifies", "deletes", "writes"});
  for (OpsRow &row : rows) {
    // Each row is divided by its own number of calls, 20 for the exports and 5 for the tool.
    const ServerOps c = row.client / row.calls, v = row.server / row.calls;
    // The label shown in the table is also part of the figure's name, so a change of wording
    // renames the figure in the JSON file.
    const std::string key = "ops." + row.label;
    report.Set(key + ".binds", v.binds);
    report.Set(key + ".searches", v.searches);
    report.Set(key + ".adds", v.adds);
    report.Set(key + ".modifies", v.modifies);
    report.Set(key + ".deletes", v.deletes);
    report.Set(key + ".renames", v.renames);
    if (row.client_known) {
      report.Set(key + ".client_searches", c.searches);
      report.Set(key + ".client_writes", c.writes());
    }
    table.Row({row.label, OpsCell(c.binds, v.binds, row.client_known),
               OpsCell(c.searches, v.searches, row.client_known),
               OpsCell(c.adds, v.adds, row.client_known),
               OpsCell(c.modifies, v.modifies, row.client_known),
               OpsCell(c.deletes, v.deletes, row.client_known),
               OpsCell(c.writes(), v.writes(), row.client_known)});
  }
  table.Print();
  std::printf(
      "Where the client's own count (LdapConnection::ProcessCounts) differs from the "
      "server's, the cell shows client / server.\n\n");
}

// ---- concurrency: many client processes at once.

struct ClientRun {
  double calls_per_second = 0, p50 = 0, p99 = 0, p999 = 0, slowest = 0;
  uint64_t calls = 0, errors = 0;
  // `fewest` starts at the largest number, so the first client's count replaces it.
  uint64_t fewest = UINT64_MAX, most = 0;  // calls of one client
  bool started = true;
};

ClientRun RunClients(const std::string &tree, const std::vector<std::string> &names,
                     double seconds) {
  // Starts all the clients, waits for each to be ready, and only then sends the start to all, so
  // that their timed loops overlap.
  std::vector<Worker> workers;
  for (const std::string &name : names) {
    workers.push_back(Spawn(
        {"--worker=ogc", "--tree=" + tree, "--name=" + name, "--seconds=" + Fixed(seconds, 3)}));
  }
  ClientRun run;
  // After a first failure the other lines are no longer read here. They stay in the pipes and come
  // out in Finish, where the loop below ignores them.
  for (Worker &w : workers) run.started = run.started && w.Line() == "ready 1";
  for (Worker &w : workers) w.Send("go");
  Samples times;
  double longest = 0;
  for (Worker &w : workers) {
    for (const std::string &line : w.Finish()) {
      if (line.rfind("t ", 0) == 0) {
        times.Add(std::stod(line.substr(2)));
      } else if (line.rfind("done ", 0) == 0) {
        std::istringstream fields(line.substr(5));
        uint64_t calls = 0, errors = 0;
        double elapsed = 0;
        fields >> calls >> errors >> elapsed;
        run.calls += calls;
        run.errors += errors;
        run.fewest = std::min(run.fewest, calls);
        run.most = std::max(run.most, calls);
        longest = std::max(longest, elapsed);
      }
    }
  }
  // All calls over the longest time a client took: 12800 calls with a longest time of 20 s make
  // 640 a second. Zero when no client reported.
  run.calls_per_second = longest > 0 ? static_cast<double>(run.calls) / (longest / 1e6) : 0;
  run.p50 = times.Median();
  run.p99 = times.Quantile(0.99);
  run.p999 = times.Quantile(0.999);
  run.slowest = times.Quantile(1.0);
  return run;
}

void ConcurrencyFamily(Servers &s, const Options &o, Report &report) {
  SetUpSingle(s, o, report);
  Progress("concurrency: " + std::to_string(o.clients) + " registries (fsync off)");
  std::vector<std::string> names;
  s.single->SetNoSync(true);
  for (int i = 0; i < o.clients; ++i) {
    names.push_back("client-" + std::to_string(i));
    CreateFilled(s.context, names.back(), SmallRecords());
  }
  s.single->SetNoSync(false);
  // The single client is only there for comparison, so it runs for 5 seconds at most.
  const double alone_seconds = std::min(o.client_seconds, 5.0);
  Progress("concurrency: one client alone for " + Fixed(alone_seconds, 0) + " s");
  const ClientRun alone = RunClients(s.single->url(), {names[0]}, alone_seconds);
  Progress("concurrency: " + std::to_string(o.clients) + " clients for " +
           Fixed(o.client_seconds, 0) + " s");
  ServerMonitor &monitor = *s.single_monitor;
  const uint64_t own = monitor.searches();
  // Read after the lone client has finished, so its operations are not in the difference. The many
  // clients' connects and first calls are in it, spread over the calls they counted.
  const ServerOps before = monitor.Read();
  const ClientRun many = RunClients(s.single->url(), names, o.client_seconds);
  const ServerOps during = monitor.Since(before, own);
  // Alive: its pid, and an export that works.
  bool alive = s.single->Alive();
  if (alive) {
    // A process can exist and still not serve, so an open and a close through the long-standing
    // context have to work as well.
    TKORV_HANDLE h = nullptr;
    alive = TKORVOpen(s.context, names[0].c_str(), &h, 0) == TKORV_OK;
    if (alive) alive = TKORVClose(h) == TKORV_OK;
  }
  for (const auto &[tag, run] : {std::pair<std::string, const ClientRun &>{"alone", alone},
                                 std::pair<std::string, const ClientRun &>{"many", many}}) {
    report.Set("concurrency." + tag + ".calls_per_s", run.calls_per_second);
    report.Set("concurrency." + tag + ".calls", static_cast<double>(run.calls));
    report.Set("concurrency." + tag + ".errors", static_cast<double>(run.errors));
    report.Set("concurrency." + tag + ".p50_us", run.p50);
    report.Set("concurrency." + tag + ".p99_us", run.p99);
    report.Set("concurrency." + tag + ".p999_us", run.p999);
    report.Set("concurrency." + tag + ".slowest_us", run.slowest);
    report.Set("concurrency." + tag + ".fewest_calls_of_a_client", static_cast<double>(run.fewest));
    report.Set("concurrency." + tag + ".most_calls_of_a_client", static_cast<double>(run.most));
  }
  report.Set("concurrency.clients", o.clients);
  report.Set("concurrency.seconds", o.client_seconds);
  report.Set("concurrency.server_alive", alive ? 1 : 0);
  report.Set("concurrency.server_writes_per_call",
             during.writes() / static_cast<double>(many.calls));
  report.Set("concurrency.server_searches_per_call",
             during.searches / static_cast<double>(many.calls));

  std::printf(
      "### %d client processes at once: open + GetValue + close, a registry each, %.0f s\n\n",
      o.clients, o.client_seconds);
  Table table({"clients", "calls", "errors", "calls / s", "p50", "p99", "p99.9", "slowest",
               "calls of one client", "vs one client"});
  table.Row({"1", std::to_string(alone.calls), std::to_string(alone.errors),
             Fixed(alone.calls_per_second, 0), Time(alone.p50), Time(alone.p99), Time(alone.p999),
             Time(alone.slowest), "", ""});
  table.Row({std::to_string(o.clients), std::to_string(many.calls), std::to_string(many.errors),
             Fixed(many.calls_per_second, 0), Time(many.p50), Time(many.p99), Time(many.p999),
             Time(many.slowest), std::to_string(many.fewest) + " to " + std::to_string(many.most),
             Ratio(many.calls_per_second, alone.calls_per_second) + " the calls / s, " +
                 Ratio(many.p99, alone.p99) + " the p99"});
  table.Print();
  std::printf(
      "Server alive at the end: %s. The server completed %.2f writes and %.2f searches per "
      "call meanwhile.%s\n\n",
      alive ? "yes" : "NO", during.writes() / static_cast<double>(many.calls),
      during.searches / static_cast<double>(many.calls),
      many.started && alone.started ? "" : " (some clients did not start)");
}

// ---- idle: registries held open, no calls.

void IdleFamily(Servers &s, const Options &o, Report &report) {
  SetUpSingle(s, o, report);
  Progress("idle: " + std::to_string(o.idle) + " registries (fsync off)");
  s.single->SetNoSync(true);
  for (int i = 0; i < o.idle; ++i) CreateRegistry(s.context, "idle-" + std::to_string(i));
  s.single->SetNoSync(false);
  std::vector<Worker> holders;
  // Rounds up: 1001 registries among 4 holders are 251 each and 248 for the last. Where rounding
  // leaves a late holder nothing, its count is zero or below and its loop opens none.
  const int per = (o.idle + o.idle_holders - 1) / o.idle_holders;
  for (int h = 0; h < o.idle_holders; ++h) {
    const int first = h * per, count = std::min(per, o.idle - first);
    holders.push_back(
        Spawn({"--worker=hold", "--tree=" + s.single->url(), "--prefix=idle-",
               "--first=" + std::to_string(first), "--count=" + std::to_string(count)}));
  }
  int held = 0;
  // Waits for each holder's line, which comes only when it has tried all its registries.
  for (Worker &w : holders) {
    const std::string line = w.Line();
    if (line.rfind("ready ", 0) == 0) held += std::stoi(line.substr(6));
  }
  Progress("idle: " + std::to_string(held) + " held by " + std::to_string(o.idle_holders) +
           " processes; watching for " + Fixed(o.idle_seconds, 0) + " s");
  // The opens' own writes are behind us once every holder said ready.
  ServerMonitor &monitor = *s.single_monitor;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // From here to Since the monitor makes three searches of its own, one reading and two passes
  // over the stamps. The number noted here lets Since take exactly those three out.
  const uint64_t own = monitor.searches();
  const ServerOps before = monitor.Read();
  const std::map<std::string, std::string> csns_before = monitor.EntryCsns();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_seconds));
  // The time the sleep really took, which may be longer than asked for, so that the rates are
  // right.
  const double minutes = MicrosSince(start) / 60e6;
  const std::map<std::string, std::string> csns_after = monitor.EntryCsns();
  const ServerOps during = monitor.Since(before, own);
  int changed = 0;
  std::string newest_before, newest_after;
  for (const auto &[dn, csn] : csns_after) {
    auto was = csns_before.find(dn);
    // An entry counts when it is new or its stamp differs. An entry that was removed meanwhile is
    // not seen here, but shows in the server's count of deletes.
    if (was == csns_before.end() || was->second != csn) ++changed;
    // A stamp begins with its time in a fixed width, so the greatest string is the latest change.
    newest_after = std::max(newest_after, csn);
  }
  for (const auto &[dn, csn] : csns_before) newest_before = std::max(newest_before, csn);
  int closed = 0;
  for (Worker &w : holders) {
    for (const std::string &line : w.Finish()) {
      if (line.rfind("closed ", 0) == 0) closed += std::stoi(line.substr(7));
    }
  }
  report.Set("idle.held", held);
  report.Set("idle.processes", o.idle_holders);
  report.Set("idle.minutes", minutes);
  report.Set("idle.writes_per_minute", during.writes() / minutes);
  // Without a single holder the figure has no meaning and goes to the report as null; the table
  // divides by 1 instead.
  report.Set("idle.writes_per_minute_per_holder",
             held > 0 ? during.writes() / minutes / held : NAN);
  report.Set("idle.searches_per_minute", during.searches / minutes);
  report.Set("idle.entries_changed", changed);
  report.Set("idle.newest_csn_moved", newest_after != newest_before ? 1 : 0);
  report.Set("idle.closed", closed);

  std::printf("### %d registries held open by %d processes, no calls, %.1f minutes\n\n", held,
              o.idle_holders, minutes);
  Table table({"measure", "value"});
  table.Row({"writes the server completed (adds + modifies + deletes + renames)",
             Fixed(during.writes(), 0)});
  table.Row({"writes per minute per idle holder",
             Fixed(during.writes() / minutes / std::max(held, 1), 3)});
  table.Row({"entries whose entryCSN changed", std::to_string(changed)});
  table.Row(
      {"newest entryCSN of the database moved", newest_after != newest_before ? "yes" : "no"});
  table.Row({"searches per minute (the holders reading their commit entries)",
             Fixed(during.searches / minutes, 0)});
  table.Row(
      {"searches per minute per holder", Fixed(during.searches / minutes / std::max(held, 1), 1)});
  table.Print();
}

// ---- directory: many small registries, their bytes, a restart.

void DirectoryFamily(Servers &s, const Options &o, Report &report) {
  Progress("directory: a second durable slapd for " + std::to_string(o.registries) +
           " small registries");
  // Starting another server points the password variable at that server's file. The single
  // server's path is kept and put back at the end, for families that come later. It is empty when
  // the single server has not been set up.
  const std::string single_password = s.single ? s.single->password_file().string() : std::string();
  BenchLdapServer server(s.folder / "directory", false);
  ServerMonitor monitor(server);
  ORVDIR_CONTEXT context = Context(server.url());
  ::sync();
  const double empty = static_cast<double>(server.DatabaseBytes());
  const DatabaseUse empty_use = ReadDatabaseUse(server.folder() / "data");
  server.SetNoSync(true);
  // Five digits with leading zeros, so 42 gives "machine-00042" and names up to 99999 have the
  // same length.
  auto name = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "machine-%05d", i);
    return std::string(text);
  };
  const auto fill = Clock::now();
  for (int i = 0; i < o.registries; ++i) {
    CreateFilled(context, name(i), SmallRecords());
    if ((i + 1) % 2000 == 0) {
      Progress("directory: " + std::to_string(i + 1) + " registries, " +
               Fixed(MicrosSince(fill) / 1e6, 0) + " s");
    }
  }
  report.Set("setup.directory_fill_s", MicrosSince(fill) / 1e6);
  // Fsync is back on before anything is timed, and the sync below lets the file's block count
  // catch up before it is read.
  server.SetNoSync(false);
  ::sync();
  const double bytes = static_cast<double>(server.DatabaseBytes()) - empty;
  const DatabaseUse filled_use = ReadDatabaseUse(server.folder() / "data");
  ReportDatabaseUse(report, "bytes.small.use_before", empty_use);
  ReportDatabaseUse(report, "bytes.small.use_after", filled_use);
  double streams = 0;
  for (int i = 0; i < o.registries; ++i)
    streams += static_cast<double>(StreamBytes(context, name(i)));
  report.Set("bytes.small.registries", o.registries);
  report.Set("bytes.small.server", bytes / o.registries);
  report.Set("bytes.small.streams", streams / o.registries);
  report.Set("bytes.small.empty_database", empty);
  // The server is stopped next, so the context that is connected to it goes first. Each cycle
  // makes a new one.
  Check(OrvDirFreeContext(context), "OrvDirFreeContext");

  // Two cycles of: restart the server, open and close each registry once in
  // a shuffled order, then once more on the warm server.
  std::vector<int> order(static_cast<size_t>(o.registries));
  for (int i = 0; i < o.registries; ++i) order[static_cast<size_t>(i)] = i;
  constexpr int kPasses = 4;  // cycle * 2 + (0 after the restart, 1 warm)
  Samples pass_open[kPasses], pass_close[kPasses];
  double pass_total[kPasses] = {}, first_open[2] = {}, context_us[2] = {};
  ServerOps pass_ops[kPasses];
  for (int cycle = 0; cycle < 2; ++cycle) {
    Progress("directory: restarting the server");
    server.Stop();
    server.Start();
    // The restart ended the monitor's connection too. The configuration entry survived in the
    // folder, so connecting again is enough.
    monitor.Connect(server);
    // Seeds 3 and 4 give each cycle its own order, the same from run to run. Both passes of a
    // cycle share it, so cold and warm open the same registries in the same sequence.
    std::shuffle(order.begin(), order.end(), std::mt19937(3 + cycle));
    const auto made = Clock::now();
    Check(OrvDirCreateContext(server.url().c_str(), &context), "OrvDirCreateContext");
    // Connecting and binding are timed here, apart from the first open, which is recorded on its
    // own below.
    context_us[cycle] = MicrosSince(made);
    for (int warm = 0; warm < 2; ++warm) {
      const int pass = cycle * 2 + warm;
      Progress(std::string("directory: opening each registry once, ") +
               (warm == 0 ? "right after the restart" : "again, on the warm server"));
      const uint64_t own = monitor.searches();
      const ServerOps before = monitor.Read();
      const auto start = Clock::now();
      for (int i : order) {
        TKORV_HANDLE h = nullptr;
        const auto t = Clock::now();
        Check(TKORVOpen(context, name(i).c_str(), &h, 0), "TKORVOpen");
        const double us = MicrosSince(t);
        // The count is still zero only before the first Add of this pass, so this keeps just the
        // first open after each restart.
        if (warm == 0 && pass_open[pass].count() == 0) first_open[cycle] = us;
        pass_open[pass].Add(us);
        const auto c = Clock::now();
        Close(h);
        pass_close[pass].Add(MicrosSince(c));
      }
      pass_total[pass] = MicrosSince(start);
      // Divided by the registries, these are counts for one open with its close.
      pass_ops[pass] = monitor.Since(before, own) / o.registries;
    }
    Check(OrvDirFreeContext(context), "OrvDirFreeContext");
  }
  if (!single_password.empty()) ::setenv("ORVDIR_LDAP_PASSWORD_FILE", single_password.c_str(), 1);
  for (int pass = 0; pass < kPasses; ++pass) {
    // Passes 0 to 3 become cold1, warm1, cold2 and warm2.
    const std::string key =
        std::string(pass % 2 == 0 ? "restart.cold" : "restart.warm") + std::to_string(pass / 2 + 1);
    report.Set(key + ".opens_total_s", pass_open[pass].Sum() / 1e6);
    report.Set(key + ".open_close_total_s", pass_total[pass] / 1e6);
    report.Set(key + ".open_median_us", pass_open[pass].Median());
    report.Set(key + ".open_p99_us", pass_open[pass].Quantile(0.99));
    report.Set(key + ".close_median_us", pass_close[pass].Median());
    report.Set(key + ".searches_per_open", pass_ops[pass].searches);
    report.Set(key + ".writes_per_open", pass_ops[pass].writes());
  }
  // Opens alone, without the closes, summed over both cycles.
  const double cold = pass_open[0].Sum() + pass_open[2].Sum();
  const double warm = pass_open[1].Sum() + pass_open[3].Sum();
  report.Set("restart.registries", o.registries);
  report.Set("restart.context_us", (context_us[0] + context_us[1]) / 2);
  report.Set("restart.first_open_us", (first_open[0] + first_open[1]) / 2);
  report.Set("restart.ratio", cold / warm);

  std::printf(
      "### Bytes on the server per registry (data.mdb blocks) against the streams' bytes\n\n");
  Table bytes_table({"registry", "registries", "server bytes each", "Data + Index bytes",
                     "server / streams", "target"});
  bytes_table.Row({"small (10 values)", std::to_string(o.registries), Bytes(bytes / o.registries),
                   Bytes(streams / o.registries), Ratio(bytes, streams), "<= 1.3x"});
  // These figures exist only when a family before this one has set up the single server.
  if (report.Has("bytes.big.server")) {
    bytes_table.Row({std::to_string(o.big) + " values", "1", Bytes(report.Get("bytes.big.server")),
                     Bytes(report.Get("bytes.big.streams")),
                     Ratio(report.Get("bytes.big.server"), report.Get("bytes.big.streams")),
                     "<= 1.3x"});
  }
  bytes_table.Print();
  PrintDatabaseUse("Where the small registries' bytes go (pages of data.mdb that the " +
                       std::to_string(o.registries) + " registries added):",
                   empty_use, filled_use, o.registries);
  // Prints nothing when the single server was not set up, since both readings then still say they
  // were not read.
  PrintDatabaseUse("Where the " + std::to_string(o.big) + "-value registry's bytes go:",
                   s.big_use_before, s.big_use_after, 1);
  std::printf("### Opening %d registries through one context after a restart of the server\n\n",
              o.registries);
  Table table({"pass", "opens, total", "open median", "open p99", "close median",
               "open + close, total", "searches / open", "writes / open + close"});
  for (int pass = 0; pass < kPasses; ++pass) {
    table.Row({std::string(pass % 2 == 0 ? "right after restart " : "again, warm server, ") +
                   std::to_string(pass / 2 + 1),
               Time(pass_open[pass].Sum()), Time(pass_open[pass].Median()),
               Time(pass_open[pass].Quantile(0.99)), Time(pass_close[pass].Median()),
               Time(pass_total[pass]), Fixed(pass_ops[pass].searches, 2),
               Fixed(pass_ops[pass].writes(), 2)});
  }
  table.Print();
  std::printf(
      "After a restart against the warm server (both cycles): %s of the opens' time. A new "
      "context took %s (connect, bind, containers), the first open after it %s.\n\n",
      Ratio(cold, warm).c_str(), Time((context_us[0] + context_us[1]) / 2).c_str(),
      Time((first_open[0] + first_open[1]) / 2).c_str());
}

// Only the 10,000-value registry's bytes when `directory` did not run.
void BigBytesTable(const Options &o, const Report &report, const Servers &s) {
  if (!report.Has("bytes.big.server")) return;
  std::printf("### Bytes on the server of the %d-value registry (data.mdb blocks)\n\n", o.big);
  Table table({"registry", "server bytes", "Data + Index bytes", "server / streams", "target"});
  table.Row({std::to_string(o.big) + " values", Bytes(report.Get("bytes.big.server")),
             Bytes(report.Get("bytes.big.streams")),
             Ratio(report.Get("bytes.big.server"), report.Get("bytes.big.streams")), "<= 1.3x"});
  table.Print();
  PrintDatabaseUse("Where its bytes go:", s.big_use_before, s.big_use_after, 1);
}

// Runs a shell command and returns what it printed, without line ends and spaces at the end. A
// command that cannot run or prints nothing gives an empty string, so a missing tool leaves a
// blank in the heading and does not stop the run.
std::string CommandOutput(const std::string &command) {
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void DescribeMachine(Report &report) {
  utsname name{};
  ::uname(&name);
  report.Text("machine.kernel", std::string(name.sysname) + " " + name.release);
  report.Text("machine.cpu",
              CommandOutput("sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1"));
  // The cores this run may use (taskset limits them, and its servers with
  // it) out of the machine's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Counts the cores in this process's affinity mask; a failed call shows as 0.
  const int usable =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  report.Text("machine.cores", std::to_string(usable) + " of " +
                                   std::to_string(std::thread::hardware_concurrency()));
  report.Text(
      "machine.memory",
      CommandOutput("awk '/MemTotal/ { printf \"%.0f GiB\", $2 / 1048576 }' /proc/meminfo"));
  // The short commit name, with a remark when git lists changes under src. Changes elsewhere in
  // the tree are not mentioned.
  report.Text("run.source", CommandOutput("git -C '" + std::string(ORV_SOURCE_DIR) +
                                          "' rev-parse --short HEAD 2>/dev/null") +
                                (CommandOutput("git -C '" + std::string(ORV_SOURCE_DIR) +
                                               "' status --porcelain src 2>/dev/null")
                                         .empty()
                                     ? ""
                                     : " with changes in src/"));
  // Taken before any server starts, so it shows what else was running on the machine.
  report.Text("machine.load", CommandOutput("cut -d' ' -f1-3 /proc/loadavg"));
  report.Text("machine.slapd",
              CommandOutput(
                  "/usr/sbin/slapd -VVV 2>&1 | sed -n 's/.*\\(slapd [^ ]*\\).*/\\1/p' | head -1"));
  char date[64];
  const time_t now = ::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  report.Text("run.date", date);
}

Options Parse(int argc, char **argv) {
  Options o;
  // Options apply from left to right: a size given after --short replaces the short one, and one
  // given before it is overwritten.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns the text behind the flag, or null when the argument does not begin with it. The
    // flags include their '=', so "--idle=" does not match "--idle-holders=4".
    auto value = [&](const char *flag) -> const char * {
      const size_t n = std::strlen(flag);
      return arg.compare(0, n, flag) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char *v = value("--families=")) {
      // The first thing a given list does is drop the default, so only the families named remain.
      o.families.clear();
      std::stringstream list(v);
      std::string family;
      while (std::getline(list, family, ',')) o.families.push_back(family);
    } else if (const char *v = value("--out=")) {
      o.out = v;
    } else if (const char *v = value("--orvreg=")) {
      o.orvreg = v;
    } else if (const char *v = value("--rounds=")) {
      o.rounds = std::stoi(v);
    } else if (const char *v = value("--pool=")) {
      o.pool = std::stoi(v);
    } else if (const char *v = value("--big=")) {
      o.big = std::stoi(v);
    } else if (const char *v = value("--clients=")) {
      o.clients = std::stoi(v);
    } else if (const char *v = value("--client-seconds=")) {
      o.client_seconds = std::stod(v);
    } else if (const char *v = value("--idle=")) {
      o.idle = std::stoi(v);
    } else if (const char *v = value("--idle-holders=")) {
      o.idle_holders = std::stoi(v);
    } else if (const char *v = value("--idle-seconds=")) {
      o.idle_seconds = std::stod(v);
    } else if (const char *v = value("--registries=")) {
      o.registries = std::stoi(v);
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--short") {
      // A check that everything runs, not figures.
      o.rounds = 4, o.pool = 20, o.big = 1000, o.clients = 8, o.client_seconds = 3, o.idle = 40,
      o.idle_seconds = 8, o.registries = 300;
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  // Checked once all arguments are read and before any server starts, so a misspelt family ends
  // the run at once instead of being silently skipped in Main.
  for (const std::string &family : o.families) {
    static const std::vector<std::string> known{"single",      "pair", "ops",
                                                "concurrency", "idle", "directory"};
    if (std::find(known.begin(), known.end(), family) == known.end()) {
      throw std::invalid_argument("unknown family " + family);
    }
  }
  return o;
}

int Main(int argc, char **argv) {
  // Options are read before the folder is made, so a wrong one leaves nothing behind.
  const Options o = Parse(argc, argv);
  // mkdtemp writes the final name over the X's, so this has to be a writable array. Folder keeps a
  // pointer to it.
  char folder_template[] = "/tmp/orv-ldap-figures.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  Report report;
  DescribeMachine(report);
  const auto start = Clock::now();
  // The folder goes however the run ends, once its servers are stopped.
  struct Folder {
    const char *path;
    bool keep;
    ~Folder() {
      if (!keep) std::filesystem::remove_all(path);
    }
  } folder{folder_template, o.keep};
  {
    // The inner block ends before Folder does, so the servers are stopped before their files are
    // removed, also when a family throws.
    Servers s;
    s.folder = folder_template;
    std::printf(
        "## The LDAP store's figures (%s, source %s; %s cores, %s, %s, %s; load %s at the "
        "start)\n\n",
        report.TextOf("run.date").c_str(), report.TextOf("run.source").c_str(),
        report.TextOf("machine.cores").c_str(), report.TextOf("machine.cpu").c_str(),
        report.TextOf("machine.kernel").c_str(), report.TextOf("machine.slapd").c_str(),
        report.TextOf("machine.load").c_str());
    std::fflush(stdout);
    for (const std::string &family : o.families) {
      const auto family_start = Clock::now();
      if (family == "single") SingleFamily(s, o, report);
      if (family == "pair") PairFamily(s, o, report);
      if (family == "ops") OpsFamily(s, o, report);
      if (family == "concurrency") ConcurrencyFamily(s, o, report);
      if (family == "idle") IdleFamily(s, o, report);
      if (family == "directory") DirectoryFamily(s, o, report);
      report.Set("run." + family + "_s", MicrosSince(family_start) / 1e6);
      Progress(family + ": " + Fixed(MicrosSince(family_start) / 1e6, 0) + " s");
    }
    if (!o.Wants("directory")) BigBytesTable(o, report, s);
    // The clients go before their server: the context, the floor's connection and the monitor,
    // then the server itself.
    if (s.context != 0) OrvDirFreeContext(s.context);
    s.floor.reset();
    s.single_monitor.reset();
    s.single.reset();
  }
  report.Set("run.total_s", MicrosSince(start) / 1e6);
  std::printf("Whole run: %.0f s.\n", MicrosSince(start) / 1e6);
  // Written only when all families have finished; a run that throws leaves no JSON file.
  if (!o.out.empty()) report.Write(o.out);
  return 0;
}

}  // namespace
}  // namespace orvbench

// Serves both as the benchmark and as its worker processes, told apart by --worker. Returns 0 when
// all went well, 1 on a failure, and 2 for wrong arguments or an unknown worker.
int main(int argc, char **argv) {
  using namespace orvbench;
  // A connection to a server that was stopped is written to once more when
  // it goes; that must fail the write, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // Linked statically, the registry module's load hook does not run.
  (void)OrvDirInitializeClient(nullptr, nullptr);
  const std::map<std::string, std::string> args = WorkerArgs(argc, argv);
  try {
    // Looked at before Main, whose option parser would refuse the workers' arguments.
    auto worker = args.find("worker");
    if (worker != args.end()) {
      if (worker->second == "hold") return HoldWorker(args);
      if (worker->second == "ogc") return OpenGetCloseWorker(args);
      return 2;
    }
    return Main(argc, argv);
  } catch (const std::invalid_argument &e) {
    // Comes before the general handler, which would catch it too. A number that cannot be read
    // ends here as well, since std::stoi and std::stod throw this type for it.
    std::fprintf(stderr, "ldap_figures: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ldap_figures: %s\n", e.what());
    return 1;
  }
}
