// libldap_link.cc - LdapLink over OpenLDAP's libldap (Linux).
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "directory/ldap/ldap_api.h"
#include "directory/ldap/ldap_link.h"
#include "directory/ldap/ldap_url.h"

namespace orv {

namespace {

// libldap writes to its sockets with write(2), which raises SIGPIPE once
// the server has closed its end (slapd drops a client whose request
// outgrows what it takes before a bind, and a server may go at any time).
// While libldap runs the signal is held back in the calling thread, and
// one it raised there is taken away, so that the process's own disposition
// of SIGPIPE is neither needed nor changed.
class PipeSignalHeld {
 public:
  // SIGPIPE is blocked before the pending set is read, so a signal found pending here was there
  // before libldap ran. The destructor must leave that one for the process.
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    sigset_t pending;
    pending_before_ = held_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  // A signal raised meanwhile is taken before the old mask returns; unblocking first would deliver
  // it. errno is put back because callers may read it after the guard is gone.
  ~PipeSignalHeld() {
    if (!held_) return;
    const int saved = errno;
    sigset_t pending;
    if (!pending_before_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      // A zero timeout makes sigtimedwait a poll, so the destructor does not block if the signal
      // has gone elsewhere by now.
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    errno = saved;
  }
  PipeSignalHeld(const PipeSignalHeld &) = delete;
  PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool held_ = false;
  bool pending_before_ = false;
};

// The values of one change as libldap takes them; lives as long as the call.
class Mods {
 public:
  // Nothing is copied: the bervals point into the strings of `changes`, which must outlive this
  // object. Both outer vectors get their full size first, and pointers into values_[i] are taken
  // once that vector has stopped growing. Two values give pointers_[i] = {&v0, &v1, nullptr}; no
  // values give {nullptr}, which in a replace removes the attribute.
  explicit Mods(const std::vector<LdapChange> &changes) : values_(changes.size()), pointers_(changes.size()) {
    for (size_t i = 0; i < changes.size(); ++i) {
      for (const std::string &value : changes[i].values) {
        values_[i].push_back(berval{static_cast<ber_len_t>(value.size()), const_cast<char *>(value.data())});
      }
      for (berval &value : values_[i]) pointers_[i].push_back(&value);
      pointers_[i].push_back(nullptr);
      LDAPMod mod{};
      // LDAP_MOD_BVALUES tells libldap to read mod_bvalues, whose values carry a length, so a
      // value may contain zero bytes.
      mod.mod_op = changes[i].operation | LDAP_MOD_BVALUES;
      mod.mod_type = const_cast<char *>(changes[i].attribute.c_str());
      mod.mod_bvalues = pointers_[i].data();
      mods_.push_back(mod);
    }
    // A second loop, because push_back may move the elements of mods_ and leave earlier pointers
    // dangling.
    for (LDAPMod &mod : mods_) list_.push_back(&mod);
    list_.push_back(nullptr);
  }
  LDAPMod **list() { return list_.data(); }

 private:
  std::vector<std::vector<berval>> values_;
  std::vector<std::vector<berval *>> pointers_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod *> list_;
};

// The request controls as the null-terminated array libldap wants. Like Mods it borrows the
// caller's strings and collects its pointers after the vector is complete.
class Controls {
 public:
  explicit Controls(const std::vector<LdapControl> &controls) {
    for (const LdapControl &control : controls) {
      LDAPControl made{};
      made.ldctl_oid = const_cast<char *>(control.oid.c_str());
      made.ldctl_value = berval{static_cast<ber_len_t>(control.value.size()),
                                const_cast<char *>(control.value.data())};
      made.ldctl_iscritical = control.critical ? 1 : 0;
      controls_.push_back(made);
    }
    for (LDAPControl &control : controls_) list_.push_back(&control);
    list_.push_back(nullptr);
  }
  LDAPControl **list() { return list_.data(); }

