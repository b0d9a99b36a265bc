// ldap_link.h - one session with one LDAP server, through the platform's client library.
#ifndef ORV_DIRECTORY_LDAP_LDAP_LINK_H
#define ORV_DIRECTORY_LDAP_LDAP_LINK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// One entry of a search's answer: its DN and every value of the attributes
// asked for, byte for byte.
struct LdapEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> values;
  // The first value of an attribute, or "".
  const std::string &First(const std::string &attribute) const;
};

// One change of a modify, or one attribute of an add.
struct LdapChange {
  int operation;  // LDAP_MOD_ADD, LDAP_MOD_REPLACE, LDAP_MOD_DELETE
  std::string attribute;
  std::vector<std::string> values;
};

// A request control, its value already BER-encoded (ldap_ber.h).
struct LdapControl {
  std::string oid;
  std::string value;
  bool critical = true;
};

// The few calls the store makes of an LDAP client library, over one session
// with one server: libldap on Linux (libldap_link.cc), wldap32 on Windows
// (wldap32_link.cc), one of them in a build. LdapConnection holds the rules
// over them (which server, which credentials, what a failure means); a link
// only carries requests and answers.
//
// Every call returns an LDAP result code of the library's own header
// (ldap_api.h): the server's codes are the protocol's, the client-side ones
// (LDAP_SERVER_DOWN, LDAP_TIMEOUT, LDAP_CONNECT_ERROR, ...) the library's, so
// code that names them works on both. Strings are UTF-8 and values are
// bytes. Every call that waits for a server waits at most the operation
// bound given to Open; one that runs it out gives LDAP_TIMEOUT and leaves
// the session fit only for Close. A link is used by one thread at a time.
class LdapLink {
 public:
  struct Bounds {
    int connect_seconds;    // to reach the server (TCP, and TLS on ldaps://)
    int operation_seconds;  // for each operation's answer
  };
  // What one message of an outstanding search was.
  enum class Message {
    kNone,          // none came within the wait
    kEntry,         // an entry (or, in LDAP Sync, a change of one)
    kIntermediate,  // an intermediate response (LDAP Sync's sync info)
    kDone,          // the search's final result; its code in *code
    kLost,          // the session is gone or the search unknown
  };

  // A link of this build's client library, connected to nothing.
  static std::unique_ptr<LdapLink> Make();
  // The library's text for a result code, e.g. "Invalid credentials".
  static std::string ErrorText(int code);
  // Whether a TCP connection to the host and port of `url`
  // (scheme://host[:port]) can be made now: tells a server that refused a
  // TLS handshake from one that is not there.
  static bool Reachable(const std::string &url);

  virtual ~LdapLink() = default;

  // Makes a session for url (scheme://host[:port], no base DN), protocol
  // version 3, no referrals chased. Whether the server is contacted here or
  // at the first operation is the library's affair; either way within
  // bounds.connect_seconds.
  virtual int Open(const std::string &url, const Bounds &bounds) = 0;
  // TLS before anything else is sent: on ldaps:// the certificate is
  // checked at the handshake (with the bind), on ldap:// StartTLS is run
  // here. The server's certificate must chain to ca_file (PEM), or to the
  // system's trusted roots when ca_file is "", and name the URL's host.
  virtual int SecureTransport(const std::string &ca_file, bool start_tls) = 0;
  virtual int BindSimple(const std::string &dn, const std::string &password) = 0;
  // SASL EXTERNAL with an empty authorization identity (on ldapi://);
  // LDAP_AUTH_METHOD_NOT_SUPPORTED where the library has no such bind.
  virtual int BindExternal() = 0;
  // What the server (or the library) said beside the last result, or "".
  virtual std::string Diagnostic() = 0;

  // size_limit 0 is none; a search cut short by it gives its entries and
  // LDAP_SIZELIMIT_EXCEEDED.
  virtual int Search(const std::string &base, int scope, const std::string &filter,
                     const std::vector<std::string> &attributes, int size_limit,
                     std::vector<LdapEntry> *entries) = 0;
  virtual int Add(const std::string &dn, const std::vector<LdapChange> &attributes,
                  const std::vector<LdapControl> &controls) = 0;
  virtual int Modify(const std::string &dn, const std::vector<LdapChange> &changes,
                     const std::vector<LdapControl> &controls) = 0;
  virtual int Delete(const std::string &dn, const std::vector<LdapControl> &controls) = 0;
  // Deletes the old RDN's value.
  virtual int Rename(const std::string &dn, const std::string &new_rdn,
                     const std::string &new_parent) = 0;
  // The Password Modify extended operation for dn, with a new password.
  virtual int SetPassword(const std::string &dn, const std::string &password) = 0;

  // Sends a search and returns at once with its message id; the answers
  // are taken with Next, which waits at most wait_ms.
  virtual int StartSearch(const std::string &base, int scope, const std::string &filter,
                          const std::vector<std::string> &attributes,
                          const std::vector<LdapControl> &controls, int *message_id) = 0;
  virtual Message Next(int message_id, int wait_ms, int *code) = 0;
  virtual void Abandon(int message_id) = 0;

  // Ends the session (an unbind, when there is one to end).
  virtual void Close() = 0;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_LINK_H
