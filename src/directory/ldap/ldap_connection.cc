// ldap_connection.cc - connect, bind, and the few operations the store uses.
#include "directory/ldap/ldap_connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "directory/last_error.h"
#include "directory/ldap/ldap_api.h"
#include "directory/ldap/ldap_ber.h"
#include "directory/ldap/ldap_url.h"
#include "directory/ldap/password_file.h"
#include "orvdir.h"

namespace orv {

namespace {

constexpr const char *kBindDnVariable = "ORVDIR_LDAP_BIND_DN";
constexpr const char *kPasswordFileVariable = "ORVDIR_LDAP_PASSWORD_FILE";
constexpr const char *kCaFileVariable = "ORVDIR_LDAP_CA_FILE";
constexpr const char *kTimeoutVariable = "ORVDIR_LDAP_TIMEOUT";

using Clock = std::chrono::steady_clock;

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A variable of the environment, or "" when it is unset.
std::string Environment(const char *name) {
  const char *value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::vector<std::string> SplitOnSpaces(const std::string &tree) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t space = tree.find(' ', start);
    parts.push_back(tree.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return parts;
}

// The credentials the environment names: a simple bind when it gives a
// bind DN; false with the reason in *problem when they cannot be used.
struct Credentials {
  bool simple = false;
  std::string bind_dn;
  std::string password;
  bool password_file_alone = false;  // a password file without a bind DN
};

bool ReadCredentials(Credentials *credentials, std::string *problem) {
  const std::string bind_dn = Environment(kBindDnVariable);
  const std::string file = Environment(kPasswordFileVariable);
  if (!bind_dn.empty() && file.empty()) {
    *problem = std::string(kBindDnVariable) + " is set (" + bind_dn + ") but " +
               kPasswordFileVariable + " is not: name the file that holds its password (mode 600)";
    return false;
  }
  if (bind_dn.empty()) {
    credentials->password_file_alone = !file.empty();
    return true;
  }
  credentials->simple = true;
  credentials->bind_dn = bind_dn;
  return ReadPasswordFile(file, &credentials->password, problem);
}

// Why a tree without a simple bind cannot bind on a server that is not ldapi://.
std::string NoBindFor(const Credentials &credentials, const std::string &url) {
  if (credentials.password_file_alone) {
    return std::string(kPasswordFileVariable) + " is set but " + kBindDnVariable +
           " is not: set the DN to bind as (without one, only SASL EXTERNAL on ldapi:// is "
           "tried, and " + url + " is not ldapi://)";
  }
  return std::string("no credentials for ") + url + ": set " + kBindDnVariable + " and " +
         kPasswordFileVariable + " (mode 600) for a simple bind; SASL EXTERNAL, which needs "
         "neither, works on ldapi:// only";
}

// Servers that let an operation run out its bound, and until when this
// process does not ask them again: a stalled server costs a call one
// bound, not one for every reconnect the store and its threads attempt.
// A server that refuses connections is not kept here: it fails at once
// anyway, and is asked again as soon as it is back.
struct Stall {
  Clock::time_point until;
  std::string reason;  // what did not get its answer
};
std::mutex g_stalled_mutex;
std::map<std::string, Stall> &Stalled() {
  static auto *stalled = new std::map<std::string, Stall>;
  return *stalled;
}

void NoteStalled(const std::string &server, int seconds, const std::string &reason) {
  std::lock_guard<std::mutex> lock(g_stalled_mutex);
  Stalled()[server] = Stall{Clock::now() + std::chrono::seconds(seconds), reason};
}

// Whether the server stalled a moment ago; *reason says how.
bool StalledNow(const std::string &server, std::string *reason) {
  std::lock_guard<std::mutex> lock(g_stalled_mutex);
  auto found = Stalled().find(server);
  if (found == Stalled().end()) return false;
  if (Clock::now() < found->second.until) {
    *reason = found->second.reason;
    return true;
  }
  Stalled().erase(found);
  return false;
}

// "Invalid credentials (49)", then the server's own words if it gave any
// (left out should they repeat `secret`).
std::string Said(int code, const std::string &diagnostic, const std::string &secret = "") {
  std::string text = LdapLink::ErrorText(code) + " (" + std::to_string(code) + ")";
  if (!diagnostic.empty() && (secret.empty() || diagnostic.find(secret) == std::string::npos)) {
    text += ": " + diagnostic;
  }
  return text;
}

// Results the store reads as an answer (the entry is not there, or is
// there already, an assertion did not hold): nothing to explain.
bool IsAnswer(int code) {
  switch (code) {
    case LDAP_SUCCESS:
    case LDAP_NO_SUCH_OBJECT:
    case LDAP_ALREADY_EXISTS:
    case LDAP_TYPE_OR_VALUE_EXISTS:
    case LDAP_NO_SUCH_ATTRIBUTE:
    case LDAP_ASSERTION_FAILED:
    case LDAP_SIZELIMIT_EXCEEDED:
    case LDAP_COMPARE_FALSE:
    case LDAP_COMPARE_TRUE:
      return true;
    default:
      return false;
  }
}

// Refusals of what the schema defines: a server without this directory's
// object classes and attributes (or with another version of them) gives
// these for entries this client makes. An object class it does not know
// is a value invalid per the syntax of objectClass.
bool IsSchemaRefusal(int code) {
  return code == LDAP_OBJECT_CLASS_VIOLATION || code == LDAP_UNDEFINED_TYPE ||
         code == LDAP_INVALID_SYNTAX || code == LDAP_NO_OBJECT_CLASS_MODS ||
         code == LDAP_INAPPROPRIATE_MATCHING;
}

std::atomic<uint64_t> g_binds{0}, g_searches{0}, g_adds{0}, g_modifies{0}, g_deletes{0},
    g_renames{0};

}  // namespace

LdapConnection::Counts LdapConnection::ProcessCounts() {
  Counts counts;
  counts.binds = g_binds;
  counts.searches = g_searches;
  counts.adds = g_adds;
  counts.modifies = g_modifies;
  counts.deletes = g_deletes;
  counts.renames = g_renames;
  return counts;
}

void LdapConnection::CountSearch() { ++g_searches; }

int LdapConnection::WithLink(const std::function<int(LdapLink &, uint64_t)> &work) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  return work(*link_, session_);
}

const std::string &LdapEntry::First(const std::string &attribute) const {
  static const std::string kNone;
  auto found = values.find(attribute);
  return found == values.end() || found->second.empty() ? kNone : found->second.front();
}

std::vector<std::string> LdapConnection::TreeUrls(const std::string &tree) {
  std::vector<std::string> urls = SplitOnSpaces(tree);
  std::sort(urls.begin(), urls.end());
  return urls;
}

bool LdapConnection::IsConnectionLoss(int code) {
  return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_TIMEOUT ||
         code == LDAP_UNAVAILABLE || code == LDAP_BUSY;
}

int32_t LdapConnection::TimeoutFromEnvironment(int *seconds) {
  const std::string text = Environment(kTimeoutVariable);
  *seconds = kOperationTimeoutSeconds;
  if (text.empty()) return ORVDIR_OK;
  int value = 0;
  bool number = text.size() <= 3;
  for (char c : text) {
    if (c < '0' || c > '9') number = false;
    if (number) value = value * 10 + (c - '0');
  }
  if (!number || value < 1 || value > kMaxTimeoutSeconds) {
    const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
    LastError::Set(std::string(kTimeoutVariable) + " is \"" + shown +
                   "\": it must be a whole number of seconds from 1 to " +
                   std::to_string(kMaxTimeoutSeconds) + " (unset, it is " +
                   std::to_string(kOperationTimeoutSeconds) + ")");
    return ORVDIR_ERR_BAD_ARGUMENT;
  }
  *seconds = value;
  return ORVDIR_OK;
}

int32_t LdapConnection::Open(const std::string &tree, std::unique_ptr<LdapConnection> *out) {
  std::vector<std::string> servers;
  std::string base;
  for (const std::string &url : TreeUrls(tree)) {
    std::string server, url_base;
    if (!ldap_url::Split(url, &server, &url_base)) {
      LastError::Set("\"" + url + "\" is not an LDAP URL of a tree: scheme://HOST[:PORT]/BASE-DN " +
                     "with a base DN and no search parts (ldapi:///BASE-DN for the default socket)");
      return ORVDIR_ERR_BAD_TREE;
    }
    if (!base.empty() && url_base != base) {
      LastError::Set("the URLs of a tree name one base DN, not \"" + base + "\" and \"" +
                     url_base + "\"");
      return ORVDIR_ERR_BAD_TREE;
    }
    base = url_base;
    servers.push_back(server);
  }
  int timeout = 0;
  const int32_t timed = TimeoutFromEnvironment(&timeout);
  if (timed != ORVDIR_OK) return timed;
  std::unique_ptr<LdapConnection> connection(new LdapConnection(std::move(servers), base));
  connection->tree_ = tree;
  connection->operation_timeout_ = timeout;
  std::lock_guard<std::mutex> lock(connection->mutex_);
  const int connected = connection->Connect();
  if (connection->no_credentials_) return ORVDIR_ERR_NO_CREDENTIALS;
  if (connection->bind_refused_) return ORVDIR_ERR_BIND_REFUSED;
  if (connected != LDAP_SUCCESS && connection->tls_refused_) return ORVDIR_ERR_TLS_REFUSED;
  if (connected != LDAP_SUCCESS) return ORVDIR_ERR_UNREACHABLE;
  std::vector<Entry> entries;
  const int found = connection->SearchLocked(base, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"},
                                             &entries);
  if (found == LDAP_NO_SUCH_OBJECT || (found == LDAP_SUCCESS && entries.empty())) {
    LastError::Set(connection->urls_[connection->server_] + " holds no entry " + base +
                   " (the tree's base DN)");
    return ORVDIR_ERR_NO_SUCH_BASE;
  }
  if (found != LDAP_SUCCESS) {
    return IsConnectionLoss(found) ? ORVDIR_ERR_UNREACHABLE : ORVDIR_ERR_IO;
  }
  *out = std::move(connection);
  return ORVDIR_OK;
}

LdapConnection::LdapConnection(std::vector<std::string> urls, std::string base)
    : urls_(std::move(urls)), base_(std::move(base)) {}

LdapConnection::~LdapConnection() {
  Drop();
}

bool LdapConnection::MayWrite() {
  if (!writes_first_only_ || server_ == 0) return true;
  LastError::Set("writes go to " + urls_.front() + " alone, which does not answer; " +
                 urls_[static_cast<size_t>(server_)] + " serves reads only");
  return false;
}

int LdapConnection::Connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Connect() == 0 ? server_ : -1;
}

