// wldap32_link.cc - LdapLink over Windows' own LDAP client, wldap32.
//
// What wldap32 does not do for us, and how this file makes up for it:
//
// - Its narrow functions take the ANSI code page, so every DN, filter,
//   attribute name and password goes through the W functions, converted
//   from UTF-8 here; a string that is not UTF-8 is refused with
//   LDAP_PARAM_ERROR before anything is sent. Values stay bytes (berval).
// - It has no network timeout: a connect to a host that drops the SYN
//   waits for minutes, and a server that takes the connection and never
//   answers holds a synchronous call for good. So Open first makes a TCP
//   connection of its own within bounds.connect_seconds, every operation
//   is sent asynchronously and its answer waited for with ldap_result
//   within bounds.operation_seconds (one that runs out is abandoned and
//   gives LDAP_TIMEOUT), and the calls that have no asynchronous form or
//   that make wldap32 connect (StartTLS, the first request of a session)
//   run on a thread of their own that is waited for within the bound; one
//   that runs out is left to finish alone and closes the session when it
//   does, and this link forgets the session.
// - It has no SASL EXTERNAL and no ldapi://.
// - The server's certificate is checked by a callback of ours when a CA
//   file is named (see ServerCertificateCheck); where the library does not
//   take the callback, a CA file makes SecureTransport fail: never a
//   session that looks checked and is not.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "directory/ldap/ldap_api.h"
#include "directory/ldap/ldap_ber.h"
#include "directory/ldap/ldap_link.h"
#include "directory/ldap/ldap_url.h"

// ber_free, for the attribute walk.
#include <winber.h>

namespace orv {

namespace {

// ldap_result's answer for an intermediate response, which <winldap.h>
// does not name (RFC 4511 4.13).
constexpr ULONG kResultIntermediate = 0x79;
// ldap_result's and the message-sending calls' failure.
constexpr ULONG kFailed = static_cast<ULONG>(-1);
// The largest CA file read: a bundle of a few hundred certificates.
constexpr LONGLONG kMaxCaFileBytes = 4 << 20;
// How long Reachable waits for a connection.
constexpr int kReachableSeconds = 10;

using Clock = std::chrono::steady_clock;

// UTF-8 as UTF-16; false for bytes that are not UTF-8 or hold a NUL.
bool Wide(const std::string &utf8, std::wstring *out) {
  out->clear();
  if (utf8.empty()) return true;
  if (utf8.find('\0') != std::string::npos || utf8.size() > INT_MAX / 2) return false;
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return false;
  out->resize(length);
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             static_cast<int>(utf8.size()), out->data(), length) == length;
}

std::string Utf8(const wchar_t *wide) {
  if (wide == nullptr || wide[0] == L'\0') return "";
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return "";
  std::string out(length, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), length, nullptr, nullptr);
  out.resize(length - 1);
  return out;
}

// A writable pointer to a wide string's characters, as wldap32's
// prototypes want; nullptr for an empty string where asked.
PWCHAR Chars(std::wstring &text) { return text.data(); }
PWCHAR CharsOrNull(std::wstring &text) { return text.empty() ? nullptr : text.data(); }

// The wide copy of a password, wiped when it goes.
struct WideSecret {
  std::wstring text;
  ~WideSecret() {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  }
};

// The code of the calling thread's last wldap32 failure on ld.
ULONG FailureOf(LDAP *ld) {
  ULONG code = LdapGetLastError();
  if (code == LDAP_SUCCESS && ld != nullptr) code = ld->ld_errno;
  return code == LDAP_SUCCESS ? static_cast<ULONG>(LDAP_SERVER_DOWN) : code;
}

// Winsock for as long as an object of this lives.
class Winsock {
 public:
  Winsock() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (started_) WSACleanup();
  }
  Winsock(const Winsock &) = delete;
  Winsock &operator=(const Winsock &) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// A TCP connection to host:port within `seconds`, closed again at once:
