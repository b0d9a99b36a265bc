// ldap_connection.h - the one connection of a store to its LDAP server.
#ifndef ORV_DIRECTORY_LDAP_LDAP_CONNECTION_H
#define ORV_DIRECTORY_LDAP_LDAP_CONNECTION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/ldap/ldap_link.h"
#include "directory/ldap/password_file.h"

namespace orv {

// A connection to the first reachable server of a tree string, bound with
// the caller's credentials (ORVDIR_LDAP_BIND_DN and the password in the file
// ORVDIR_LDAP_PASSWORD_FILE; SASL EXTERNAL on ldapi:// without a bind DN).
// The servers are tried in the sorted order of their URLs, the same for
// every client whatever order its tree string gives, so that server 0 is
// every client's primary. A connection that broke is opened again by the
// next operation, trying the servers in that order. Operations are not
// retried, since a write that broke may or may not have been applied; the
// caller decides. Every operation is bounded (operation_timeout():
// kOperationTimeoutSeconds, or $ORVDIR_LDAP_TIMEOUT), and so is connecting
// (kNetworkTimeoutSeconds, or that bound if it is shorter). A server that
// let an operation run out its bound is not asked again by this process
// for as long again: the calls meanwhile fail at once with LDAP_TIMEOUT.
//
// Operations return an LDAP result code (0 success, LDAP_SERVER_DOWN and
// friends when the server is gone). A failure the store may not read as an
// answer (a server that is gone or stalled, credentials that cannot be
// used, a refusal) also leaves its reason in LastError, never a password.
// SIGPIPE from a server that closed its end is held back in the calling
// thread while libldap writes, so it never ends the process. Thread-safe:
// each operation holds the connection's mutex.
class LdapConnection {
 public:
  using Entry = LdapEntry;
  using Change = LdapChange;
  // One write: an add (changes are the attributes), a modify, or a delete;
  // `assertion` is an RFC 4528 filter the entry must match, or "".
  struct Write {
    enum Kind { kAdd, kModify, kDelete } kind;
    std::string dn;
    std::vector<Change> changes;
    std::string assertion;
  };

  // Parses the tree string (URLs separated by single spaces, one base DN),
  // connects, binds and checks that the base entry exists. A directory
  // code: ORVDIR_ERR_BAD_TREE, ORVDIR_ERR_NO_CREDENTIALS,
  // ORVDIR_ERR_UNREACHABLE, ORVDIR_ERR_BIND_REFUSED, ORVDIR_ERR_NO_SUCH_BASE,
  // ORVDIR_ERR_TLS_REFUSED, ORVDIR_ERR_BAD_ARGUMENT ($ORVDIR_LDAP_TIMEOUT).
  static int32_t Open(const std::string &tree, std::unique_ptr<LdapConnection> *out);
  // The URLs of a tree string in the order of the servers: sorted.
  static std::vector<std::string> TreeUrls(const std::string &tree);
  // The defaults of the bounds; operation_timeout() is the one in force.
  static constexpr int kNetworkTimeoutSeconds = 3;
  static constexpr int kOperationTimeoutSeconds = 5;
  static constexpr int kMaxTimeoutSeconds = 300;
  // No password is longer: a longer one is refused before anything is sent.
  static constexpr size_t kMaxPasswordBytes = kMaxPasswordFileBytes;
  // The bound of one operation that $ORVDIR_LDAP_TIMEOUT gives: a whole
  // number of seconds from 1 to kMaxTimeoutSeconds, kOperationTimeoutSeconds
  // when it is unset or empty; any other value is ORVDIR_ERR_BAD_ARGUMENT.
  static int32_t TimeoutFromEnvironment(int *seconds);

  ~LdapConnection();
  LdapConnection(const LdapConnection &) = delete;
  LdapConnection &operator=(const LdapConnection &) = delete;

