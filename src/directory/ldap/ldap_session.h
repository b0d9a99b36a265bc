// ldap_session.h - what one LDAP store shares with the streams it opened.
#ifndef ORV_DIRECTORY_LDAP_LDAP_SESSION_H
#define ORV_DIRECTORY_LDAP_LDAP_SESSION_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/peer_providers.h"

namespace orv {

class LdapStream;

// The connection, the stream locks this store holds, and the streams with
// writes not yet committed. Streams keep the session alive, so a stream
// open when its context is freed still works and still commits.
//
// Locks. A stream value's lock is its entry's orvLockHolder, set by compare
// and swap (the assertion control): exclusive, refused at once. A holder on
// this machine is dead when its process is gone; a holder elsewhere moves
// orvHeartbeat on every kHeartbeatPeriod, and is judged dead once this
// process has seen the same heartbeat for kStaleAfter on its own clock
// (so a holder from elsewhere is taken over at the earliest on an attempt
// that kStaleAfter follows a first refusal). Every commit asserts each lock
// this session holds on the object it writes, so a holder that lost its
// lock fails its writes instead of overwriting the new holder's.
//
// Commits. Streams buffer their writes; Commit sends the writes of every
// stream given as one LDAP transaction. When it fails, those streams fail
// every call until they are closed: what they buffered is gone, and what
// the server has is what it had before.
//
// Replicated trees (several URLs). A commit or a lock taken is reported
// done only once the other providers that answer have it (PeerProviders).
// A commit whose provider went away before the others had it is made
// again on the provider the connection fails over to (its writes set whole
// values, so a part that did arrive is simply written again). One that
// cannot be made there may still sit on the lost provider and reach the
// others when it comes back; the entries it wrote are rewritten as they
// are on the provider in use before anything else is written, so that
// syncrepl (newest entry wins) discards that copy and the failed export
// changes nothing.
class LdapSession {
 public:
  static constexpr std::chrono::seconds kHeartbeatPeriod{2};
  static constexpr std::chrono::seconds kStaleAfter{10};

  explicit LdapSession(std::unique_ptr<LdapConnection> connection);
  ~LdapSession();
  LdapSession(const LdapSession &) = delete;
  LdapSession &operator=(const LdapSession &) = delete;

  LdapConnection &connection() { return *connection_; }
  // Guards the state of every stream of the session; taken before the
  // connection's own mutex, never after.
  std::mutex &streams_mutex() { return streams_mutex_; }

  // 0 with *token set, ORVDIR_ERR_LOCKED, ORVDIR_ERR_NO_SUCH_VALUE, or the
  // code of a server that failed.
  int32_t TakeLock(const std::string &value_dn, std::string *token);
  void ReleaseLock(const std::string &value_dn, const std::string &token);
  // 1 when a live holder has the lock, 0 when none does.
  int32_t IsLocked(const std::string &value_dn);
  bool HoldsLockOn(const std::string &object_dn);

  // Callers hold streams_mutex().
  void MarkDirty(LdapStream *stream) { dirty_.insert(stream); }
  // A stream could not read from the server: the export it belongs to has
  // failed, and its writes must not be committed (on a replicated tree the
  // next operation may well reach another provider).
  void NoteReadFailure() { read_failed_ = true; }
  void Forget(LdapStream *stream) { dirty_.erase(stream); }
  // Commits every stream with writes (all), or the one given.
  int32_t CommitLocked(LdapStream *only);

  // A directory code for an LDAP result of a failed call.
  static int32_t CodeFor(int ldap_code);

 private:
  struct Observation {
    std::string holder;
    std::string heartbeat;
    std::chrono::steady_clock::time_point since;
  };

  // A commit whose provider went away, made again on the one the
  // connection is on now: an LDAP code.
  int CommitElsewhere(const std::vector<LdapConnection::Write> &writes);
  // Rewrites the entries of commits left in doubt, where they exist.
  void SettleInDoubt();
  void NoteInDoubt(const std::vector<LdapConnection::Write> &writes);

  bool HolderAlive(const std::string &value_dn, const std::string &holder,
                   const std::string &heartbeat);
  // Whether another holder now has a lock we took on the object.
  bool LostLockOn(const std::string &object_dn);
  void AppendLockAssertions(const std::string &object_dn,
                            std::vector<LdapConnection::Write> *writes);
  LdapConnection::Write HeartbeatWrite(const std::string &dn, const std::string &token);
  void BeatHearts();

  std::unique_ptr<LdapConnection> connection_;
  PeerProviders peers_;
  std::mutex in_doubt_mutex_;
  std::set<std::string> in_doubt_;  // DNs written by commits of unknown outcome
  std::mutex streams_mutex_;
  std::set<LdapStream *> dirty_;
  bool read_failed_ = false;

  std::mutex locks_mutex_;
  std::map<std::string, std::string> held_;  // value DN -> our holder token
  std::map<std::string, Observation> observed_;
  uint64_t heartbeat_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread heart_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_SESSION_H