 private:
  std::vector<LDAPControl> controls_;
  std::vector<LDAPControl *> list_;
};

// Attribute names as a null-terminated array, borrowed from the caller. An empty list of names
// asks the server for all user attributes, as LDAP defines it.
class Names {
 public:
  explicit Names(const std::vector<std::string> &names) {
    for (const std::string &name : names) list_.push_back(const_cast<char *>(name.c_str()));
    list_.push_back(nullptr);
  }
  char **list() { return list_.data(); }

 private:
  std::vector<char *> list_;
};

// One libldap handle, owned from Open to Close. Open comes first, then SecureTransport where TLS
// is wanted, then a bind, so that credentials travel over the secured connection. Diagnostic,
// Abandon and Close accept a closed link; the other calls need an Open that succeeded.
class LibldapLink : public LdapLink {
 public:
  ~LibldapLink() override { Close(); }

  // Drops an earlier handle first, so a link can be opened again. ldap_initialize contacts no
  // server; the connection is made by the first operation, which is where an unreachable server
  // shows.
  int Open(const std::string &url, const Bounds &bounds) override {
    Close();
    PipeSignalHeld held;
    if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS) {
      ld_ = nullptr;
      return LDAP_PARAM_ERROR;
    }
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // Bounds the connecting; LDAP_OPT_TIMEOUT below bounds libldap's synchronous calls. Search
    // does its own waiting and uses the copy in operation_seconds_.
    timeval network{bounds.connect_seconds, 0};
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &network);
    timeval operation{bounds.operation_seconds, 0};
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &operation);
    operation_seconds_ = bounds.operation_seconds;
    return LDAP_SUCCESS;
  }