  const std::string &base() const { return base_; }
  // The first server in the sorted order: every client's primary.
  const std::string &primary() const { return urls_.front(); }
  const std::string &tree() const { return tree_; }
  // The bound of one operation on this connection, in seconds.
  int operation_timeout() const { return operation_timeout_; }
  // Which server of the tree string the connection is on: its place in the
  // list, or -1 while there is no connection.
  int server() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_ == nullptr ? -1 : server_;
  }
  // The server the connection is on, connecting first when there is no
  // connection; -1 when none answers.
  int Connected();
  // Drops the connection, so that the next operation tries the servers
  // from the first again.
  void Reconnect();
  // On a replicated tree every write goes to the first server of the list
  // or nowhere: a connection that fell over to another one refuses writes
  // (LDAP_UNAVAILABLE, nothing sent) and goes on serving reads.
  void WriteToFirstOnly(bool only) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_first_only_ = only;
  }

  // size_limit 0 is none; a search cut short by it still gives its entries
  // and LDAP_SIZELIMIT_EXCEEDED.
  int Search(const std::string &base, int scope, const std::string &filter,
             const std::vector<std::string> &attributes, std::vector<Entry> *entries,
             int size_limit = 0);
  int Apply(const Write &write);
  int Rename(const std::string &dn, const std::string &new_rdn, const std::string &new_parent);
  // Sets an entry's password with the Password Modify operation, so that
  // the server stores it hashed.
  int SetPassword(const std::string &dn, const std::string &password);

  // Runs work on the connection's link under its mutex, connecting first
  // (an LDAP code when that fails): for an operation that outlives one call,
  // such as a watch's persistent search, whose caller counts it with
  // CountSearch. `session` numbers the connections this object has made,
  // so that a caller can tell that the one its search went out on is gone.
  int WithLink(const std::function<int(LdapLink &link, uint64_t session)> &work);
  static void CountSearch();

  // Whether a result code says the server could not be reached or went away.
  static bool IsConnectionLoss(int code);

  // What every connection of this process has sent, by kind: for the
  // benchmarks' table of operations per export.
  struct Counts {
    uint64_t binds = 0;
    uint64_t searches = 0;
    uint64_t adds = 0;
    uint64_t modifies = 0;
    uint64_t deletes = 0;
    uint64_t renames = 0;
    uint64_t writes() const { return adds + modifies + deletes + renames; }
  };
  static Counts ProcessCounts();

 private:
  LdapConnection(std::vector<std::string> urls, std::string base);
  int SearchLocked(const std::string &base, int scope, const std::string &filter,
                   const std::vector<std::string> &attributes, std::vector<Entry> *entries,
                   int size_limit = 0);
  // Opens and binds a connection when there is none; an LDAP code, with
  // bind_refused_ set when a server answered but refused the credentials.
  int Connect();
  void Drop();
  // Whether a write may go out on the connection now; callers hold mutex_.
  bool MayWrite();
  int Checked(int code);
  // Leaves the reason of a failed operation in LastError, unless the code
  // is one the store reads as an answer; the server's words are left out
  // should they repeat `secret`.
  void NoteFailure(int code, const char *operation, const std::string &dn,
                   const std::string &secret = "");
  // TLS for ldaps://, and StartTLS on ldap:// when ORVDIR_LDAP_CA_FILE names
  // the CA: the certificate must chain to it and name the URL's host.
  // Sets tls_refused_ when the server answers but the handshake fails.
  int SecureTransport(LdapLink &link, const std::string &url);

  std::mutex mutex_;
  const std::vector<std::string> urls_;
  const std::string base_;
  std::unique_ptr<LdapLink> link_;  // null while there is no connection
  uint64_t session_ = 0;
  int server_ = -1;
  std::string tree_;
  bool writes_first_only_ = false;
  int operation_timeout_ = kOperationTimeoutSeconds;
  // When Connect last failed without asking a server, every one of them
  // having stalled a moment ago; the next such answer waits out the pause.
  static constexpr std::chrono::milliseconds kStalledRetryPause{100};
  std::chrono::steady_clock::time_point skipped_at_{};
  // Who the server knows the connection as: the bind DN, or this process's user.
  std::string identity_;
  bool bind_refused_ = false;
  bool no_credentials_ = false;
  bool tls_refused_ = false;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_CONNECTION_H
