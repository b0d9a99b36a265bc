// ldap_connection.cc - connect, bind, and the few operations the store uses.
#include "directory/ldap/ldap_connection.h"

#include <ldap.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orvdir.h"

namespace orv {

namespace {

constexpr const char *kBindDnVariable = "ORVDIR_LDAP_BIND_DN";
constexpr const char *kPasswordFileVariable = "ORVDIR_LDAP_PASSWORD_FILE";
constexpr const char *kCaFileVariable = "ORVDIR_LDAP_CA_FILE";

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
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

// The server part (scheme://host:port) and the base DN of one URL of a tree.
bool SplitUrl(const std::string &url, std::string *server, std::string *base) {
  if (!StartsWith(url, "ldap://") && !StartsWith(url, "ldapi://") && !StartsWith(url, "ldaps://")) {
    return false;
  }
  // Attributes, scope, filter and extensions name a search, not a tree.
  if (url.find('?') != std::string::npos) return false;
  LDAPURLDesc *desc = nullptr;
  if (ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS) return false;
  const bool has_base = desc->lud_dn != nullptr && desc->lud_dn[0] != '\0';
  const bool plain = desc->lud_attrs == nullptr && desc->lud_filter == nullptr &&
                     desc->lud_exts == nullptr;
  if (has_base) *base = desc->lud_dn;
  ldap_free_urldesc(desc);
  if (!has_base || !plain) return false;
  const size_t scheme_end = url.find("://") + 3;
  const size_t slash = url.find('/', scheme_end);
  // No host but on ldapi:/// (the server's default socket).
  if (slash == std::string::npos || (slash == scheme_end && !StartsWith(url, "ldapi://"))) {
    return false;
  }
  *server = url.substr(0, slash);
  return true;
}

// The password in the file, without a final line break. False when the
// file cannot be read or others than its owner may read it.
bool ReadPassword(const char *path, std::string *password) {
  struct stat info;
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *password = text.str();
  while (!password->empty() && (password->back() == '\n' || password->back() == '\r')) {
    password->pop_back();
  }
  return in.good() || in.eof();
}

LDAPMod *MakeMod(const LdapConnection::Change &change, std::vector<berval> *values,
                 std::vector<berval *> *pointers) {
  values->clear();
  pointers->clear();
  for (const std::string &value : change.values) {
    values->push_back(berval{static_cast<ber_len_t>(value.size()), const_cast<char *>(value.data())});
  }
  for (berval &value : *values) pointers->push_back(&value);
  pointers->push_back(nullptr);
  auto *mod = new LDAPMod;
  mod->mod_op = change.operation | LDAP_MOD_BVALUES;
  mod->mod_type = const_cast<char *>(change.attribute.c_str());
  mod->mod_bvalues = pointers->data();
  return mod;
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

const std::string &LdapConnection::Entry::First(const std::string &attribute) const {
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

int32_t LdapConnection::Open(const std::string &tree, std::unique_ptr<LdapConnection> *out) {
  std::vector<std::string> servers;
  std::string base;
  for (const std::string &url : TreeUrls(tree)) {
    std::string server, url_base;
    if (!SplitUrl(url, &server, &url_base)) return ORVDIR_ERR_BAD_TREE;
    if (!base.empty() && url_base != base) return ORVDIR_ERR_BAD_TREE;
    base = url_base;
    servers.push_back(server);
  }
  std::unique_ptr<LdapConnection> connection(new LdapConnection(std::move(servers), base));
  connection->tree_ = tree;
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

LdapConnection::~LdapConnection() { Drop(); }

void LdapConnection::Drop() {
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

int LdapConnection::Connect() {
  if (ld_ != nullptr) return LDAP_SUCCESS;
  bind_refused_ = false;
  no_credentials_ = false;
  tls_refused_ = false;
  const char *bind_dn = std::getenv(kBindDnVariable);
  std::string password;
  const bool simple = bind_dn != nullptr && bind_dn[0] != '\0';
  if (simple) {
    const char *file = std::getenv(kPasswordFileVariable);
    if (file == nullptr || !ReadPassword(file, &password)) {
      no_credentials_ = true;
      return LDAP_INVALID_CREDENTIALS;
    }
  }
  int last = LDAP_SERVER_DOWN;
  for (size_t index = 0; index < urls_.size(); ++index) {
    const std::string &url = urls_[index];
    if (!simple && !StartsWith(url, "ldapi://")) {
      no_credentials_ = true;
      return LDAP_INVALID_CREDENTIALS;
    }
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) continue;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval network{kNetworkTimeoutSeconds, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    timeval operation{kOperationTimeoutSeconds, 0};
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
    const int secured = SecureTransport(ld, url);
    if (secured != LDAP_SUCCESS) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      last = secured;
      continue;
    }
    int bound;
    ++g_binds;
    if (simple) {
      berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
      bound = ldap_sasl_bind_s(ld, bind_dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                               nullptr);
    } else {
      // An empty initial response: the server takes the socket peer's identity.
      berval empty{0, const_cast<char *>("")};
      bound = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &empty, nullptr, nullptr, nullptr);
    }
    if (bound == LDAP_SUCCESS) {
      ld_ = ld;
      server_ = static_cast<int>(index);
      return LDAP_SUCCESS;
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    last = bound;
    // On ldaps:// the handshake happens with the bind: a server that takes
    // the connection but fails it did not show a certificate we trust.
    if (IsConnectionLoss(bound) && StartsWith(url, "ldaps://") && Reachable(url)) {
      tls_refused_ = true;
      continue;
    }
    if (!IsConnectionLoss(bound)) {
      // A server that answered and said no; the others hold the same accounts.
      bind_refused_ = true;
      return bound;
    }
  }
  return last;
}

int LdapConnection::SecureTransport(LDAP *ld, const std::string &url) {
  const char *ca_file = std::getenv(kCaFileVariable);
  const bool with_ca = ca_file != nullptr && ca_file[0] != '\0';
  const bool ldaps = StartsWith(url, "ldaps://");
  // StartTLS on ldap:// whenever a CA is named: then nothing goes in clear.
  if (!ldaps && !(with_ca && StartsWith(url, "ldap://"))) return LDAP_SUCCESS;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (with_ca) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
  // A context of this handle's own, built from the options just set.
  int server_side = 0;
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server_side);
  if (ldaps) return LDAP_SUCCESS;
  const int started = ldap_start_tls_s(ld, nullptr, nullptr);
  if (started != LDAP_SUCCESS && Reachable(url)) tls_refused_ = true;
  return started;
}

bool LdapConnection::Reachable(const std::string &url) {
  LDAPURLDesc *desc = nullptr;
  if (ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS) return false;
  const std::string host = desc->lud_host != nullptr ? desc->lud_host : "";
  const std::string port = std::to_string(desc->lud_port);
  ldap_free_urldesc(desc);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool reached = false;
  for (addrinfo *at = found; at != nullptr && !reached; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd < 0) continue;
    reached = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reached;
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
  const bool was_open = ld_ != nullptr;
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
  std::vector<char *> names;
  for (const std::string &attribute : attributes) names.push_back(const_cast<char *>(attribute.c_str()));
  names.push_back(nullptr);
  LDAPMessage *result = nullptr;
  ++g_searches;
  code = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr,
                           nullptr, nullptr, size_limit, &result);
  if (code == LDAP_SUCCESS || code == LDAP_SIZELIMIT_EXCEEDED) {
    for (LDAPMessage *message = ldap_first_entry(ld_, result); message != nullptr;
         message = ldap_next_entry(ld_, message)) {
      Entry entry;
      char *dn = ldap_get_dn(ld_, message);
      if (dn != nullptr) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement *ber = nullptr;
      for (char *name = ldap_first_attribute(ld_, message, &ber); name != nullptr;
           name = ldap_next_attribute(ld_, message, ber)) {
        berval **values = ldap_get_values_len(ld_, message, name);
        std::vector<std::string> &kept = entry.values[name];
        for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
          kept.emplace_back(values[i]->bv_val, values[i]->bv_len);
        }
        ldap_value_free_len(values);
        ldap_memfree(name);
      }
      if (ber != nullptr) ber_free(ber, 0);
      entries->push_back(std::move(entry));
    }
  }
  if (result != nullptr) ldap_msgfree(result);
  return Checked(code);
}

int LdapConnection::Apply(const Write &write) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  std::vector<LDAPControl *> controls;
  LDAPControl *assertion = nullptr;
  if (!write.assertion.empty()) {
    code = ldap_create_assertion_control(ld_, const_cast<char *>(write.assertion.c_str()), 1,
                                         &assertion);
    if (code != LDAP_SUCCESS) return code;
    controls.push_back(assertion);
  }
  controls.push_back(nullptr);

