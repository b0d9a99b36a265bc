// lock_admin.h - a registry's locks as the tree's administrator sees them,
// and taking away the lock of a holder that is dead.
#ifndef ORV_DIRECTORY_LDAP_LOCK_ADMIN_H
#define ORV_DIRECTORY_LDAP_LOCK_ADMIN_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "directory/directory_store.h"
#include "directory/ldap/ldap_session.h"

namespace orv {

// "(attribute=value)" with the value escaped for a search filter.
std::string EqualityFilter(const char *attribute, const std::string &value);

// Reads and changes the lock of a registry the way its holders and
// contenders do (ldap_session.h), from outside any of them: nothing here
// holds a lock or opens a stream.
//
// Whether a holder lives: one on this machine by its process (LockHolder),
// one elsewhere only by asking it. Asking is a contender's claim (orvClaim
// "NAME MACHINE BOOT PID START NONCE ROUND") asserted on that holder; a
// live holder answers within kAnswerPeriod by deleting it. One that leaves
// it for kTakeoverAfter, by this process's clock and by the server's
// (entryCSN of the claim written again), is dead, and exactly that holder
// and that claim go in one modify asserted on both.
class LockAdmin {
 public:
  LockAdmin(LdapSession &session, std::string base) : session_(session), base_(std::move(base)) {}

  // 0 when the bound identity is the tree's administrator; otherwise
  // ORVDIR_ERR_ACCESS_DENIED. A machine identity of this tree (the bind DN
  // below cn=machines) is none, nor is an identity that cannot see the
  // tree's own containers, which are the administrator's alone.
  int32_t CheckAdministrator();

  // Every held stream value of the object (object_dn), in byte order of
  // the attribute names. ORVDIR_ERR_NO_SUCH_OBJECT when it is not there.
  int32_t List(const std::string &object_dn, std::vector<DirectoryStore::LockEntry> *locks);

  // Removes the lock of the object's stream value `encoded` (the stream's
  // encoded name) when its holder is dead: *removed says whether there was
  // one to remove. ORVDIR_ERR_LOCKED, changing nothing, when the holder
  // lives (or could not be told dead before kClaimGiveUp). Asking a holder
  // elsewhere takes kTakeoverAfter and a little more.
  int32_t BreakDead(const std::string &object_dn, const std::string &encoded, bool *removed);

 private:
  enum class Answer { kAlive, kRemoved, kChanged };
  // The claim protocol against `holder` (the whole stored value).
  int32_t Ask(const std::string &commit_dn, const std::string &object_dn,
              const std::string &encoded, const std::string &holder, Answer *answer);
  // The commit entry, or ORVDIR_ERR_NO_SUCH_VALUE when the object has none
  // (ORVDIR_ERR_NO_SUCH_OBJECT when there is no object either).
  int32_t ReadCommit(const std::string &object_dn, LdapConnection::Entry *entry);

  LdapSession &session_;
  const std::string base_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LOCK_ADMIN_H
