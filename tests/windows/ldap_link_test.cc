// ldap_link_test.cc - the wldap32 link against a throwaway slapd, under wine
// (with_ldap_server.sh starts the server and gives its tree URL as the last
// argument, the root DN and its password file in the environment).
//
// Each case is a function of the table at the end; they share the entries
// under cn=link,dc=orv, made by the first. Cases that need a server that
// checks certificates for real are skipped under wine, which checks none.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "directory/ldap/ldap_api.h"
#include "directory/ldap/ldap_link.h"
#include "directory/ldap/ldap_url.h"

namespace {

using orv::LdapChange;
using orv::LdapControl;
using orv::LdapEntry;
using orv::LdapLink;
using Clock = std::chrono::steady_clock;

// These bounds serve the cases that expect an answer. Unreachable also reads connect_seconds back,
// as the time a refused connect has to stay under.
constexpr LdapLink::Bounds kBounds{5, 5};
// The bound of the cases that wait for a server that never answers, and
// how much longer than it such a wait may take before it counts as unbounded.
constexpr int kShortBound = 2;
// With kShortBound at 2, Unanswered allows 2 * 2 + 6 = 10 seconds for a connect and a call
// together, and Unreachable allows 2 + 6 = 8 for a connect alone.
constexpr double kSlackSeconds = 6;

// The parent of the entries that the searches count. Adding or removing a direct child changes the
// numbers expected in SearchScopes, SizeLimit and AsyncSearch.
const char *const kLink = "cn=link,dc=orv";
// Spelled as byte escapes so that the UTF-8 sent does not depend on the character set the compiler
// assumes for this source.
const char *const kUtf8Name = "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac";  // "Zoë 東京"
// Its orvChunk value is 1, which is what Assertion compares against; BinaryValues and Assertion
// both overwrite its orvChunkData.
const char *const kChunk = "orvChunk=1,cn=link,dc=orv";
// The entry whose password PasswordModify sets and then binds with. It lives beside cn=link, not
// under it, so it stays out of the one-level counts.
const char *const kMachine = "orvKey=M1,cn=machines,dc=orv";

// A CA certificate of no server's: a well-formed CA file for the cases
// where the link must refuse before any certificate is seen.
const char *const kStrangerCa =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkjCCATmgAwIBAgIUHY9praal/USE5ry+KtgDyUtWkeswCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTb3J2cmVnIGxpbmsgdGVzdCBDQTAgFw0yNjEyMjUxMjAzNTRa\n"
    "GA8yMTI2MTIwMTEyMDM1NFowHjEcMBoGA1UEAwwTb3J2cmVnIGxpbmsgdGVzdCBD\n"
    "QTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJFtovDCa0HxSnIf/bKdsxPQ3Egf\n"
    "Y5p5dt0ksOdKXpHwxe+ispHl3N0DKtMjz5q2J8vn97paljIPXc/eReF01c2jUzBR\n"
    "MB0GA1UdDgQWBBQ1lmz1zD/g3IYYjr2G2j/NkEcuijAfBgNVHSMEGDAWgBQ1lmz1\n"
    "zD/g3IYYjr2G2j/NkEcuijAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cA\n"
    "MEQCIEiTRIAGH3S+6RYKnsQ3MUxPNUUD0/GfBoHDSDNxEpY8AiBgP9ZERoJN77s+\n"
    "LJpSOJFiTaUErz37UpVTbJ64EUb+/A==\n"
    "-----END CERTIFICATE-----\n";

// Filled in by main before the first case runs and only read by the cases after that. An empty
// ldaps_server is the signal to leave out the ldaps parts.
struct Setting {
  std::string server;  // ldap://127.0.0.1:PORT
  std::string bind_dn;
  std::string password;
  std::string ldaps_server;  // "" without --tls
  std::string ca_file;       // the ldaps server's CA, "" without --tls
  std::string stranger_ca;   // kStrangerCa in a file
  std::string not_a_ca;      // a file that holds no certificate
  bool wine = false;
};
Setting g;

// Measured on the steady clock, so setting the system time during a run cannot make a bounded wait
// look too long or too short.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Drops the base DN, since the cases name their own DNs in full. A URL that Split refuses gives
// "", which main reports as a missing server for the tree URL and which means no ldaps server for
// the optional one.
std::string ServerOf(const std::string &url) {
  std::string server, base;
  return orv::ldap_url::Split(url, &server, &base) ? server : "";
}

// Shares its name with the Win32 function; the parameter types select this one. *out is cleared
// only once the file is open, so a failed open leaves it as it was.
bool ReadFile(const std::string &path, std::string *out) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out->append(buffer, n);
  std::fclose(file);
  return true;
}

bool WriteFile(const std::string &path, const std::string &text) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered bytes may reach the disk only at the close, so its result counts too. fclose stands
  // to the left of && so that the file is closed even after a short write.
  return std::fclose(file) == 0 && ok;
}

