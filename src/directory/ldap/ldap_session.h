// ldap_session.h - what one LDAP store shares with the streams it opened:
// the connection, the registries it has open, their locks and commits.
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
#include "directory/ldap/registry_object.h"

namespace orv {

// Commits. An export's writes become visible through one modify of the
// registry's commit entry, asserted on the holder and the generation this
// session last committed: a holder whose lock was taken, or whose view is
// stale, is refused and changes nothing. Segment entries a commit needs are
// added first under ids no entry has; they are not seen until the commit
// names them, and a writer deletes only entries it added itself. Segments a commit drops are deleted after the next
// one, so that a reader of the generation before still finds them; what a
// crash leaves is deleted by the next holder.
//
// Locks. orvHolder on the commit entry, set by the first commit after an
// open found the registry free (lock and open mark in one write) and
// removed by the last (the close). Nothing is written while a holder is
// idle: a contender that finds a holder on another machine writes a claim
// (orvClaim); the holder reads its commit entry every kAnswerPeriod and
// answers a claim by removing it. A claim unanswered for kTakeoverAfter,
// by the contender's clock and by the server's (entryCSN of the claim
// written again), is a dead holder's, and the contender takes the lock by
// swapping exactly that holder and claim. A holder on this machine is dead
// once its process is gone.
//
// Replicated trees. Every write goes to the primary, the first provider of
// the tree's URLs in sorted order whatever order a client lists them in,
// so the server's whole-entry merges never meet two writers of one entry.
// A commit is acknowledged only once every other provider holds it (their
// copies of the commit entry show its generation); one that they do not
// get in time is taken back by a commit of the state before it, and the
// export fails. A provider that cannot be reached stops writes; reads go
// on.
class LdapSession {
 public:
  static constexpr std::chrono::seconds kAnswerPeriod{2};
  static constexpr std::chrono::seconds kTakeoverAfter{12};
  // A contender gives up on a claim that neither is answered nor ages.
  static constexpr std::chrono::seconds kClaimGiveUp{30};
  // How long a commit entry read by this session stands for the server's
  // when an open follows it.
  static constexpr std::chrono::milliseconds kFreshFor{1000};
  // How often a holder looks for the leftovers of a crash below a commit
  // entry it did not take from a dead holder: every this many generations.
  static constexpr uint64_t kLeftoverScanEvery = 64;

  explicit LdapSession(std::unique_ptr<LdapConnection> connection);
  ~LdapSession();
  LdapSession(const LdapSession &) = delete;
  LdapSession &operator=(const LdapSession &) = delete;

  LdapConnection &connection() { return *connection_; }
  PeerProviders &peers() { return peers_; }
  // Guards every RegistryObject of the session; taken before the
  // connection's own mutex, never after.
  std::mutex &streams_mutex() { return streams_mutex_; }

  // A write of the store (not a commit): on a replicated tree it goes to
  // the primary or nowhere. An LDAP code.
  int Apply(const LdapConnection::Write &write);
  int Rename(const std::string &dn, const std::string &new_rdn, const std::string &new_parent);

  // The commit entry of the object: 0, ORVDIR_ERR_NO_SUCH_VALUE when it has
  // none, or a failure code.
  int32_t ReadCommitEntry(const std::string &object_dn, LdapConnection::Entry *entry);
  // The session's object for that DN while one of its streams is open.
  std::shared_ptr<RegistryObject> LiveObject(const std::string &object_dn);
  // The live object, or one loaded from `entry` (the commit entry just read).
  // ORVDIR_ERR_IO when its state is damaged (*problem says how).
  int32_t Object(const std::string &object_dn, const LdapConnection::Entry &entry,
                 std::shared_ptr<RegistryObject> *object, std::string *problem);

