// lock_admin.cc - reading holders from the commit entry, asking one
// elsewhere whether it lives, and removing exactly a dead one.
#include "directory/ldap/lock_admin.h"

#include "directory/ldap/ldap_api.h"
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "directory/ldap/commit_entry.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/lock_holder.h"
#include "directory/name_codec.h"
#include "orvdir.h"

namespace orv {

namespace {

using Write = LdapConnection::Write;
using Entry = LdapConnection::Entry;
namespace layout = ldap_layout;

// The pause between two reads of the commit entry while a claim waits for its answer.
constexpr std::chrono::milliseconds kPollPeriod{250};

using commit_entry::CsnSeconds;
using commit_entry::Equals;
using commit_entry::HolderIn;

// A DN as compared here: no spaces around the separators, ASCII lower case.
// Good enough to tell whether a bind DN lies below a container of ours.
std::string Folded(const std::string &dn) {
  std::string out;
  for (size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    // A space is dropped when the last kept character or the next one is a separator, so "CN=A,
    // DC=X" becomes "cn=a,dc=x", while the space inside "cn=big box" stays.
    if (c == ' ' && ((!out.empty() && (out.back() == ',' || out.back() == '=')) ||
                     (i + 1 < dn.size() && (dn[i + 1] == ',' || dn[i + 1] == '=')))) {
      continue;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// entryCSN is an operational attribute, which a server returns only when it is asked for by name.
const std::vector<std::string> &CommitAttributes() {
  static const std::vector<std::string> attributes{layout::kHolder, layout::kClaim,
                                                   layout::kEntryCsn};
  return attributes;
}

}  // namespace

std::string EqualityFilter(const char *attribute, const std::string &value) {
  return Equals(attribute, value);
}

// Two tests: a bind DN below the machines container is refused without asking the server; any
// other identity, or none configured, must be able to see the trash container.
int32_t LockAdmin::CheckAdministrator() {
  const char *bind_dn = std::getenv("ORVDIR_LDAP_BIND_DN");
  if (bind_dn != nullptr && *bind_dn != '\0') {
    // The leading comma makes the suffix start at an RDN boundary. With base "dc=x" the suffix is
    // ",cn=machines,dc=x", which "cn=m1,cn=machines,dc=x" ends with.
    const std::string machines = "," + Folded(std::string(layout::kMachinesRdn) + "," + base_);
    const std::string bound = Folded(bind_dn);
    // The length test comes first so that the subtraction below cannot wrap around.
    if (bound.size() > machines.size() &&
        bound.compare(bound.size() - machines.size(), machines.size(), machines) == 0) {
      return ORVDIR_ERR_ACCESS_DENIED;
    }
  }
  // The access rules keep the trash from everybody but the administrator.
  std::vector<Entry> found;
  // "1.1" asks for no attributes: whether the entry is visible is all that matters.
  const int code =
      session_.connection().Search(std::string(layout::kTrashRdn) + "," + base_, LDAP_SCOPE_BASE,
                                   "(objectClass=*)", {"1.1"}, &found);
  // A server may hide an entry by denying it, by calling it absent or by returning nothing, so the
  // three count alike.
  if (code == LDAP_NO_SUCH_OBJECT || code == LDAP_INSUFFICIENT_ACCESS ||
      (code == LDAP_SUCCESS && found.empty())) {
    return ORVDIR_ERR_ACCESS_DENIED;
  }
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

// *entry is written only when ORVDIR_OK is returned. If the commit entry is absent, a second
// search for the object itself tells an object without commits from one that does not exist.
int32_t LockAdmin::ReadCommit(const std::string &object_dn, Entry *entry) {
  std::vector<Entry> entries;
  int code = session_.connection().Search(layout::CommitDn(object_dn), LDAP_SCOPE_BASE,
                                          "(objectClass=*)", CommitAttributes(), &entries);
  if (code == LDAP_SUCCESS && !entries.empty()) {
    *entry = std::move(entries.front());
    return ORVDIR_OK;
  }
  if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT) return LdapSession::CodeFor(code);
  entries.clear();
  code = session_.connection().Search(object_dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"},
                                      &entries);
  if (code == LDAP_NO_SUCH_OBJECT || (code == LDAP_SUCCESS && entries.empty())) {
    return ORVDIR_ERR_NO_SUCH_OBJECT;
  }
  return code == LDAP_SUCCESS ? ORVDIR_ERR_NO_SUCH_VALUE : LdapSession::CodeFor(code);
}

int32_t LockAdmin::List(const std::string &object_dn,
                        std::vector<DirectoryStore::LockEntry> *locks) {
  locks->clear();
  Entry entry;
  const int32_t read = ReadCommit(object_dn, &entry);
  if (read == ORVDIR_ERR_NO_SUCH_VALUE) return ORVDIR_OK;  // never opened: nothing held
  if (read != ORVDIR_OK) return read;
  auto holders = entry.values.find(layout::kHolder);
  if (holders == entry.values.end()) return ORVDIR_OK;
  const std::string &claim = entry.First(layout::kClaim);
  for (const std::string &value : holders->second) {
    DirectoryStore::LockEntry lock;
    const std::string name = commit_entry::HolderName(value);
    // A name that does not decode is listed as stored rather than left out.
    lock.attribute = NameCodec::Decode(name).value_or(name);
    lock.holder = value;
    // Stays unknown for a holder on another machine or a value that does not parse: listing asks
    // nobody, so it writes nothing.
    lock.state = ORVDIR_HOLDER_UNKNOWN;
    if (const auto process = LockHolder::Parse(commit_entry::HolderProcess(value))) {
      lock.machine = process->machine;
      lock.pid = process->pid;
      lock.start = process->start;
      lock.this_machine = process->OnThisMachine();
      if (lock.this_machine) {
        lock.state = process->ProcessAlive() ? ORVDIR_HOLDER_ALIVE : ORVDIR_HOLDER_DEAD;
      }
    }
    // The commit entry's claim names one lock, and is shown with that lock alone.
    if (commit_entry::HolderName(claim) == name) lock.claim = claim;
    locks->push_back(std::move(lock));
  }
  std::sort(locks->begin(), locks->end(),
            [](const DirectoryStore::LockEntry &a, const DirectoryStore::LockEntry &b) {
              return a.attribute < b.attribute;
            });
  return ORVDIR_OK;
}

// Reads the holder, judges it, and removes it on the condition that it is still the same one. No
// holder is a success with *removed false.
int32_t LockAdmin::BreakDead(const std::string &object_dn, const std::string &encoded,
                             bool *removed) {
  *removed = false;
  const std::string commit_dn = layout::CommitDn(object_dn);
  // A holder that changes while it is judged is judged again: it let go, or
  // another took the lock, which is then that one's to keep or lose.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Entry entry;
    const int32_t read = ReadCommit(object_dn, &entry);
    if (read == ORVDIR_ERR_NO_SUCH_VALUE) return ORVDIR_OK;
    if (read != ORVDIR_OK) return read;
    // The whole stored value, nonce included, so the delete cannot hit a later holder of the same
    // name.
    const std::string holder = HolderIn(entry, encoded);
    if (holder.empty()) return ORVDIR_OK;
    const auto process = LockHolder::Parse(commit_entry::HolderProcess(holder));
    if (process && process->OnThisMachine()) {
      if (process->ProcessAlive()) return ORVDIR_ERR_LOCKED;
      // The assertion lets the server apply the delete only while this exact holder is still
      // there, closing the gap since the read.
      const int code = session_.Apply(Write{Write::kModify,
                                            commit_dn,
                                            {{LDAP_MOD_DELETE, layout::kHolder, {holder}}},
                                            Equals(layout::kHolder, holder)});
      // Both codes mean the holder went away in between; the next attempt reads who holds the lock
      // now.
      if (code == LDAP_ASSERTION_FAILED || code == LDAP_NO_SUCH_ATTRIBUTE) continue;
      if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
      *removed = true;
      return ORVDIR_OK;
    }
    // Elsewhere, or a value no process of ours could have written: only
    // its silence tells that it is dead.
    Answer answer = Answer::kChanged;
    // Answer::kChanged matches neither test below and leads to the next attempt.
    const int32_t asked = Ask(commit_dn, object_dn, encoded, holder, &answer);
    if (asked != ORVDIR_OK) return asked;
    if (answer == Answer::kAlive) return ORVDIR_ERR_LOCKED;
    if (answer == Answer::kRemoved) {
      *removed = true;
      return ORVDIR_OK;
    }
  }
  // The holder changed in all three attempts, so the lock is in active use.
  return ORVDIR_ERR_LOCKED;
}

// Writes a claim, watches whether it is answered, and removes the holder once both clocks agree it
// was silent. *answer counts only with ORVDIR_OK.
int32_t LockAdmin::Ask(const std::string &commit_dn, const std::string &object_dn,
                       const std::string &encoded, const std::string &holder, Answer *answer) {
  // ThisProcess makes a new nonce per call, so this claim differs from those of other callers and
  // of earlier calls here.
  const std::string mine = encoded + " " + LockHolder::ThisProcess().ToString();
  uint64_t round = 1;
  std::string claim = mine + " " + std::to_string(round);
  // The replace also displaces another contender's claim, which that contender then takes as a
  // sign of life.
  int code = session_.Apply(Write{Write::kModify,
                                  commit_dn,
                                  {{LDAP_MOD_REPLACE, layout::kClaim, {claim}}},
                                  Equals(layout::kHolder, holder)});
  if (code == LDAP_ASSERTION_FAILED) {
    *answer = Answer::kChanged;
    return ORVDIR_OK;
  }
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  const auto started = std::chrono::steady_clock::now();
  // Negative until a read yields a usable entryCSN; then it is the server time the silence is
  // measured from.
  double first_seen = -1;
  while (true) {
    Entry entry;
    const int32_t read = ReadCommit(object_dn, &entry);
    if (read == ORVDIR_ERR_NO_SUCH_VALUE || read == ORVDIR_ERR_NO_SUCH_OBJECT) {
      *answer = Answer::kChanged;
      return ORVDIR_OK;
    }
    if (read != ORVDIR_OK) return read;
    double csn_time = 0;
    const bool timed = CsnSeconds(entry.First(layout::kEntryCsn), &csn_time);
    if (first_seen < 0 && timed) first_seen = csn_time;
    // Checked before the claim: a holder that let go may have taken the claim with it, and that
    // must count as changed, not alive.
    if (HolderIn(entry, encoded) != holder) {
      *answer = Answer::kChanged;
      return ORVDIR_OK;
    }
    // The holder removed our claim, or a contender put its own in place
    // of it (and asks the same question): either way nothing is taken.
    if (entry.First(layout::kClaim) != claim) {
      *answer = Answer::kAlive;
      return ORVDIR_OK;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // Bounds the loop when the server's stamps never show enough silence.
    if (waited > LdapSession::kClaimGiveUp) return ORVDIR_ERR_LOCKED;
    if (waited < LdapSession::kTakeoverAfter) {
      std::this_thread::sleep_for(kPollPeriod);
      continue;
    }
    // Our clock says the holder had its time; the server's must say so
    // too, so that a clock of ours that runs fast removes nobody.
    const std::string next = mine + " " + std::to_string(++round);
    code = session_.Apply(
        Write{Write::kModify,
              commit_dn,
              {{LDAP_MOD_REPLACE, layout::kClaim, {next}}},
              "(&" + Equals(layout::kHolder, holder) + Equals(layout::kClaim, claim) + ")"});
    if (code == LDAP_ASSERTION_FAILED) continue;  // the read above tells what changed
    if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
    // Updated only after the write succeeded, or the next read would take our own claim for a
    // foreign one.
    claim = next;
    Entry stamped;
    double stamp = 0;
    // Without readable stamps nobody is removed. Otherwise the server's times are compared: were
    // the count 10, first_seen 1000 and stamp 1004 would mean another round, and 1010 would be
    // enough.
    if (ReadCommit(object_dn, &stamped) != ORVDIR_OK || !timed ||
        !CsnSeconds(stamped.First(layout::kEntryCsn), &stamp) ||
        stamp - first_seen < static_cast<double>(LdapSession::kTakeoverAfter.count())) {
      std::this_thread::sleep_for(kPollPeriod);
      continue;
    }
    // Holder and claim go together or not at all; an answer arriving after the last read fails the
    // assertion, and the loop then reads what changed.
    code = session_.Apply(Write{
        Write::kModify,
        commit_dn,
        {{LDAP_MOD_DELETE, layout::kHolder, {holder}}, {LDAP_MOD_REPLACE, layout::kClaim, {}}},
        "(&" + Equals(layout::kHolder, holder) + Equals(layout::kClaim, claim) + ")"});
    if (code == LDAP_ASSERTION_FAILED) continue;
    if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
    *answer = Answer::kRemoved;
    return ORVDIR_OK;
  }
}

}  // namespace orv