// A link opened on `server` and bound as the root DN, or nullptr.
std::unique_ptr<LdapLink> Admin(const std::string &server = g.server) {
  // The default argument is evaluated at each call, so it sees the g.server that main stored and
  // not the empty string g starts with.
  std::unique_ptr<LdapLink> link = LdapLink::Make();
  const int opened = link->Open(server, kBounds);
  CHECK(opened == LDAP_SUCCESS, "open %s: %d %s", server.c_str(), opened, link->Diagnostic().c_str());
  // The CHECK above has already counted the failure, so a case that gets nullptr just returns and
  // does not add a string of follow-on failures.
  if (opened != LDAP_SUCCESS) return nullptr;
  const int bound = link->BindSimple(g.bind_dn, g.password);
  CHECK(bound == LDAP_SUCCESS, "bind: %d %s", bound, link->Diagnostic().c_str());
  // The explicit move is needed: a local named inside a conditional expression is not moved
  // implicitly, and a unique_ptr cannot be copied.
  return bound == LDAP_SUCCESS ? std::move(link) : nullptr;
}

// The one entry at dn with the attributes asked for; false when there is none.
bool Read(LdapLink &link, const std::string &dn, const std::vector<std::string> &attributes,
          LdapEntry *entry, int *code = nullptr) {
  std::vector<LdapEntry> entries;
  // A base search with (objectClass=*) matches the named entry itself, whatever its class, because
  // each LDAP entry has an objectClass.
  const int found = link.Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, &entries);
  // Stored before the early return, so a caller that gets false can tell an entry that is not
  // there (LDAP_NO_SUCH_OBJECT) from another failure. *entry is left untouched on false.
  if (code != nullptr) *code = found;
  if (found != LDAP_SUCCESS || entries.size() != 1) return false;
  *entry = entries[0];
  return true;
}

// The first value of an attribute, or "" (LdapEntry::First lives with the
// connection, which this program does not link).
std::string First(const LdapEntry &entry, const std::string &attribute) {
  // A missing attribute, one without values and one whose first value is empty all give "". A case
  // that has to prove absence looks at entry.values itself, as ChangeEntries does for dc.
  auto found = entry.values.find(attribute);
  return found == entry.values.end() || found->second.empty() ? "" : found->second[0];
}

std::string AllBytes() {
  std::string bytes;
  // The counter is an int because a char could never reach 256 and the loop would not end. The
  // value starts with a NUL and holds bytes that are not valid UTF-8, so it survives only where
  // lengths are carried and no text conversion is made.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// The BER of an equality filter (RFC 4511 4.5.1), short lengths only:
// [3] { OCTET STRING attribute, OCTET STRING value }.
std::string EqualityFilter(const std::string &attribute, const std::string &value) {
  // For orvChunk and "1" inner is 04 08 orvChunk 04 01 1, which is 2 + 8 + 2 + 1 = 13 bytes, and
  // the result is A3 0D followed by those. A single length byte holds lengths up to 127; from 128
  // on BER needs the long form, so attribute and value together must stay within 123 bytes.
  std::string inner;
  inner += '\x04';
  inner += static_cast<char>(attribute.size());
  inner += attribute;
  inner += '\x04';
  inner += static_cast<char>(value.size());
  inner += value;
  // The first operand has to be a std::string: a plain literal plus a char would be pointer
  // arithmetic, not concatenation.
  return std::string("\xA3") + static_cast<char>(inner.size()) + inner;
}

// A TCP port on 127.0.0.1 that listens and never takes a connection off its
// queue, so a client's connect succeeds and nothing ever answers it.
class SilentServer {
 public:
  // The address is zeroed, so sin_port is 0 and the system picks a free port. The system completes
  // TCP handshakes for a listening socket by itself, which is why clients connect although accept
  // is never called.
  SilentServer() {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    // The steps depend on one another and stop at the first that fails. getsockname comes last
    // because the chosen port is known only after the bind. On a failure port_ stays 0, which is
    // what ok() tests, and the destructor still closes the socket.
    if (socket_ == INVALID_SOCKET ||
        bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(socket_, 8) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  // Names a usable port only when ok() is true; otherwise it ends in port 0.
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on (free a moment ago).
int ClosedPort() {
  // Binding to port 0 reserves a free port without listening on it. Once the socket is closed a
  // connect to that number is refused. A result of 0 means that the bind or the lookup failed.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  closesocket(s);
  return port;
}

// ---- the cases ----

void Entries() {
  auto link = Admin();
  if (!link) return;
  const std::vector<LdapControl> none;
  // The order matters because a server takes an entry only under an existing parent: cn=link comes
  // before its four children, and cn=machines before the machine.
  struct Made {
    std::string dn;
    std::vector<LdapChange> attributes;
  } made[] = {
      {kLink, {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}}, {LDAP_MOD_ADD, "cn", {"link"}}}},
      {"cn=a,cn=link,dc=orv",
       {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}}, {LDAP_MOD_ADD, "cn", {"a"}}}},
      {"cn=b,cn=link,dc=orv",
       {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}}, {LDAP_MOD_ADD, "cn", {"b"}}}},
      {std::string("cn=") + kUtf8Name + ",cn=link,dc=orv",
       {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}}, {LDAP_MOD_ADD, "cn", {kUtf8Name}}}},
      {kChunk,
       {{LDAP_MOD_ADD, "objectClass", {"orvStreamChunk"}},
        {LDAP_MOD_ADD, "orvChunk", {"1"}},
        {LDAP_MOD_ADD, "orvChunkData", {AllBytes()}}}},
      {"cn=machines,dc=orv",
       {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}}, {LDAP_MOD_ADD, "cn", {"machines"}}}},
      {kMachine, {{LDAP_MOD_ADD, "objectClass", {"orvMachine"}}, {LDAP_MOD_ADD, "orvKey", {"M1"}}}},
  };
  for (const Made &entry : made) {
    const int code = link->Add(entry.dn, entry.attributes, none);
    CHECK(code == LDAP_SUCCESS, "add %s: %d %s", entry.dn.c_str(), code, link->Diagnostic().c_str());
  }
  // made[1] is cn=a, which the loop has just added.
  const int again = link->Add(made[1].dn, made[1].attributes, none);
  CHECK(again == LDAP_ALREADY_EXISTS, "add twice: %d", again);
  // A refusal the server explains comes with its text.
  const int lacking = link->Add("orvChunk=2,cn=link,dc=orv",
                                {{LDAP_MOD_ADD, "objectClass", {"orvStreamChunk"}},
                                 {LDAP_MOD_ADD, "orvChunk", {"2"}}},
                                none);
  CHECK(lacking == LDAP_OBJECT_CLASS_VIOLATION, "add without a required attribute: %d", lacking);
  // The diagnostic has to name the attribute that was left out, which shows that the server's own
  // text gets through and not just the result code.
  CHECK(link->Diagnostic().find("orvChunkData") != std::string::npos, "diagnostic: %s",
        link->Diagnostic().c_str());
}