  std::vector<std::vector<berval>> values(write.changes.size());
  std::vector<std::vector<berval *>> pointers(write.changes.size());
  std::vector<LDAPMod *> mods;
  for (size_t i = 0; i < write.changes.size(); ++i) {
    mods.push_back(MakeMod(write.changes[i], &values[i], &pointers[i]));
  }
  mods.push_back(nullptr);
  switch (write.kind) {
    case Write::kAdd:
      ++g_adds;
      code = ldap_add_ext_s(ld_, write.dn.c_str(), mods.data(), controls.data(), nullptr);
      break;
    case Write::kModify:
      ++g_modifies;
      code = ldap_modify_ext_s(ld_, write.dn.c_str(), mods.data(), controls.data(), nullptr);
      break;
    case Write::kDelete:
      ++g_deletes;
      code = ldap_delete_ext_s(ld_, write.dn.c_str(), controls.data(), nullptr);
      break;
  }
  for (LDAPMod *mod : mods) delete mod;
  if (assertion != nullptr) ldap_control_free(assertion);
  return Checked(code);
}

int LdapConnection::Rename(const std::string &dn, const std::string &new_rdn,
                           const std::string &new_parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  ++g_renames;
  code = ldap_rename_s(ld_, dn.c_str(), new_rdn.c_str(), new_parent.c_str(), 1, nullptr, nullptr);
  return Checked(code);
}

int LdapConnection::SetPassword(const std::string &dn, const std::string &password) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code = Connect();
  if (code != LDAP_SUCCESS) return code;
  berval user{static_cast<ber_len_t>(dn.size()), const_cast<char *>(dn.data())};
  berval secret{static_cast<ber_len_t>(password.size()), const_cast<char *>(password.data())};
  berval generated{0, nullptr};
  code = ldap_passwd_s(ld_, &user, nullptr, &secret, &generated, nullptr, nullptr);
  if (generated.bv_val != nullptr) ber_memfree(generated.bv_val);
  return Checked(code);
}

}  // namespace orv