void LdapConnection::Reconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  Drop();
}

void LdapConnection::Drop() {
  if (link_ != nullptr) link_->Close();
  link_.reset();
}

int LdapConnection::Connect() {
  if (link_ != nullptr) return LDAP_SUCCESS;
  bind_refused_ = false;
  no_credentials_ = false;
  tls_refused_ = false;
  Credentials credentials;
  std::string problem;
  if (!ReadCredentials(&credentials, &problem)) {
    no_credentials_ = true;
    LastError::Set(problem);
    return LDAP_INVALID_CREDENTIALS;
  }
  const std::string bind = credentials.simple ? "the simple bind as " + credentials.bind_dn
                                              : std::string("the SASL EXTERNAL bind");
  const std::string within = " within " + std::to_string(operation_timeout_) + " s";
  // What each server that did not serve did, for the failure's reason.
  std::string unanswered;
  auto note = [&](const std::string &why) { unanswered += (unanswered.empty() ? "" : "; ") + why; };
  int last = LDAP_SERVER_DOWN;
  bool asked = false;  // a server of the tree was tried, not skipped as stalled
  for (size_t index = 0; index < urls_.size(); ++index) {
    const std::string &url = urls_[index];
    if (!credentials.simple && !StartsWith(url, "ldapi://")) {
      no_credentials_ = true;
      LastError::Set(NoBindFor(credentials, url));
      return LDAP_INVALID_CREDENTIALS;
    }
    std::string stall;
    if (StalledNow(url, &stall)) {
      // Not asked again so soon: the call fails at once, for the same reason.
      last = LDAP_TIMEOUT;
      note(stall);
      continue;
    }
    asked = true;
    std::unique_ptr<LdapLink> link = LdapLink::Make();
    const int opened = link->Open(
        url, LdapLink::Bounds{std::min(operation_timeout_, kNetworkTimeoutSeconds), operation_timeout_});
    if (opened != LDAP_SUCCESS) {
      const std::string said = Said(opened, link->Diagnostic());
      link->Close();
      last = opened;
      if (opened == LDAP_TIMEOUT) {
        const std::string why = url + " took no connection within " +
                                std::to_string(std::min(operation_timeout_, kNetworkTimeoutSeconds)) +
                                " s";
        NoteStalled(url, operation_timeout_, why);
        note(why);
      } else {
        note(url + " cannot be reached: " + said);
      }
      continue;
    }
    const int secured = SecureTransport(*link, url);
    if (secured != LDAP_SUCCESS) {
      const std::string said = Said(secured, link->Diagnostic());
      link->Close();
      last = secured;
      if (secured == LDAP_TIMEOUT) {
        const std::string why = url + " did not answer StartTLS" + within;
        NoteStalled(url, operation_timeout_, why);
        note(why);
      } else if (secured == LDAP_NOT_SUPPORTED) {
        // The client library cannot check the certificate as asked, so no
        // connection is made at all (TLS fails closed).
        tls_refused_ = true;
        note("this client cannot secure the connection to " + url + " as asked: " + said);
      } else if (tls_refused_) {
        note(url + " refused the TLS handshake: its certificate does not chain to $" +
             kCaFileVariable + " or does not name the host (" + said + ")");
      } else {
        note(url + " cannot be reached for StartTLS: " + said);
      }
      continue;
    }
    int bound;
    ++g_binds;
    if (credentials.simple) {
      bound = link->BindSimple(credentials.bind_dn, credentials.password);
    } else {
      bound = link->BindExternal();
    }
    if (bound == LDAP_SUCCESS) {
      link_ = std::move(link);
      ++session_;
      server_ = static_cast<int>(index);
      identity_ = credentials.simple ? credentials.bind_dn
                                     : std::string("this process's user (SASL EXTERNAL)");
      return LDAP_SUCCESS;
    }
    const std::string said = Said(bound, link->Diagnostic(), credentials.password);
    link->Close();
    last = bound;
    // On ldaps:// the handshake happens with the bind: a server that takes
    // the connection but fails it did not show a certificate we trust.
    if (IsConnectionLoss(bound) && bound != LDAP_TIMEOUT && StartsWith(url, "ldaps://") &&
        LdapLink::Reachable(url)) {
      tls_refused_ = true;
      note(url + " refused the TLS handshake: its certificate does not chain to $" +
           kCaFileVariable + " or does not name the host (" + said + ")");
      continue;
    }
    if (bound == LDAP_TIMEOUT) {
      const std::string why = url + " took the connection but did not answer the bind" + within +
                              " (stalled or overloaded; $" + kTimeoutVariable + " sets the bound)";
      NoteStalled(url, operation_timeout_, why);
      note(why);
      continue;
    }
    if (!IsConnectionLoss(bound)) {
      // A server that answered and said no; the others hold the same accounts.
      bind_refused_ = true;
      LastError::Set(url + " refused " + bind + ": " + said);
      return bound;
    }
    note(url + " cannot be reached: " + said);
  }
  if (!asked) {
    // A caller that comes straight back (one that retries until a deadline)
    // waits a moment between answers instead of spinning.
    const Clock::time_point now = Clock::now();
    if (now < skipped_at_ + kStalledRetryPause) {
      std::this_thread::sleep_for(skipped_at_ + kStalledRetryPause - now);
    }
    skipped_at_ = Clock::now();
  }
  LastError::Set(unanswered);
  return last;
}