  // The options must be set before the new context is made, since it is built from them. Without
  // start_tls nothing is sent here, and a TLS handshake waits for the first operation. An empty
  // ca_file leaves libldap's configured authorities in place.
  int SecureTransport(const std::string &ca_file, bool start_tls) override {
    PipeSignalHeld held;
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!ca_file.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
    // A context of this handle's own, built from the options just set.
    int server_side = 0;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &server_side);
    if (!start_tls) return LDAP_SUCCESS;
    return ldap_start_tls_s(ld_, nullptr, nullptr);
  }

  int BindSimple(const std::string &dn, const std::string &password) override {
    PipeSignalHeld held;
    berval secret{static_cast<ber_len_t>(password.size()), const_cast<char *>(password.data())};
    return ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr, nullptr);
  }

  int BindExternal() override {
    PipeSignalHeld held;
    // An empty initial response: the server takes the socket peer's identity.
    berval empty{0, const_cast<char *>("")};
    return ldap_sasl_bind_s(ld_, nullptr, "EXTERNAL", &empty, nullptr, nullptr, nullptr);
  }

  // libldap hands out an allocated copy of the message, so it is freed here once the string has
  // its own.
  std::string Diagnostic() override {
    if (ld_ == nullptr) return "";
    char *message = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) != LDAP_OPT_SUCCESS ||
        message == nullptr) {
      return "";
    }
    std::string text = message;
    ldap_memfree(message);
    return text;
  }

  // The answer's messages are taken one at a time, the bound counted on the
  // steady clock, and once it has passed what has come is still taken.
  // libldap's own wait for a whole search (ldap_search_ext_s) counts the
  // wall clock across the messages it reads, so a search that spanned a
  // pause of this process (SIGSTOP, a frozen host) or a step of the clock
  // ran out after its first entry although the whole answer was there.
  int Search(const std::string &base, int scope, const std::string &filter,
             const std::vector<std::string> &attributes, int size_limit,
             std::vector<LdapEntry> *entries) override {
    PipeSignalHeld held;
    entries->clear();
    Names names(attributes);
    int message_id = -1;
    // Sends the request and returns; the zero asks for values as well as attribute names.
    int code = ldap_search_ext(ld_, base.c_str(), scope, filter.c_str(), names.list(), 0, nullptr,
                               nullptr, nullptr, size_limit, &message_id);
    if (code != LDAP_SUCCESS) return code;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(operation_seconds_);
    while (true) {
      // Clamped at zero, because a negative timeval is no valid wait; zero makes ldap_result a
      // poll. With 2.5 seconds left, left_us is 2500000 and the wait becomes {2, 500000}.
      const auto left = std::max(Clock::duration::zero(), until - Clock::now());
      const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      timeval wait{static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)};
      LDAPMessage *message = nullptr;
      const int kind = ldap_result(ld_, message_id, LDAP_MSG_ONE, &wait, &message);
      // The cause is kept in the handle; LDAP_SERVER_DOWN stands if it cannot be read. Entries
      // already taken are dropped, so a broken search does not look like a short answer.
      if (kind < 0) {
        code = LDAP_SERVER_DOWN;
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
        entries->clear();
        return code;
      }
      if (kind == 0) {
        // `left` was measured before the wait. With a bound of 10 seconds and a silent server, the
        // first wait ends with left = 10 and goes round again; the next has left = 0, polls, and
        // if that is empty too the search times out.
        if (left > Clock::duration::zero()) continue;  // polled once more after the bound
        // Tells the server to stop and libldap to discard late answers to this id, since the
        // connection stays in use.
        ldap_abandon_ext(ld_, message_id, nullptr, nullptr);
        entries->clear();
        return LDAP_TIMEOUT;
      }
      if (kind == LDAP_RES_SEARCH_ENTRY) {
        entries->push_back(EntryOf(message));
      } else if (kind == LDAP_RES_SEARCH_RESULT) {
        // Stands as the result if the message cannot be parsed.
        code = LDAP_OTHER;
        (void)ldap_parse_result(ld_, message, &code, nullptr, nullptr, nullptr, nullptr, 0);
        ldap_msgfree(message);
        // At the size limit the entries that came are kept and the code tells the caller there
        // were more; other failures leave the list empty.
        if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) entries->clear();
        return code;
      }
      // Entries pass through here too: EntryOf has copied what it needs, so the message can go.
      ldap_msgfree(message);  // a referral, which is not chased
    }
  }

  int Add(const std::string &dn, const std::vector<LdapChange> &attributes,
          const std::vector<LdapControl> &controls) override {
    PipeSignalHeld held;
    Mods mods(attributes);
    Controls sent(controls);
    return ldap_add_ext_s(ld_, dn.c_str(), mods.list(), sent.list(), nullptr);
  }

  int Modify(const std::string &dn, const std::vector<LdapChange> &changes,
             const std::vector<LdapControl> &controls) override {
    PipeSignalHeld held;
    Mods mods(changes);
    Controls sent(controls);
    return ldap_modify_ext_s(ld_, dn.c_str(), mods.list(), sent.list(), nullptr);
  }

  int Delete(const std::string &dn, const std::vector<LdapControl> &controls) override {
    PipeSignalHeld held;
    Controls sent(controls);
    return ldap_delete_ext_s(ld_, dn.c_str(), sent.list(), nullptr);
  }

  int Rename(const std::string &dn, const std::string &new_rdn,
             const std::string &new_parent) override {
    PipeSignalHeld held;
    // The 1 removes the old RDN's value from the entry, so it does not stay behind as an extra
    // attribute value.
    return ldap_rename_s(ld_, dn.c_str(), new_rdn.c_str(), new_parent.c_str(), 1, nullptr, nullptr);
  }

  // Uses the Password Modify extended operation, without the old password, so the server decides
  // by the bound identity whether the change is allowed.
  int SetPassword(const std::string &dn, const std::string &password) override {
    PipeSignalHeld held;
    berval user{static_cast<ber_len_t>(dn.size()), const_cast<char *>(dn.data())};
    berval secret{static_cast<ber_len_t>(password.size()), const_cast<char *>(password.data())};
    berval generated{0, nullptr};
    const int code = ldap_passwd_s(ld_, &user, nullptr, &secret, &generated, nullptr, nullptr);
    if (generated.bv_val != nullptr) ber_memfree(generated.bv_val);
    return code;
  }

  // Returns once the request is sent; the answers are fetched with Next under *message_id. The
  // names and controls may go at the end of the call because the request is encoded by then. No
  // size limit is asked for, as the search may run indefinitely.
  int StartSearch(const std::string &base, int scope, const std::string &filter,
                  const std::vector<std::string> &attributes,
                  const std::vector<LdapControl> &controls, int *message_id) override {
    PipeSignalHeld held;
    Names names(attributes);
    Controls sent(controls);
    return ldap_search_ext(ld_, base.c_str(), scope, filter.c_str(), names.list(), 0, sent.list(),
                           nullptr, nullptr, 0, message_id);
  }

  // Reports the kind of one message and discards its contents. *code is written for kDone and left
  // alone otherwise. A wait_ms of 1250 becomes {1, 250000}; 0 polls.
  Message Next(int message_id, int wait_ms, int *code) override {
    PipeSignalHeld held;
    timeval timeout{static_cast<time_t>(wait_ms / 1000),
                    static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
    LDAPMessage *message = nullptr;
    const int kind = ldap_result(ld_, message_id, LDAP_MSG_ONE, &timeout, &message);
    // Stays kNone when the wait ran out, and also for message kinds not listed below, such as a
    // referral.
    Message outcome = Message::kNone;
    if (kind < 0) {
      outcome = Message::kLost;
    } else if (kind == LDAP_RES_SEARCH_ENTRY) {
      outcome = Message::kEntry;
    } else if (kind == LDAP_RES_INTERMEDIATE) {
      outcome = Message::kIntermediate;
    } else if (kind == LDAP_RES_SEARCH_RESULT) {
      *code = LDAP_OTHER;
      (void)ldap_parse_result(ld_, message, code, nullptr, nullptr, nullptr, nullptr, 0);
      outcome = Message::kDone;
    }
    if (message != nullptr) ldap_msgfree(message);
    return outcome;
  }

  void Abandon(int message_id) override {
    PipeSignalHeld held;
    if (ld_ != nullptr) ldap_abandon_ext(ld_, message_id, nullptr, nullptr);
  }

  // Unbinding frees the handle, so ld_ is cleared at once: a second Close, or the destructor after
  // one, then does nothing. Message ids of the old handle mean nothing after this.
  void Close() override {
    if (ld_ == nullptr) return;
    PipeSignalHeld held;
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }

 private:
  // Copies DN and values out of the message, so the entry outlives it.
  LdapEntry EntryOf(LDAPMessage *message) {
    LdapEntry entry;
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
        // Built from pointer and length, so binary values survive zero bytes.
        kept.emplace_back(values[i]->bv_val, values[i]->bv_len);
      }
      ldap_value_free_len(values);
      ldap_memfree(name);
    }
    // The 0 frees the BerElement but not its buffer, which belongs to the message.
    if (ber != nullptr) ber_free(ber, 0);
    return entry;
  }

  LDAP *ld_ = nullptr;
  // Search's time bound, set by Open.
  int operation_seconds_ = 0;
};

}  // namespace

std::unique_ptr<LdapLink> LdapLink::Make() { return std::make_unique<LibldapLink>(); }

std::string LdapLink::ErrorText(int code) { return ldap_err2string(code); }

// Tries a plain TCP connection and sends nothing, so true says that something accepts connections
// there, not that it speaks LDAP. A URL without a host or a name that does not resolve counts as
// unreachable.
bool LdapLink::Reachable(const std::string &url) {
  std::string host;
  int port = 0;
  if (!ldap_url::HostAndPort(url, &host, &port) || host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool reached = false;
  // The hints name no address family, so a host may yield IPv6 and IPv4 addresses; they are tried
  // in order until one connects.
  for (addrinfo *at = found; at != nullptr && !reached; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd < 0) continue;
    reached = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reached;
}

}  // namespace orv