// LDAP_SUCCESS, LDAP_TIMEOUT when none was made in time, LDAP_SERVER_DOWN
// when the host is not known or every address refused it.
int ConnectWithin(const std::string &host, int port, int seconds, std::string *why) {
  Winsock winsock;
  if (!winsock.started()) {
    *why = "winsock did not start";
    return LDAP_LOCAL_ERROR;
  }
  std::wstring wide_host;
  if (!Wide(host, &wide_host)) {
    *why = "the host name is not UTF-8";
    return LDAP_PARAM_ERROR;
  }
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW *found = nullptr;
  if (GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    *why = "the host " + host + " is not known";
    return LDAP_SERVER_DOWN;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  int outcome = LDAP_SERVER_DOWN;
  int error = 0;
  for (ADDRINFOW *at = found; at != nullptr; at = at->ai_next) {
    SOCKET s = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (s == INVALID_SOCKET) {
      error = WSAGetLastError();
      continue;
    }
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    bool connected = connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0;
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      const long long micros = left.count() > 0 ? left.count() : 0;
      timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const int ready = select(0, nullptr, &writable, &failed, &wait);
      if (ready == 0) {
        closesocket(s);
        outcome = LDAP_TIMEOUT;
        break;
      }
      int so_error = 0;
      int size = sizeof(so_error);
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_error), &size);
      connected = ready > 0 && !FD_ISSET(s, &failed) && so_error == 0;
      error = so_error != 0 ? so_error : WSAGetLastError();
    } else if (!connected) {
      error = WSAGetLastError();
    }
    closesocket(s);
    if (connected) {
      outcome = LDAP_SUCCESS;
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = LDAP_TIMEOUT;
      break;
    }
  }
  FreeAddrInfoW(found);
  const std::string where = host + ":" + std::to_string(port);
  if (outcome == LDAP_TIMEOUT) {
    *why = "no TCP connection to " + where + " within " + std::to_string(seconds) + " s";
  } else if (outcome != LDAP_SUCCESS) {
    *why = "no TCP connection to " + where +
           (error == WSAECONNREFUSED ? std::string(": connection refused")
                                     : ": winsock error " + std::to_string(error));
  }
  return outcome;
}

// The trust a CA file gives: its certificates as the only roots, and the
// host the server's certificate must name.
struct TrustAnchor {
  HCERTSTORE roots = nullptr;
  std::wstring host;
  ~TrustAnchor() {
    if (roots != nullptr) CertCloseStore(roots, 0);
  }
};

// The CA files' trust of the sessions that named one. The certificate
// callback is given the session handle only, so it looks its trust up here.
std::mutex g_anchors_mutex;
std::map<LDAP *, std::shared_ptr<TrustAnchor>> g_anchors;

void ForgetAnchor(LDAP *ld) {
  std::lock_guard<std::mutex> lock(g_anchors_mutex);
  g_anchors.erase(ld);
}

// The PEM certificates of ca_file as a store of their own; nullptr, with
// *why, for a file that cannot be read or holds none.
std::shared_ptr<TrustAnchor> LoadAnchor(const std::string &ca_file, const std::string &host,
                                        std::string *why) {
  std::wstring path;
  if (!Wide(ca_file, &path)) {
    *why = "the CA file's name is not UTF-8";
    return nullptr;
  }
  std::string pem;
  {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      *why = "the CA file " + ca_file + " cannot be opened (error " +
             std::to_string(GetLastError()) + ")";
      return nullptr;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart > kMaxCaFileBytes) {
      CloseHandle(file);
      *why = "the CA file " + ca_file + " is too large to be a CA file";
      return nullptr;
    }
    pem.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    const bool ok = pem.empty() || (ReadFile(file, pem.data(), static_cast<DWORD>(pem.size()),
                                             &read, nullptr) &&
                                    read == pem.size());
    CloseHandle(file);
    if (!ok) {
      *why = "the CA file " + ca_file + " cannot be read";
      return nullptr;
    }
  }
  auto anchor = std::make_shared<TrustAnchor>();
  anchor->roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (anchor->roots == nullptr || !Wide(host, &anchor->host)) {
    *why = "no certificate store could be made for the CA file";
    return nullptr;
  }
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const size_t block_end = end + sizeof(kEnd) - 1;
    const std::string block = pem.substr(at, block_end - at);
    at = block_end;
    DWORD der_size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr)) {
      continue;
    }
    std::string der(der_size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE *>(der.data()),
                              &der_size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(anchor->roots, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(der.data()), der_size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    *why = "the CA file " + ca_file + " holds no PEM certificate";
    return nullptr;
  }
  return anchor;
}