void Bind() {
  // The first two results come from the server. The last two are refusals of malformed text: FF
  // never occurs in UTF-8, and C3 opens a two-byte sequence that the comma after it cannot
  // complete.
  struct Case {
    const char *name;
    std::string dn;
    std::string password;
    int code;
  } cases[] = {
      {"right password", g.bind_dn, g.password, LDAP_SUCCESS},
      {"wrong password", g.bind_dn, g.password + "x", LDAP_INVALID_CREDENTIALS},
      {"password not UTF-8", g.bind_dn, "\xff\xfe", LDAP_PARAM_ERROR},
      {"DN not UTF-8", "cn=\xc3,dc=orv", g.password, LDAP_PARAM_ERROR},
  };
  for (const Case &c : cases) {
    // A fresh link for each case, so that neither an earlier bind nor an earlier failure can
    // colour the result.
    auto link = LdapLink::Make();
    int code = link->Open(g.server, kBounds);
    CHECK(code == LDAP_SUCCESS, "%s: open %d", c.name, code);
    code = link->BindSimple(c.dn, c.password);
    CHECK(code == c.code, "%s: bind gave %d (%s), not %d", c.name, code, link->Diagnostic().c_str(),
          c.code);
  }
  auto link = LdapLink::Make();
  CHECK(link->Open(g.server, kBounds) == LDAP_SUCCESS, "open");
  CHECK(link->BindExternal() == LDAP_AUTH_METHOD_NOT_SUPPORTED, "SASL EXTERNAL is not there");
  CHECK(LdapLink::ErrorText(LDAP_INVALID_CREDENTIALS) != LdapLink::ErrorText(LDAP_NO_SUCH_OBJECT),
        "error texts: %s", LdapLink::ErrorText(LDAP_INVALID_CREDENTIALS).c_str());
  // This code belongs to the assertion control, an extension to the core protocol, so its text is
  // checked separately.
  CHECK(!LdapLink::ErrorText(LDAP_ASSERTION_FAILED).empty(), "no text for an assertion's failure");
}

void SearchScopes() {
  auto link = Admin();
  if (!link) return;
  // Base, with only the attributes asked for.
  LdapEntry entry;
  CHECK(Read(*link, "cn=a,cn=link,dc=orv", {"cn"}, &entry), "base search");
  // A size of 1 shows that the attribute list was honoured: objectClass, which the entry also has,
  // was not sent along.
  CHECK(entry.values.size() == 1 && First(entry, "cn") == "a", "attributes of cn=a: %zu, cn %s",
        entry.values.size(), First(entry, "cn").c_str());
  // One level: the children, not the base nor a grandchild.
  struct Case {
    const char *filter;
    size_t count;
  } cases[] = {
      {"(objectClass=orvContainer)", 3},
      {"(objectClass=*)", 4},
      {"(cn=b)", 1},
      {"(cn=nobody)", 0},
  };
  for (const Case &c : cases) {
    std::vector<LdapEntry> entries;
    const int code = link->Search(kLink, LDAP_SCOPE_ONELEVEL, c.filter, {"cn"}, 0, &entries);
    CHECK(code == LDAP_SUCCESS && entries.size() == c.count, "one level %s: %d, %zu entries",
          c.filter, code, entries.size());
  }
  std::vector<LdapEntry> entries;
  // Unlike a filter that matches nothing, which succeeds with no entries, a base that does not
  // exist is an error.
  int code = link->Search("cn=nothing,cn=link,dc=orv", LDAP_SCOPE_BASE, "(objectClass=*)", {}, 0,
                          &entries);
  CHECK(code == LDAP_NO_SUCH_OBJECT, "missing base: %d", code);
  code = link->Search(kLink, LDAP_SCOPE_ONELEVEL, "(cn=b", {}, 0, &entries);
  // The closing parenthesis is missing. The exact code is left open; what matters is that the
  // search does not pass for an empty success.
  CHECK(code != LDAP_SUCCESS, "a malformed filter was taken");
}