int LdapConnection::SecureTransport(LdapLink &link, const std::string &url) {
  const char *ca_file = std::getenv(kCaFileVariable);
  const bool with_ca = ca_file != nullptr && ca_file[0] != '\0';
  const bool ldaps = StartsWith(url, "ldaps://");
  // StartTLS on ldap:// whenever a CA is named: then nothing goes in clear.
  if (!ldaps && !(with_ca && StartsWith(url, "ldap://"))) return LDAP_SUCCESS;
  const int secured = link.SecureTransport(with_ca ? ca_file : "", !ldaps);
  if (secured != LDAP_SUCCESS && secured != LDAP_TIMEOUT && LdapLink::Reachable(url)) {
    tls_refused_ = true;
  }
  return secured;
}

void LdapConnection::NoteFailure(int code, const char *operation, const std::string &dn,
                                 const std::string &secret) {
  if (IsAnswer(code)) return;
  const std::string server = server_ >= 0 ? urls_[server_] : "the server";
  const std::string what = "the " + std::string(operation) + " of " + dn;
  if (code == LDAP_TIMEOUT) {
    const std::string why = server + " did not answer " + what + " within " +
                            std::to_string(operation_timeout_) + " s (stalled or overloaded; $" +
                            kTimeoutVariable + " sets the bound)";
    NoteStalled(server, operation_timeout_, why);
    LastError::Set(why);
    return;
  }
  const std::string said = Said(code, link_ != nullptr ? link_->Diagnostic() : "", secret);
  if (IsConnectionLoss(code)) {
    LastError::Set("the connection to " + server + " broke during " + what + ": " + said);
  } else if (IsSchemaRefusal(code)) {
    LastError::Set(server + " refused " + what + ": " + said +
                   ". Its schema lacks the object classes and attributes of this directory, or "
                   "holds another version of them: load the schema that `orvreg ldap-schema` "
                   "prints into its cn=config");
  } else if (code == LDAP_INSUFFICIENT_ACCESS) {
    LastError::Set(server + " refused " + what + " to " + identity_ + ": " + said);
  } else {
    LastError::Set(server + " refused " + what + ": " + said);
  }
}