// Whether `server` chains, through the certificates the server sent, to a
// root of the anchor's alone, is fit for a TLS server and names its host.
bool ChainsTo(const TrustAnchor &anchor, PCCERT_CONTEXT server) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof(config);
  config.hExclusiveRoot = anchor.roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) return false;
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  if (CertGetCertificateChain(engine, server, nullptr, server->hCertStore, &para, 0, nullptr,
                              &chain)) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t *>(anchor.host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
              status.dwError == 0;
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateChainEngine(engine);
  return trusted;
}

// wldap32's certificate callback (LDAP_OPT_SERVER_CERTIFICATE). On
// Windows it is called once the TLS handshake of an ldaps:// connection or
// of StartTLS is done, with the certificate the server showed, and its
// answer decides in place of schannel's own check against the system's
// roots: FALSE tears the connection down. Though declared with a
// PCCERT_CONTEXT, it is given the address of one, which it must free.
BOOLEAN LDAPAPI ServerCertificateCheck(PLDAP connection, PCCERT_CONTEXT given) {
  const PCCERT_CONTEXT *address = reinterpret_cast<const PCCERT_CONTEXT *>(given);
  PCCERT_CONTEXT server = address != nullptr ? *address : nullptr;
  std::shared_ptr<TrustAnchor> anchor;
  {
    std::lock_guard<std::mutex> lock(g_anchors_mutex);
    auto found = g_anchors.find(connection);
    if (found != g_anchors.end()) anchor = found->second;
  }
  const bool trusted = anchor != nullptr && server != nullptr && ChainsTo(*anchor, server);
  if (server != nullptr) CertFreeCertificateContext(server);
  return trusted ? TRUE : FALSE;
}

// The values of one change as wldap32 takes them; lives as long as the call.
class Mods {
 public:
  explicit Mods(const std::vector<LdapChange> &changes)
      : names_(changes.size()), values_(changes.size()), pointers_(changes.size()) {
    for (size_t i = 0; i < changes.size(); ++i) {
      if (!Wide(changes[i].attribute, &names_[i]) || names_[i].empty()) {
        bad_ = changes[i].attribute;
        valid_ = false;
        return;
      }
      for (const std::string &value : changes[i].values) {
        values_[i].push_back(berval{static_cast<ULONG>(value.size()), const_cast<char *>(value.data())});
      }
      for (berval &value : values_[i]) pointers_[i].push_back(&value);
      pointers_[i].push_back(nullptr);
      LDAPModW mod{};
      mod.mod_op = static_cast<ULONG>(changes[i].operation) | LDAP_MOD_BVALUES;
      mod.mod_type = names_[i].data();
      mod.mod_vals.modv_bvals = pointers_[i].data();
      mods_.push_back(mod);
    }
    for (LDAPModW &mod : mods_) list_.push_back(&mod);
    list_.push_back(nullptr);
  }
  bool valid() const { return valid_; }
  const std::string &bad() const { return bad_; }
  LDAPModW **list() { return list_.data(); }

 private:
  std::vector<std::wstring> names_;
  std::vector<std::vector<berval>> values_;
  std::vector<std::vector<berval *>> pointers_;
  std::vector<LDAPModW> mods_;
  std::vector<LDAPModW *> list_;
  bool valid_ = true;
  std::string bad_;
};

class Controls {
 public:
  explicit Controls(const std::vector<LdapControl> &controls) : oids_(controls.size()) {
    for (size_t i = 0; i < controls.size(); ++i) {
      if (!Wide(controls[i].oid, &oids_[i]) || oids_[i].empty()) {
        valid_ = false;
        return;
      }
      LDAPControlW made{};
      made.ldctl_oid = oids_[i].data();
      made.ldctl_value = berval{static_cast<ULONG>(controls[i].value.size()),
                                const_cast<char *>(controls[i].value.data())};
      made.ldctl_iscritical = controls[i].critical ? TRUE : FALSE;
      controls_.push_back(made);
    }
    for (LDAPControlW &control : controls_) list_.push_back(&control);
    list_.push_back(nullptr);
  }
  bool valid() const { return valid_; }
  // nullptr when there are none, as wldap32 takes "no controls".
  PLDAPControlW *list() { return controls_.empty() ? nullptr : list_.data(); }

 private:
  std::vector<std::wstring> oids_;
  std::vector<LDAPControlW> controls_;
  std::vector<PLDAPControlW> list_;
  bool valid_ = true;
};