void SizeLimit() {
  auto link = Admin();
  if (!link) return;
  std::vector<LdapEntry> entries;
  // Four entries match and the limit is 2. The search ends with an error code and still has to
  // hand over the entries that came before it.
  const int code = link->Search(kLink, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", {"cn"}, 2, &entries);
  CHECK(code == LDAP_SIZELIMIT_EXCEEDED, "size limit: %d", code);
  CHECK(entries.size() == 2, "entries within the limit: %zu", entries.size());
}

void BinaryValues() {
  auto link = Admin();
  if (!link) return;
  LdapEntry entry;
  CHECK(Read(*link, kChunk, {"orvChunkData"}, &entry), "read the chunk");
  // The message gives the length since the bytes cannot be printed; a value cut at its first NUL
  // would show as 0.
  CHECK(First(entry, "orvChunkData") == AllBytes(), "the 256 bytes came back as %zu bytes",
        First(entry, "orvChunkData").size());
  std::string reversed(AllBytes().rbegin(), AllBytes().rend());
  const int code = link->Modify(kChunk, {{LDAP_MOD_REPLACE, "orvChunkData", {reversed}}}, {});
  CHECK(code == LDAP_SUCCESS, "replace: %d", code);
  CHECK(Read(*link, kChunk, {"orvChunkData"}, &entry) && First(entry, "orvChunkData") == reversed,
        "the replaced bytes did not come back");
}

void Utf8Names() {
  auto link = Admin();
  if (!link) return;
  const std::string dn = std::string("cn=") + kUtf8Name + ",cn=link,dc=orv";
  LdapEntry entry;
  CHECK(Read(*link, dn, {"cn"}, &entry), "read %s", dn.c_str());
  // Compared byte for byte, so a DN returned in another encoding or with escapes added would fail
  // here.
  CHECK(entry.dn == dn, "DN came back as %s", entry.dn.c_str());
  CHECK(First(entry, "cn") == kUtf8Name, "value came back as %s", First(entry, "cn").c_str());
  std::vector<LdapEntry> entries;
  int code = link->Search(kLink, LDAP_SCOPE_ONELEVEL, std::string("(cn=") + kUtf8Name + ")", {"cn"},
                          0, &entries);
  CHECK(code == LDAP_SUCCESS && entries.size() == 1, "UTF-8 filter: %d, %zu", code, entries.size());
  // Bytes that are not UTF-8 are refused before anything is sent, and
  // the session goes on.
  struct Case {
    // E6 9D is a three-byte character cut short, 80 is a continuation byte with nothing before it,
    // and FF is never valid. The DN with a NUL needs its length of 21 spelled out, because a
    // std::string built from the literal alone would end at "cn=a".
    const char *name;
    // The lambdas hold link and entries by reference, so the four refusals happen on one session,
    // the same one that is read from afterwards.
    std::function<int()> call;
  } refused[] = {
      {"add", [&] { return link->Add("cn=\xe6\x9d,cn=link,dc=orv", {{LDAP_MOD_ADD, "cn", {"x"}}}, {}); }},
      {"filter", [&] { return link->Search(kLink, LDAP_SCOPE_ONELEVEL, "(cn=\x80)", {}, 0, &entries); }},
      {"attribute", [&] { return link->Search(kLink, LDAP_SCOPE_BASE, "(cn=*)", {"c\xffn"}, 0, &entries); }},
      {"NUL in a DN", [&] { return link->Delete(std::string("cn=a\0b,cn=link,dc=orv", 21), {}); }},
  };
  for (const Case &c : refused) {
    code = c.call();
    CHECK(code == LDAP_PARAM_ERROR, "%s not UTF-8: %d", c.name, code);
  }
  CHECK(Read(*link, kLink, {"cn"}, &entry), "the session is still fit");
}

void ChangeEntries() {
  auto link = Admin();
  if (!link) return;
  LdapEntry entry;
  int code = link->Modify("cn=b,cn=link,dc=orv", {{LDAP_MOD_ADD, "dc", {"bee"}}}, {});
  CHECK(code == LDAP_SUCCESS, "modify add: %d", code);
  CHECK(Read(*link, "cn=b,cn=link,dc=orv", {"dc"}, &entry) && First(entry, "dc") == "bee", "dc");
  // A delete with an empty value list removes the whole attribute, whatever its values are.
  code = link->Modify("cn=b,cn=link,dc=orv", {{LDAP_MOD_DELETE, "dc", {}}}, {});
  CHECK(code == LDAP_SUCCESS, "modify delete: %d", code);
  // Read must succeed as well, so that an entry lost altogether does not pass for one that merely
  // has no dc.
  CHECK(Read(*link, "cn=b,cn=link,dc=orv", {"dc"}, &entry) && entry.values.count("dc") == 0, "dc gone");
  code = link->Modify("cn=nobody,cn=link,dc=orv", {{LDAP_MOD_ADD, "dc", {"x"}}}, {});
  CHECK(code == LDAP_NO_SUCH_OBJECT, "modify of nothing: %d", code);

  // Rename deletes the old RDN's value.
  code = link->Rename("cn=a,cn=link,dc=orv", "cn=c", kLink);
  CHECK(code == LDAP_SUCCESS, "rename: %d %s", code, link->Diagnostic().c_str());
  // Kept apart from code so that the checks below can insist on LDAP_NO_SUCH_OBJECT; a Read that
  // fails because the session broke would otherwise look like a successful rename or delete.
  int read_code = 0;
  CHECK(!Read(*link, "cn=a,cn=link,dc=orv", {}, &entry, &read_code) &&
            read_code == LDAP_NO_SUCH_OBJECT,
        "old name still there: %d", read_code);
  CHECK(Read(*link, "cn=c,cn=link,dc=orv", {"cn"}, &entry), "new name missing");
  // The whole list is compared, not just the first value: a leftover "a" beside "c" would mean
  // that the old RDN's value was kept.
  CHECK(entry.values["cn"] == std::vector<std::string>{"c"}, "cn has %zu values",
        entry.values["cn"].size());

  code = link->Delete("cn=c,cn=link,dc=orv", {});
  CHECK(code == LDAP_SUCCESS, "delete: %d", code);
  CHECK(!Read(*link, "cn=c,cn=link,dc=orv", {}, &entry, &read_code) &&
            read_code == LDAP_NO_SUCH_OBJECT,
        "deleted entry still there: %d", read_code);
  code = link->Delete("cn=c,cn=link,dc=orv", {});
  CHECK(code == LDAP_NO_SUCH_OBJECT, "delete again: %d", code);
  // Put back for the cases after this one.
  code = link->Add("cn=a,cn=link,dc=orv",
                   {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}}, {LDAP_MOD_ADD, "cn", {"a"}}}, {});
  // AsyncSearch counts four children of kLink again, which holds only with cn=a back in place.
  CHECK(code == LDAP_SUCCESS, "add back: %d", code);
}