int LdapConnection::Checked(int code) {
  if (IsConnectionLoss(code)) Drop();
  return code;
}

int LdapConnection::Search(const std::string &base, int scope, const std::string &filter,
                           const std::vector<std::string> &attributes,
                           std::vector<Entry> *entries, int size_limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A read may be made again: one on a connection that was already open
  // when its server went away (restarted since) goes once more, on a new one.
  const bool was_open = link_ != nullptr;
  const int code = SearchLocked(base, scope, filter, attributes, entries, size_limit);
  if (!was_open || !IsConnectionLoss(code) || code == LDAP_TIMEOUT) return code;
  return SearchLocked(base, scope, filter, attributes, entries, size_limit);
}

int LdapConnection::SearchLocked(const std::string &base, int scope, const std::string &filter,
                                 const std::vector<std::string> &attributes,
                                 std::vector<Entry> *entries, int size_limit) {
  entries->clear();
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  ++g_searches;
  code = link_->Search(base, scope, filter, attributes, size_limit, entries);
  NoteFailure(code, "search", base);
  return Checked(code);
}

int LdapConnection::Apply(const Write &write) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  if (!MayWrite()) return LDAP_UNAVAILABLE;
  std::vector<LdapControl> controls;
  if (!write.assertion.empty()) {
    std::string filter, why;
    if (!ldap_ber::EncodeFilter(write.assertion, &filter, &why)) {
      LastError::Set(why);
      return LDAP_FILTER_ERROR;
    }
    controls.push_back(LdapControl{ldap_api::kAssertionControl, filter, true});
  }
  const char *operation = "write";
  switch (write.kind) {
    case Write::kAdd:
      ++g_adds;
      operation = "add";
      code = link_->Add(write.dn, write.changes, controls);
      break;
    case Write::kModify:
      ++g_modifies;
      operation = "modify";
      code = link_->Modify(write.dn, write.changes, controls);
      break;
    case Write::kDelete:
      ++g_deletes;
      operation = "delete";
      code = link_->Delete(write.dn, controls);
      break;
  }
  NoteFailure(code, operation, write.dn);
  return Checked(code);
}

int LdapConnection::Rename(const std::string &dn, const std::string &new_rdn,
                           const std::string &new_parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  if (!MayWrite()) return LDAP_UNAVAILABLE;
  ++g_renames;
  code = link_->Rename(dn, new_rdn, new_parent);
  NoteFailure(code, "rename", dn);
  return Checked(code);
}

int LdapConnection::SetPassword(const std::string &dn, const std::string &password) {
  // A password no bind could send is not set either.
  if (password.empty() || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string::npos) {
    LastError::Set("a password is 1 to " + std::to_string(kMaxPasswordBytes) +
                   " bytes without a NUL byte: none was set for " + dn);
    return LDAP_CONSTRAINT_VIOLATION;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  code = link_->SetPassword(dn, password);
  NoteFailure(code, "password change", dn, password);
  return Checked(code);
}

}  // namespace orv