class Names {
 public:
  explicit Names(const std::vector<std::string> &names) : names_(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (!Wide(names[i], &names_[i]) || names_[i].empty()) {
        bad_ = names[i];
        valid_ = false;
        return;
      }
    }
    for (std::wstring &name : names_) list_.push_back(name.data());
    list_.push_back(nullptr);
  }
  bool valid() const { return valid_; }
  const std::string &bad() const { return bad_; }
  // nullptr for no names: every user attribute.
  PWCHAR *list() { return names_.empty() ? nullptr : list_.data(); }

 private:
  std::vector<std::wstring> names_;
  std::vector<PWCHAR> list_;
  bool valid_ = true;
  std::string bad_;
};

// A blocking wldap32 call made on a thread of its own. The caller waits for
// it within a bound; if it runs out, the call is left to finish alone and
// then ends the session itself, since nobody else holds it any more.
struct BlockingCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool orphaned = false;
  ULONG code = LDAP_LOCAL_ERROR;
  ULONG message_id = 0;
};

class Wldap32Link : public LdapLink {
 public:
  Wldap32Link() = default;
  ~Wldap32Link() override { Close(); }

  int Open(const std::string &url, const Bounds &bounds) override {
    Close();
    diagnostic_.clear();
    bounds_ = bounds;
    if (url.compare(0, 8, "ldapi://") == 0) {
      diagnostic_ = "ldapi:// (a local socket) is not available through wldap32";
      return LDAP_NOT_SUPPORTED;
    }
    const bool ldaps = url.compare(0, 8, "ldaps://") == 0;
    int port = 0;
    if (!ldap_url::HostAndPort(url, &host_, &port)) {
      diagnostic_ = "not an ldap:// or ldaps:// server URL: " + url;
      return LDAP_PARAM_ERROR;
    }
    std::wstring wide_host;
    if (!Wide(host_, &wide_host)) {
      diagnostic_ = "the host name is not UTF-8";
      return LDAP_PARAM_ERROR;
    }
    // wldap32 connects at the first request and bounds nothing: the
    // server is reached here first, within the bound.
    const int reached = ConnectWithin(host_, port, bounds.connect_seconds, &diagnostic_);
    if (reached != LDAP_SUCCESS) return reached;
    ld_ = ldaps ? ldap_sslinitW(wide_host.data(), static_cast<ULONG>(port), 1)
                : ldap_initW(wide_host.data(), static_cast<ULONG>(port));
    if (ld_ == nullptr) {
      const ULONG code = FailureOf(nullptr);
      diagnostic_ = "wldap32 made no session for " + url;
      return static_cast<int>(code);
    }
    ULONG version = LDAP_VERSION3;
    ldap_set_optionW(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_optionW(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    contacted_ = false;
    refused_ = LDAP_SUCCESS;
    return LDAP_SUCCESS;
  }

  int SecureTransport(const std::string &ca_file, bool start_tls) override {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    if (!ca_file.empty()) {
      std::shared_ptr<TrustAnchor> anchor = LoadAnchor(ca_file, host_, &diagnostic_);
      if (anchor == nullptr) return Refuse(LDAP_PARAM_ERROR);
      {
        std::lock_guard<std::mutex> lock(g_anchors_mutex);
        g_anchors[ld_] = anchor;
      }
      // The option's value is the callback itself.
      const ULONG set = ldap_set_optionW(ld_, LDAP_OPT_SERVER_CERTIFICATE,
                                         reinterpret_cast<const void *>(&ServerCertificateCheck));
      if (set != LDAP_SUCCESS) {
        // wine's wldap32 refuses the callback and checks no certificate
        // at all; going on would be a session that only looks checked.
        ForgetAnchor(ld_);
        diagnostic_ = "this client cannot check the server's certificate against the CA file " +
                      ca_file + " (wldap32 refused the certificate callback: " +
                      ErrorText(static_cast<int>(set)) + "); not connecting unchecked";
        return Refuse(set);
      }
    }
    // Without a CA file the check is schannel's own, against the system's
    // trusted roots and the host name.
    if (!start_tls) return LDAP_SUCCESS;
    ULONG message_id = 0;
    const int code = Blocking(
        bounds_.operation_seconds + (contacted_ ? 0 : bounds_.connect_seconds), "StartTLS",
        [](LDAP *ld, ULONG *) -> ULONG {
          ULONG server_code = 0;
          LDAPMessage *result = nullptr;
          const ULONG started = ldap_start_tls_sW(ld, &server_code, &result, nullptr, nullptr);
          if (result != nullptr) ldap_msgfree(result);
          return started;
        },
        &message_id);
    if (code != LDAP_SUCCESS && code != LDAP_TIMEOUT && diagnostic_.empty()) {
      diagnostic_ = "StartTLS failed: " + ErrorText(code);
    }
    // A failed StartTLS leaves nothing fit to carry a bind.
    if (code != LDAP_SUCCESS && ld_ != nullptr) refused_ = code;
    return code;
  }

  int BindSimple(const std::string &dn, const std::string &password) override {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    auto secret = std::make_shared<WideSecret>();
    auto wide_dn = std::make_shared<std::wstring>();
    if (!Wide(dn, wide_dn.get())) return NotUtf8("the bind DN");
    if (!Wide(password, &secret->text)) return NotUtf8("the password");
    ULONG message_id = 0;
    const int sent = Send(
        "bind",
        [wide_dn, secret](LDAP *ld, ULONG *id) -> ULONG {
          const ULONG sent_id = ldap_simple_bindW(ld, CharsOrNull(*wide_dn), CharsOrNull(secret->text));
          if (sent_id == kFailed) return FailureOf(ld);
          *id = sent_id;
          return LDAP_SUCCESS;
        },
        &message_id);
    if (sent != LDAP_SUCCESS) return sent;
    return Answer(message_id);
  }

  int BindExternal() override {
    diagnostic_ = "wldap32 has no SASL EXTERNAL bind";
    return LDAP_AUTH_METHOD_NOT_SUPPORTED;
  }

  std::string Diagnostic() override { return diagnostic_; }

  int Search(const std::string &base, int scope, const std::string &filter,
             const std::vector<std::string> &attributes, int size_limit,
             std::vector<LdapEntry> *entries) override {
    entries->clear();
    ULONG message_id = 0;
    const int sent = SendSearch(base, scope, filter, attributes, {}, size_limit, &message_id);
    if (sent != LDAP_SUCCESS) return sent;
    LDAPMessage *result = nullptr;
    const int waited = Await(message_id, LDAP_MSG_ALL, &result);
    if (waited != LDAP_SUCCESS) return waited;
    const int code = ResultOf(result);
    if (code == LDAP_SUCCESS || code == LDAP_SIZELIMIT_EXCEEDED) {
      for (LDAPMessage *message = ldap_first_entry(ld_, result); message != nullptr;
           message = ldap_next_entry(ld_, message)) {
        entries->push_back(EntryOf(message));
      }
    }
    ldap_msgfree(result);
    return code;
  }

  int Add(const std::string &dn, const std::vector<LdapChange> &attributes,
          const std::vector<LdapControl> &controls) override {
    return Change("add", dn, attributes, controls, true);
  }

  int Modify(const std::string &dn, const std::vector<LdapChange> &changes,
             const std::vector<LdapControl> &controls) override {
    return Change("modify", dn, changes, controls, false);
  }

  int Delete(const std::string &dn, const std::vector<LdapControl> &controls) override {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    auto wide_dn = std::make_shared<std::wstring>();
    if (!Wide(dn, wide_dn.get())) return NotUtf8("the DN");
    auto sent_controls = std::make_shared<Controls>(controls);
    if (!sent_controls->valid()) return NotUtf8("a control's OID");
    ULONG message_id = 0;
    const int sent = Send(
        "delete",
        [wide_dn, sent_controls](LDAP *ld, ULONG *id) -> ULONG {
          return ldap_delete_extW(ld, Chars(*wide_dn), sent_controls->list(), nullptr, id);
        },
        &message_id);
    if (sent != LDAP_SUCCESS) return sent;
    return Answer(message_id);
  }

  int Rename(const std::string &dn, const std::string &new_rdn,
             const std::string &new_parent) override {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    auto wide_dn = std::make_shared<std::wstring>();
    auto wide_rdn = std::make_shared<std::wstring>();
    auto wide_parent = std::make_shared<std::wstring>();
    if (!Wide(dn, wide_dn.get())) return NotUtf8("the DN");
    if (!Wide(new_rdn, wide_rdn.get())) return NotUtf8("the new RDN");
    if (!Wide(new_parent, wide_parent.get())) return NotUtf8("the new parent");
    ULONG message_id = 0;
    const int sent = Send(
        "rename",
        [wide_dn, wide_rdn, wide_parent](LDAP *ld, ULONG *id) -> ULONG {
          return ldap_rename_extW(ld, Chars(*wide_dn), Chars(*wide_rdn), CharsOrNull(*wide_parent),
                                  1, nullptr, nullptr, id);
        },
        &message_id);
    if (sent != LDAP_SUCCESS) return sent;
    return Answer(message_id);
  }

  // The request is sent asynchronously and its answer read with
  // ldap_parse_result, which gives the code: the password modify's answer
  // holds nothing else we need (a generated password, never asked for),
  // and wldap32's parse of an extended answer's value is what fails.
  int SetPassword(const std::string &dn, const std::string &password) override {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    auto request = std::make_shared<std::string>(ldap_ber::PasswordModifyRequest(dn, password));
    auto oid = std::make_shared<std::wstring>();
    Wide(ldap_api::kPasswordModify, oid.get());
    ULONG message_id = 0;
    const int sent = Send(
        "password modify",
        [request, oid](LDAP *ld, ULONG *id) -> ULONG {
          berval data{static_cast<ULONG>(request->size()), request->data()};
          const ULONG code = ldap_extended_operationW(ld, Chars(*oid), &data, nullptr, nullptr, id);
          SecureZeroMemory(request->data(), request->size());
          return code;
        },
        &message_id);
    if (sent != LDAP_SUCCESS) return sent;
    return Answer(message_id);
  }

  int StartSearch(const std::string &base, int scope, const std::string &filter,
                  const std::vector<std::string> &attributes,
                  const std::vector<LdapControl> &controls, int *message_id) override {
    ULONG id = 0;
    const int sent = SendSearch(base, scope, filter, attributes, controls, 0, &id);
    if (sent == LDAP_SUCCESS) *message_id = static_cast<int>(id);
    return sent;
  }

  Message Next(int message_id, int wait_ms, int *code) override {
    if (ld_ == nullptr || refused_ != LDAP_SUCCESS) return Message::kLost;
    if (wait_ms < 0) wait_ms = 0;
    l_timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    LDAPMessage *message = nullptr;
    const ULONG kind =
        ldap_result(ld_, static_cast<ULONG>(message_id), LDAP_MSG_ONE, &wait, &message);
    Message outcome = Message::kNone;
    if (kind == kFailed) {
      outcome = Message::kLost;
    } else if (kind == static_cast<ULONG>(LDAP_RES_SEARCH_ENTRY)) {
      outcome = Message::kEntry;
    } else if (kind == kResultIntermediate) {
      outcome = Message::kIntermediate;
    } else if (kind == static_cast<ULONG>(LDAP_RES_SEARCH_RESULT)) {
      *code = ResultOf(message);
      outcome = Message::kDone;
    }
    if (message != nullptr) ldap_msgfree(message);
    return outcome;
  }

  void Abandon(int message_id) override {
    if (ld_ != nullptr) ldap_abandon(ld_, static_cast<ULONG>(message_id));
  }

  void Close() override {
    if (ld_ == nullptr) return;
    ForgetAnchor(ld_);
    ldap_unbind(ld_);
    ld_ = nullptr;
  }

 private:
  // Why no request may go now, or 0.
  int Unusable() {
    if (ld_ == nullptr) {
      if (diagnostic_.empty()) diagnostic_ = "no session (not opened, or given up after a timeout)";
      return LDAP_SERVER_DOWN;
    }
    return refused_;
  }

  // A failed TLS set-up: this session carries nothing more.
  int Refuse(ULONG code) {
    refused_ = code != LDAP_SUCCESS ? static_cast<int>(code) : LDAP_NOT_SUPPORTED;
    return refused_;
  }

  int NotUtf8(const char *what) {
    diagnostic_ = std::string(what) + " is not UTF-8 (or holds a NUL byte)";
    return LDAP_PARAM_ERROR;
  }

  // Gives the session up after a wait ran out: the library may still be
  // writing to it, so it is closed rather than used again.
  void GiveUp(const std::string &why) {
    diagnostic_ = why;
    if (ld_ != nullptr) {
      ForgetAnchor(ld_);
      ldap_unbind(ld_);
      ld_ = nullptr;
    }
  }

  // Runs call(ld_) on a thread of its own and waits for it at most
  // `seconds`. When it runs out the thread keeps the session and ends it
  // once the call returns; this link then holds none.
  int Blocking(int seconds, const char *what, std::function<ULONG(LDAP *, ULONG *)> call,
               ULONG *message_id) {
    auto state = std::make_shared<BlockingCall>();
    LDAP *ld = ld_;
    std::thread worker;
    try {
      worker = std::thread([state, ld, call] {
        ULONG id = 0;
        const ULONG code = call(ld, &id);
        bool orphaned;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->done = true;
          state->code = code;
          state->message_id = id;
          orphaned = state->orphaned;
        }
        state->finished.notify_all();
        if (orphaned) ldap_unbind(ld);
      });
    } catch (const std::system_error &) {
      diagnostic_ = "no thread could be started for the " + std::string(what);
      return LDAP_LOCAL_ERROR;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->finished.wait_for(lock, std::chrono::seconds(seconds), [&] { return state->done; })) {
      state->orphaned = true;
      lock.unlock();
      worker.detach();
      ForgetAnchor(ld_);
      ld_ = nullptr;
      diagnostic_ = "no answer to the " + std::string(what) + " within " + std::to_string(seconds) +
                    " s";
      return LDAP_TIMEOUT;
    }
    lock.unlock();
    worker.join();
    contacted_ = true;
    *message_id = state->message_id;
    return static_cast<int>(state->code);
  }

  // Sends a request. The first of a session makes wldap32 connect (and on
  // ldaps:// shake hands), which it bounds by nothing, so that one is sent
  // from a thread of its own within the connect and operation bounds.
  int Send(const char *what, std::function<ULONG(LDAP *, ULONG *)> send, ULONG *message_id) {
    if (!contacted_) {
      return Blocking(bounds_.connect_seconds + bounds_.operation_seconds, what, std::move(send),
                      message_id);
    }
    const ULONG code = send(ld_, message_id);
    if (code != LDAP_SUCCESS && diagnostic_.empty()) {
      diagnostic_ = "the " + std::string(what) + " was not sent: " + ErrorText(static_cast<int>(code));
    }
    return static_cast<int>(code);
  }

  int SendSearch(const std::string &base, int scope, const std::string &filter,
                 const std::vector<std::string> &attributes,
                 const std::vector<LdapControl> &controls, int size_limit, ULONG *message_id) {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    auto wide_base = std::make_shared<std::wstring>();
    auto wide_filter = std::make_shared<std::wstring>();
    if (!Wide(base, wide_base.get())) return NotUtf8("the search base");
    if (!Wide(filter, wide_filter.get())) return NotUtf8("the filter");
    auto names = std::make_shared<Names>(attributes);
    if (!names->valid()) return NotUtf8(("the attribute name " + names->bad()).c_str());
    auto sent_controls = std::make_shared<Controls>(controls);
    if (!sent_controls->valid()) return NotUtf8("a control's OID");
    const ULONG limit = size_limit > 0 ? static_cast<ULONG>(size_limit) : 0;
    return Send(
        "search",
        [wide_base, wide_filter, names, sent_controls, scope, limit](LDAP *ld, ULONG *id) -> ULONG {
          return ldap_search_extW(ld, Chars(*wide_base), static_cast<ULONG>(scope),
                                  CharsOrNull(*wide_filter), names->list(), 0,
                                  sent_controls->list(), nullptr, 0, limit, id);
        },
        message_id);
  }

  int Change(const char *what, const std::string &dn, const std::vector<LdapChange> &changes,
             const std::vector<LdapControl> &controls, bool add) {
    diagnostic_.clear();
    if (const int unusable = Unusable()) return unusable;
    auto wide_dn = std::make_shared<std::wstring>();
    if (!Wide(dn, wide_dn.get())) return NotUtf8("the DN");
    auto mods = std::make_shared<Mods>(changes);
    if (!mods->valid()) return NotUtf8(("the attribute name " + mods->bad()).c_str());
    auto sent_controls = std::make_shared<Controls>(controls);
    if (!sent_controls->valid()) return NotUtf8("a control's OID");
    ULONG message_id = 0;
    const int sent = Send(
        what,
        [wide_dn, mods, sent_controls, add](LDAP *ld, ULONG *id) -> ULONG {
          return add ? ldap_add_extW(ld, Chars(*wide_dn), mods->list(), sent_controls->list(),
                                     nullptr, id)
                     : ldap_modify_extW(ld, Chars(*wide_dn), mods->list(), sent_controls->list(),
                                        nullptr, id);
        },
        &message_id);
    if (sent != LDAP_SUCCESS) return sent;
    return Answer(message_id);
  }

  // Waits for the whole answer to message_id within the operation bound.
  // One that does not come is abandoned and gives LDAP_TIMEOUT, and the
  // session is given up.
  int Await(ULONG message_id, ULONG all, LDAPMessage **result) {
    *result = nullptr;
    l_timeval wait{bounds_.operation_seconds, 0};
    const ULONG kind = ldap_result(ld_, message_id, all, &wait, result);
    if (kind == 0) {
      if (*result != nullptr) ldap_msgfree(*result);
      *result = nullptr;
      ldap_abandon(ld_, message_id);
      GiveUp("no answer within " + std::to_string(bounds_.operation_seconds) + " s");
      return LDAP_TIMEOUT;
    }
    if (kind == kFailed || *result == nullptr) {
      const ULONG code = FailureOf(ld_);
      if (*result != nullptr) ldap_msgfree(*result);
      *result = nullptr;
      diagnostic_ = "the answer did not come: " + ErrorText(static_cast<int>(code));
      return static_cast<int>(code);
    }
    return LDAP_SUCCESS;
  }

  // The result code of an operation's one-message answer.
  int Answer(ULONG message_id) {
    LDAPMessage *result = nullptr;
    const int waited = Await(message_id, LDAP_MSG_ALL, &result);
    if (waited != LDAP_SUCCESS) return waited;
    const int code = ResultOf(result);
    ldap_msgfree(result);
    return code;
  }

  // The code of a result message, with the server's text as the diagnostic.
  int ResultOf(LDAPMessage *result) {
    ULONG code = LDAP_OTHER;
    PWCHAR said = nullptr;
    const ULONG parsed = ldap_parse_resultW(ld_, result, &code, nullptr, &said, nullptr, nullptr, FALSE);
    diagnostic_ = Utf8(said);
    if (said != nullptr) ldap_memfreeW(said);
    if (parsed != LDAP_SUCCESS) {
      if (diagnostic_.empty()) diagnostic_ = "the answer could not be read";
      return static_cast<int>(parsed);
    }
    return static_cast<int>(code);
  }

  LdapEntry EntryOf(LDAPMessage *message) {
    LdapEntry entry;
    PWCHAR dn = ldap_get_dnW(ld_, message);
    if (dn != nullptr) {
      entry.dn = Utf8(dn);
      ldap_memfreeW(dn);
    }
    BerElement *ber = nullptr;
    for (PWCHAR name = ldap_first_attributeW(ld_, message, &ber); name != nullptr;
         name = ldap_next_attributeW(ld_, message, ber)) {
      berval **values = ldap_get_values_lenW(ld_, message, name);
      std::vector<std::string> &kept = entry.values[Utf8(name)];
      for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
        kept.emplace_back(values[i]->bv_val, values[i]->bv_len);
      }
      if (values != nullptr) ldap_value_free_len(values);
      ldap_memfreeW(name);
    }
    if (ber != nullptr) ber_free(ber, 0);
    return entry;
  }

  // Winsock for wldap32's connections and our own.
  Winsock winsock_;
  LDAP *ld_ = nullptr;
  std::string host_;
  Bounds bounds_{0, 0};
  // Whether a request has gone (wldap32 has connected).
  bool contacted_ = false;
  // The code every request gets after a TLS set-up that failed, or 0.
  int refused_ = LDAP_SUCCESS;
  std::string diagnostic_;
};

}  // namespace

std::unique_ptr<LdapLink> LdapLink::Make() { return std::make_unique<Wldap32Link>(); }

std::string LdapLink::ErrorText(int code) {
  // wldap32 predates the assertion control's code and has no text for it.
  if (code == LDAP_ASSERTION_FAILED) return "Assertion failed";
  std::string text = Utf8(ldap_err2stringW(static_cast<ULONG>(code)));
  if (text.empty()) text = "LDAP error " + std::to_string(code);
  return text;
}

bool LdapLink::Reachable(const std::string &url) {
  std::string host;
  int port = 0;
  if (!ldap_url::HostAndPort(url, &host, &port) || host.empty()) return false;
  std::string why;
  return ConnectWithin(host, port, kReachableSeconds, &why) == LDAP_SUCCESS;
}

}  // namespace orv