void Assertion() {
  auto link = Admin();
  if (!link) return;
  // The order counts: the first case writes "held", and the second must fail without replacing it
  // by "failed". The read after the loop relies on this.
  struct Case {
    const char *value_asserted;
    int code;
    std::string written;
  } cases[] = {
      {"1", LDAP_SUCCESS, "held"},
      {"2", LDAP_ASSERTION_FAILED, "failed"},
  };
  for (const Case &c : cases) {
    const LdapControl assertion{orv::ldap_api::kAssertionControl, EqualityFilter("orvChunk", c.value_asserted),
                                true};
    const int code = link->Modify(kChunk, {{LDAP_MOD_REPLACE, "orvChunkData", {c.written}}}, {assertion});
    CHECK(code == c.code, "assert orvChunk=%s: %d, not %d", c.value_asserted, code, c.code);
  }
  // The failed one changed nothing.
  LdapEntry entry;
  CHECK(Read(*link, kChunk, {"orvChunkData"}, &entry) && First(entry, "orvChunkData") == "held",
        "data after the assertions: %s", First(entry, "orvChunkData").c_str());
  // The same control on a delete: refused, entry stays.
  const LdapControl wrong{orv::ldap_api::kAssertionControl, EqualityFilter("orvChunk", "7"), true};
  // The chunk's orvChunk is 1, so asserting 7 is false and the delete must not take effect.
  CHECK(link->Delete(kChunk, {wrong}) == LDAP_ASSERTION_FAILED, "delete under a failed assertion");
  CHECK(Read(*link, kChunk, {"orvChunk"}, &entry), "the chunk went");
}

void PasswordModify() {
  auto link = Admin();
  if (!link) return;
  // The literal is split because a hex escape takes in as many hex digits as follow, and the c of
  // "cret" is one: unsplit, it would read as \xabc.
  const std::string password = "S\xc3\xab" "cret-1";  // "Sëcret-1"
  int code = link->SetPassword(kMachine, password);
  CHECK(code == LDAP_SUCCESS, "password modify: %d %s", code, link->Diagnostic().c_str());
  // Entries adds no M9. Which error a server picks for this is left open, so any code but success
  // will do.
  code = link->SetPassword("orvKey=M9,cn=machines,dc=orv", password);
  CHECK(code != LDAP_SUCCESS, "password of a machine that is not there: %d", code);
  struct Case {
    std::string password;
    // The second password differs only in a plain e for the ë, so it would be accepted if the
    // accent were lost on the way to the server.
    int code;
  } binds[] = {{password, LDAP_SUCCESS}, {"Secret-1", LDAP_INVALID_CREDENTIALS}};
  for (const Case &c : binds) {
    // Binding changes who a session acts as, so the machine gets links of its own and the admin
    // link keeps its rights.
    auto machine = LdapLink::Make();
    CHECK(machine->Open(g.server, kBounds) == LDAP_SUCCESS, "open");
    code = machine->BindSimple(kMachine, c.password);
    CHECK(code == c.code, "bind as the machine: %d, not %d (%s)", code, c.code,
          machine->Diagnostic().c_str());
  }
}