  // Takes the lock of the object's stream `name`: 0, ORVDIR_ERR_LOCKED, or
  // the code of a server that failed. With `on_commit` a free lock is taken
  // by the next commit, which fails with ORVDIR_ERR_LOCKED should another
  // holder have come first. Callers hold streams_mutex().
  int32_t TakeLock(RegistryObject &object, const std::string &name, bool on_commit);
  // Gives up a lock not given up by a commit. Callers hold streams_mutex().
  void ReleaseLock(RegistryObject &object, const std::string &name);
  // 1 when a live holder has the lock of the object's stream, 0 when none
  // does, ORVDIR_ERR_NO_SUCH_VALUE when the object has no such value.
  int32_t IsLocked(const std::string &object_dn, const std::string &name);

  // Commits the writes of every live object; callers hold streams_mutex().
  int32_t CommitAll();
  // Commits the object's writes; with `release` (a stream's name), gives up
  // that stream's lock in the same write. Callers hold streams_mutex().
  int32_t Commit(RegistryObject &object, const std::string &release);

  // A directory code for an LDAP result of a failed call.
  static int32_t CodeFor(int ldap_code);

 private:
  // Whether writes may go out now: on a replicated tree, only while the
  // connection is on the primary.
  bool OnPrimary();
  // Takes a free or dead holder's lock now, in a write of its own.
  int32_t TakeNow(RegistryObject &object, const std::string &name, const std::string &mine,
                  const std::string &dead);
  // The claim protocol against a holder on another machine: 0 with the
  // lock taken, ORVDIR_ERR_LOCKED, or a failure code.
  int32_t Contend(RegistryObject &object, const std::string &name, const std::string &mine,
                  const std::string &holder);
  // Takes a commit back after it could not be acknowledged.
  // False when its outcome is unknown.
  bool TakeBack(RegistryObject &object, uint64_t generation, const std::string &assertion);
  // The assertion of a commit: the generation, and every lock the object's
  // streams hold or are about to take as the server should name it.
  std::string Fence(const RegistryObject &object, uint64_t generation, bool after,
                    const std::string &release) const;
  void DeleteChunks(const std::string &commit_dn, const std::vector<uint64_t> &ids);
  // After the first commit of a holder: entries below the commit entry that
  // its state does not name, of its generation or an earlier one, are a
  // crash's leftovers (a later one's is a writer's about to commit).
  void DeleteLeftovers(RegistryObject &object);
  // A commit whose answer was lost (the primary went away, or a call timed
  // out while the request may still wait in the server). It is settled by a
  // fence: a modify with the commit's own assertion that moves the
  // generation past it with the state before, so that the commit can never
  // take afterwards; or by finding that it took. One that cannot be settled
  // now is settled before the object's next lock, and taken back if it took.
  struct InDoubt {
    uint64_t generation;  // the one the commit asserted
    std::string assertion;
    std::string state;
    std::string state_before;
  };
  enum class Outcome {
    kTook,        // it took and is the last commit
    kNeverTakes,  // it did not take, and the fence or another commit sees that it never will
    kOvertaken,   // later commits stand on the object: it never takes now, and may have taken
    kUnknown,     // the server could not be asked
  };
  Outcome Settle(const std::string &object_dn, const InDoubt &doubt, bool take_back);
  void NoteInDoubt(RegistryObject &object, const InDoubt &doubt);
  int32_t SettleInDoubt(const std::string &object_dn);
  std::string DoubtKey(const std::string &object_dn) const;
  bool HasDoubt(const std::string &object_dn) const;
  void NoteHeld(const std::string &commit_dn, const std::string &holder);
  void NoteReleased(const std::string &commit_dn, const std::string &holder);
  // The holder's side of the claim protocol, on a thread of its own.
  void AnswerClaims();

  std::unique_ptr<LdapConnection> connection_;
  PeerProviders peers_;
  std::mutex streams_mutex_;
  std::map<std::string, std::weak_ptr<RegistryObject>> objects_;

  std::mutex locks_mutex_;
  std::set<std::pair<std::string, std::string>> held_;  // commit DN, our holder value
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread answerer_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_SESSION_H