void AsyncSearch() {
  auto link = Admin();
  if (!link) return;
  int id = 0;
  int code = link->StartSearch(kLink, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", {"cn"}, {}, &id);
  CHECK(code == LDAP_SUCCESS, "start: %d", code);
  // done_code starts at -1 because LDAP_SUCCESS is 0; a code that was never set cannot pass for a
  // good end.
  int entries = 0, done_code = -1;
  LdapLink::Message kind = LdapLink::Message::kNone;
  const Clock::time_point start = Clock::now();
  // A kNone just means another turn, so the loop needs its own limit of 10 seconds. On leaving it,
  // kind still holds the last message, which is how the check below tells a proper end from a lost
  // session or a search that ran out of time.
  while (SecondsSince(start) < 10) {
    kind = link->Next(id, 500, &done_code);
    if (kind == LdapLink::Message::kEntry) ++entries;
    if (kind == LdapLink::Message::kDone || kind == LdapLink::Message::kLost) break;
  }
  CHECK(kind == LdapLink::Message::kDone && done_code == LDAP_SUCCESS, "end: %d, code %d",
        static_cast<int>(kind), done_code);
  CHECK(entries == 4, "%d entries", entries);
  // Nothing more for it, within a short wait.
  CHECK(link->Next(id, 100, &done_code) != LdapLink::Message::kEntry, "an entry after the end");

  // A search abandoned at once gives no end, and the session goes on.
  code = link->StartSearch("dc=orv", LDAP_SCOPE_SUBTREE, "(objectClass=*)", {}, {}, &id);
  CHECK(code == LDAP_SUCCESS, "start: %d", code);
  link->Abandon(id);
  bool ended = false;
  // Five short waits give a stray end time to arrive. A kLost would not count as an end here, but
  // the Read that follows would expose it.
  for (int i = 0; i < 5 && !ended; ++i) {
    const LdapLink::Message after = link->Next(id, 100, &done_code);
    ended = after == LdapLink::Message::kDone;
  }
  CHECK(!ended, "an abandoned search ended");
  LdapEntry entry;
  CHECK(Read(*link, kLink, {"cn"}, &entry), "search after an abandon");

  // A wait on a search that has nothing yet comes back with none.
  code = link->StartSearch(kLink, LDAP_SCOPE_BASE, "(objectClass=*)", {"cn"}, {}, &id);
  CHECK(code == LDAP_SUCCESS, "start: %d", code);
  // id + 1000 belongs to no search started here, so the pending search's entry must not be handed
  // out under it.
  CHECK(link->Next(id + 1000, 0, &done_code) != LdapLink::Message::kEntry, "an unknown search's entry");
  link->Abandon(id);
}

// A server that takes the connection and never answers: every way in is
// bounded and gives LDAP_TIMEOUT, and the session is given up.
void Unanswered() {
  SilentServer silent;
  CHECK(silent.ok(), "no listening socket");
  // Without a port the URL would end in :0, and the timings below would say nothing about a silent
  // server.
  if (!silent.ok()) return;
  const LdapLink::Bounds bounds{kShortBound, kShortBound};
  struct Case {
    const char *name;
    // Each call takes the link as a parameter because the loop makes a new one per case: a link
    // that has timed out is given up and could not serve the next.
    std::function<int(LdapLink &)> call;
  } cases[] = {
      {"bind", [](LdapLink &link) { return link.BindSimple(g.bind_dn, g.password); }},
      {"StartTLS", [](LdapLink &link) { return link.SecureTransport("", true); }},
      {"search", [](LdapLink &link) {
         std::vector<LdapEntry> entries;
         return link.Search("dc=orv", LDAP_SCOPE_BASE, "(objectClass=*)", {}, 0, &entries);
       }},
  };
  for (const Case &c : cases) {
    auto link = LdapLink::Make();
    // The clock starts before Open, so the limit below has to cover two bounds, one for the
    // connect and one for the call.
    const Clock::time_point start = Clock::now();
    int code = link->Open(silent.url(), bounds);
    CHECK(code == LDAP_SUCCESS, "%s: open %d %s", c.name, code, link->Diagnostic().c_str());
    code = c.call(*link);
    const double took = SecondsSince(start);
    CHECK(code == LDAP_TIMEOUT, "%s: %d %s", c.name, code, link->Diagnostic().c_str());
    CHECK(took < 2 * kShortBound + kSlackSeconds, "%s: took %.1f s", c.name, took);
    CHECK(!link->Diagnostic().empty(), "%s: no diagnostic", c.name);
    // Given up: the next call fails at once instead of waiting again.
    const Clock::time_point again = Clock::now();
    code = link->BindSimple(g.bind_dn, g.password);
    // The limit of 1 second lies below kShortBound, so a link that waited its bound out a second
    // time would fail this check.
    CHECK(code != LDAP_SUCCESS && SecondsSince(again) < 1, "%s: after the timeout: %d", c.name, code);
  }
}

void Unreachable() {
  const int port = ClosedPort();
  CHECK(port != 0, "no free port");
  const std::string closed = "ldap://127.0.0.1:" + std::to_string(port);
  auto link = LdapLink::Make();
  Clock::time_point start = Clock::now();
  int code = link->Open(closed, kBounds);
  CHECK(code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR, "closed port: %d", code);
  // A refusal is an immediate answer, so it has to come back before the 5 seconds of
  // connect_seconds are used up.
  CHECK(SecondsSince(start) < kBounds.connect_seconds, "closed port took %.1f s", SecondsSince(start));
  CHECK(!link->Diagnostic().empty(), "closed port: no diagnostic");
  // Reachable is checked in both directions, since a probe that gave one fixed answer would pass
  // either check alone.
  CHECK(!LdapLink::Reachable(closed), "closed port reachable");
  CHECK(LdapLink::Reachable(g.server), "the server is not reachable");
  // An address nobody routes (TEST-NET-1): refused at once, or not
  // answered within the connect bound; never more.
  start = Clock::now();
  // The same link is opened again after a failed Open, here and in the loop below, so a failure
  // must not leave it unusable.
  code = link->Open("ldap://192.0.2.1:389", LdapLink::Bounds{kShortBound, kShortBound});
  CHECK(code == LDAP_TIMEOUT || code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR,
        "unrouted: %d", code);
  CHECK(SecondsSince(start) < kShortBound + kSlackSeconds, "unrouted took %.1f s", SecondsSince(start));

  // A Unix socket URL is well formed but has no transport here, hence LDAP_NOT_SUPPORTED. A scheme
  // that is not LDAP's and a port above 65535 are bad arguments.
  struct Case {
    const char *url;
    int code;
  } urls[] = {
      {"ldapi://%2Ftmp%2Fsocket", LDAP_NOT_SUPPORTED},
      {"http://127.0.0.1:389", LDAP_PARAM_ERROR},
      {"ldap://127.0.0.1:99999", LDAP_PARAM_ERROR},
  };
  for (const Case &c : urls) {
    code = link->Open(c.url, kBounds);
    CHECK(code == c.code, "%s: %d, not %d", c.url, code, c.code);
    CHECK(!link->Diagnostic().empty(), "%s: no diagnostic", c.url);
  }
}

// A CA file the link cannot check with is refused before anything is
// sent, on StartTLS and on ldaps://, and the session carries no bind.
void CaFileRefusals() {
  struct Case {
    const char *name;
    std::string ca_file;
    bool only_under_wine;  // real Windows takes the callback
  } cases[] = {
      {"missing CA file", g.stranger_ca + ".missing", false},
      {"CA file without a certificate", g.not_a_ca, false},
      {"CA file under wine", g.stranger_ca, true},
  };
  // start_tls separates the two ways into TLS: a plain connection that is upgraded on request, and
  // ldaps, which speaks TLS from its first byte.
  struct Server {
    std::string url;
    bool start_tls;
  } servers[] = {{g.server, true}, {g.ldaps_server, false}};
  for (const Case &c : cases) {
    if (c.only_under_wine && !g.wine) {
      std::printf("skipped: %s (real Windows installs the certificate callback)\n", c.name);
      continue;
    }
    for (const Server &server : servers) {
      // Without --tls only the ldaps half drops out. The StartTLS half still runs, since the
      // refusal is due before anything is sent and needs no TLS from the server.
      if (server.url.empty()) continue;
      auto link = LdapLink::Make();
      CHECK(link->Open(server.url, kBounds) == LDAP_SUCCESS, "%s: open %s", c.name, server.url.c_str());
      const int code = link->SecureTransport(c.ca_file, server.start_tls);
      CHECK(code != LDAP_SUCCESS, "%s on %s: taken", c.name, server.url.c_str());
      // The text must blame the CA file; otherwise a server that offers no TLS would make this
      // case pass for the wrong reason.
      CHECK(link->Diagnostic().find("CA file") != std::string::npos, "%s: diagnostic %s", c.name,
            link->Diagnostic().c_str());
      // A caller that ignores the refusal must still get nowhere: a bind that went ahead would
      // send the password over a connection nobody had checked.
      const int bound = link->BindSimple(g.bind_dn, g.password);
      CHECK(bound != LDAP_SUCCESS, "%s on %s: bound unchecked", c.name, server.url.c_str());
    }
  }
}

// TLS that works. wine checks no certificate, so there only the transport
// is shown to work; on Windows the server's certificate is checked against
// the run's CA.
void Tls() {
  if (g.ldaps_server.empty()) {
    // A skip only prints a line and fails no check, so main still lists the case as ok.
    std::printf("skipped: TLS (the server was started without --tls)\n");
    return;
  }
  struct Case {
    const char *name;
    std::string server;
    bool start_tls;
  } cases[] = {{"StartTLS", g.server, true}, {"ldaps", g.ldaps_server, false}};
  for (const Case &c : cases) {
    auto link = LdapLink::Make();
    CHECK(link->Open(c.server, kBounds) == LDAP_SUCCESS, "%s: open", c.name);
    // Under wine the system's store is asked for nothing; on Windows the CA file is.
    const int secured = link->SecureTransport(g.wine ? "" : g.ca_file, c.start_tls);
    CHECK(secured == LDAP_SUCCESS, "%s: %d %s", c.name, secured, link->Diagnostic().c_str());
    const int bound = link->BindSimple(g.bind_dn, g.password);
    CHECK(bound == LDAP_SUCCESS, "%s: bind %d %s", c.name, bound, link->Diagnostic().c_str());
    LdapEntry entry;
    // When the bind has failed, the left side is true and Read is not called, so one fault is not
    // reported twice.
    CHECK(bound != LDAP_SUCCESS || Read(*link, kLink, {"cn"}, &entry), "%s: search", c.name);
  }
  if (g.wine) {
    std::printf("skipped: certificate checks against a CA file (wine checks no certificate)\n");
    return;
  }
  // On Windows: a CA that did not sign the server's certificate is refused.
  auto link = LdapLink::Make();
  CHECK(link->Open(g.ldaps_server, kBounds) == LDAP_SUCCESS, "open");
  // The stranger's file is a well-formed CA, so setting it up is expected to succeed. The mismatch
  // is expected to show only at the bind, once the server's certificate is compared with it.
  CHECK(link->SecureTransport(g.stranger_ca, false) == LDAP_SUCCESS, "callback installed");
  CHECK(link->BindSimple(g.bind_dn, g.password) != LDAP_SUCCESS, "a stranger's certificate was taken");
}

}  // namespace

int main(int argc, char **argv) {
  // Unbuffered, so that the lines printed before a crash or a hang are not lost with the buffer.
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    std::printf("usage: ldap_link_test TREE-URL (with_ldap_server.sh gives it)\n");
    // Exit code 2 marks a run that could not start, here and at the other early returns.
    return 2;
  }
  WSADATA data;
  // Winsock has to be started before SilentServer and ClosedPort call socket themselves.
  WSAStartup(MAKEWORD(2, 2), &data);
  g.server = ServerOf(argv[argc - 1]);
  const char *dn = std::getenv("ORVDIR_LDAP_BIND_DN");
  const char *password_file = std::getenv("ORVDIR_LDAP_PASSWORD_FILE");
  // The null tests come before ReadFile, which would otherwise hand a null path to fopen.
  if (g.server.empty() || dn == nullptr || password_file == nullptr ||
      !ReadFile(password_file, &g.password)) {
    std::printf("no server: give the tree URL, ORVDIR_LDAP_BIND_DN and ORVDIR_LDAP_PASSWORD_FILE\n");
    return 2;
  }
  g.bind_dn = dn;
  // Editors and echo end a file with a line break that is not part of the password. Both
  // characters are removed, so "abc\r\n" becomes "abc" in two turns.
  while (!g.password.empty() && (g.password.back() == '\n' || g.password.back() == '\r')) {
    g.password.pop_back();
  }
  if (const char *ldaps = std::getenv("ORV_TEST_LDAPS_URL")) g.ldaps_server = ServerOf(ldaps);
  if (const char *ca = std::getenv("ORV_TEST_LDAP_CA_FILE")) g.ca_file = ca;
  // wine's ntdll exports this function and Windows' does not. ntdll is loaded into each process,
  // so a module handle is enough and nothing has to be loaded or freed.
  g.wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;

  char folder[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof(folder), folder);
  // GetTempPathA gives 0 on failure and the size it needs when the buffer is too small, so only a
  // length between the two means that folder was filled. Its path ends in a backslash, as the
  // fallback does, so a file name can be appended directly.
  const std::string temp = length > 0 && length < sizeof(folder) ? folder : ".\\";
  // The process id keeps runs that share a temp folder from overwriting each other's files.
  const std::string stem = temp + "ldap_link_test_" + std::to_string(GetCurrentProcessId());
  g.stranger_ca = stem + "_stranger.pem";
  g.not_a_ca = stem + "_empty.pem";
  if (!WriteFile(g.stranger_ca, kStrangerCa) || !WriteFile(g.not_a_ca, "no certificate here\n")) {
    std::printf("cannot write the CA files in %s\n", temp.c_str());
    return 2;
  }

  // The order is part of the test: entries must come first, and assertion control and async search
  // rely on what the cases before them left in the tree.
  struct Case {
    const char *name;
    void (*run)();
  } cases[] = {
      {"entries", Entries},
      {"bind", Bind},
      {"search scopes", SearchScopes},
      {"size limit", SizeLimit},
      {"binary values", BinaryValues},
      {"UTF-8 names", Utf8Names},
      {"add, modify, rename, delete", ChangeEntries},
      {"assertion control", Assertion},
      {"password modify", PasswordModify},
      {"async search", AsyncSearch},
      {"unanswered server", Unanswered},
      {"unreachable server", Unreachable},
      {"CA file refusals", CaFileRefusals},
      {"TLS", Tls},
  };
  for (const Case &c : cases) {
    // The counter runs across the whole program, so comparing it before and after gives this
    // case's own verdict. A case that returns early because Admin failed still shows FAIL, since
    // Admin's CHECK has counted it.
    const int failed_before = check_failed;
    c.run();
    std::printf("%s %s\n", check_failed == failed_before ? "ok  " : "FAIL", c.name);
  }
  // Removed only after the last case, since the CA file refusals and TLS cases both hand these
  // paths to the link.
  DeleteFileA(g.stranger_ca.c_str());
  DeleteFileA(g.not_a_ca.c_str());
  WSACleanup();
  return check_finish("ldap_link_test");
}
