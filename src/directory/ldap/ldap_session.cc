// ldap_session.cc - the fenced commit, the lock and its claims, and the
// wait for the other providers of a replicated tree.
#include "directory/ldap/ldap_session.h"

#include "directory/ldap/ldap_api.h"

#include <algorithm>
#include <set>

#include "directory/last_error.h"
#include "directory/ldap/commit_entry.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/lock_holder.h"
#include "orvdir.h"

namespace orv {

namespace {

using Write = LdapConnection::Write;
using Entry = LdapConnection::Entry;
namespace layout = ldap_layout;

using commit_entry::CsnSeconds;
using commit_entry::Equals;
using commit_entry::EscapeFilterValue;
using commit_entry::HolderIn;
using commit_entry::HolderName;
using commit_entry::HolderProcess;
using commit_entry::NoHolderFor;

// Holders of this process whose release did not reach the server: their
// streams are closed, so they are dead however alive this process is.
std::mutex released_mutex;
std::set<std::string> &ReleasedButStored() {
  static auto *tokens = new std::set<std::string>;
  return *tokens;
}
// Commits in doubt, for the whole process: a context made after the one
// whose commit it was (a program that starts again after a failure) settles
// them too. Keyed by the tree's primary and the object's DN.
std::mutex doubts_mutex;
template <typename Doubt>
std::map<std::string, Doubt> &Doubts() {
  static auto *doubts = new std::map<std::string, Doubt>;
  return *doubts;
}

bool ReleasedHere(const std::string &holder) {
  std::lock_guard<std::mutex> lock(released_mutex);
  return ReleasedButStored().count(holder) == 1;
}

const std::vector<std::string> &CommitAttributes() {
  static const std::vector<std::string> attributes{
      layout::kGeneration, layout::kValues, layout::kHolder, layout::kClaim, layout::kState,
      layout::kEntryCsn};
  return attributes;
}

}  // namespace

LdapSession::LdapSession(std::unique_ptr<LdapConnection> connection)
    : connection_(std::move(connection)), peers_(connection_->tree()) {
  connection_->WriteToFirstOnly(peers_.replicated());
}

LdapSession::~LdapSession() {
  {
    std::lock_guard<std::mutex> lock(locks_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (answerer_.joinable()) answerer_.join();
}

int32_t LdapSession::CodeFor(int ldap_code) {
  if (LdapConnection::IsConnectionLoss(ldap_code)) return ORVDIR_ERR_UNREACHABLE;
  if (ldap_code == LDAP_ASSERTION_FAILED) return ORVDIR_ERR_LOCK_LOST;
  if (ldap_code == LDAP_INSUFFICIENT_ACCESS) return ORVDIR_ERR_ACCESS_DENIED;
  return ORVDIR_ERR_IO;
}

bool LdapSession::OnPrimary() {
  if (!peers_.replicated()) return true;
  if (connection_->Connected() == 0) return true;
  connection_->Reconnect();
  return connection_->Connected() == 0;
}

int LdapSession::Apply(const Write &write) {
  if (!OnPrimary()) return LDAP_UNAVAILABLE;
  const int code = connection_->Apply(write);
  if (code == LDAP_SUCCESS && !peers_.WaitForPeers(*connection_)) return LDAP_UNAVAILABLE;
  return code;
}

int LdapSession::Rename(const std::string &dn, const std::string &new_rdn,
                        const std::string &new_parent) {
  if (!OnPrimary()) return LDAP_UNAVAILABLE;
  const int code = connection_->Rename(dn, new_rdn, new_parent);
  if (code == LDAP_SUCCESS && !peers_.WaitForPeers(*connection_)) return LDAP_UNAVAILABLE;
  return code;
}

int32_t LdapSession::ReadCommitEntry(const std::string &object_dn, Entry *entry) {
  std::vector<Entry> entries;
  const int code = connection_->Search(layout::CommitDn(object_dn), LDAP_SCOPE_BASE,
                                       "(objectClass=*)", CommitAttributes(), &entries);
  if (code == LDAP_NO_SUCH_OBJECT || (code == LDAP_SUCCESS && entries.empty())) {
    return ORVDIR_ERR_NO_SUCH_VALUE;
  }
  if (code != LDAP_SUCCESS) return CodeFor(code);
  *entry = std::move(entries.front());
  return ORVDIR_OK;
}

std::shared_ptr<RegistryObject> LdapSession::LiveObject(const std::string &object_dn) {
  auto found = objects_.find(object_dn);
  if (found == objects_.end()) return nullptr;
  std::shared_ptr<RegistryObject> object = found->second.lock();
  if (object == nullptr) objects_.erase(found);
  return object;
}

int32_t LdapSession::Object(const std::string &object_dn, const Entry &entry,
                            std::shared_ptr<RegistryObject> *object, std::string *problem) {
  *object = LiveObject(object_dn);
  if (*object != nullptr) return ORVDIR_OK;
  auto loaded = std::make_shared<RegistryObject>(connection_.get(), object_dn);
  if (!loaded->Load(entry, problem)) return ORVDIR_ERR_IO;
  objects_[object_dn] = loaded;
  *object = std::move(loaded);
  return ORVDIR_OK;
}

int32_t LdapSession::TakeLock(RegistryObject &object, const std::string &name, bool on_commit) {
  auto held = object.locks.find(name);
  if (held != object.locks.end() && held->second.state != RegistryObject::Lock::kNone) {
    return ORVDIR_ERR_LOCKED;  // another open stream of ours has it
  }
  if (!OnPrimary()) return ORVDIR_ERR_UNREACHABLE;
  bool settled = false;
  if (HasDoubt(object.object_dn())) {
    const int32_t result = SettleInDoubt(object.object_dn());
    if (result != ORVDIR_OK) return result;
    settled = true;
  }
  // The view an open just read stands; an older one is read again.
  if ((settled || std::chrono::steady_clock::now() - object.loaded_at() > kFreshFor) &&
      !object.dirty()) {
    Entry entry;
    const int32_t read = ReadCommitEntry(object.object_dn(), &entry);
    if (read != ORVDIR_OK) return read;
    std::string problem;
    if (!object.Load(entry, &problem)) return ORVDIR_ERR_IO;
  }
  if (!object.HasValue(name)) return ORVDIR_ERR_NO_SUCH_VALUE;
  const std::string stored = object.StoredHolder(name);
  const std::string mine = name + " " + LockHolder::ThisProcess().ToString();
  if (stored.empty()) {
    if (!on_commit) return TakeNow(object, name, mine, "");
    object.locks[name] = RegistryObject::ValueLock{RegistryObject::Lock::kPending, mine, ""};
    return ORVDIR_OK;
  }
  const auto parsed = LockHolder::Parse(HolderProcess(stored));
  const bool here = parsed && parsed->OnThisMachine();
  if (ReleasedHere(stored) || (here && !parsed->ProcessAlive())) {
    // A dead holder's lock is taken by swapping exactly that holder.
    if (!on_commit) return TakeNow(object, name, mine, stored);
    object.locks[name] = RegistryObject::ValueLock{RegistryObject::Lock::kPending, mine, stored};
    return ORVDIR_OK;
  }
  if (here) return ORVDIR_ERR_LOCKED;
  return Contend(object, name, mine, stored);
}

int32_t LdapSession::TakeNow(RegistryObject &object, const std::string &name,
                             const std::string &mine, const std::string &dead) {
  Write take{Write::kModify, object.commit_dn(), {}, dead.empty() ? NoHolderFor(name) : Equals(layout::kHolder, dead)};
  if (!dead.empty()) take.changes.push_back({LDAP_MOD_DELETE, layout::kHolder, {dead}});
  take.changes.push_back({LDAP_MOD_ADD, layout::kHolder, {mine}});
  const int code = connection_->Apply(take);
  if (code == LDAP_ASSERTION_FAILED) return ORVDIR_ERR_LOCKED;
  if (code != LDAP_SUCCESS) return CodeFor(code);
  object.locks[name] = RegistryObject::ValueLock{RegistryObject::Lock::kHeld, mine, ""};
  NoteHeld(object.commit_dn(), mine);
  return ORVDIR_OK;
}

int32_t LdapSession::Contend(RegistryObject &object, const std::string &name,
                             const std::string &mine, const std::string &holder) {
  const std::string &dn = object.commit_dn();
  uint64_t round = 1;
  std::string claim = mine + " " + std::to_string(round);
  int code = connection_->Apply(Write{Write::kModify, dn,
                                      {{LDAP_MOD_REPLACE, layout::kClaim, {claim}}},
                                      Equals(layout::kHolder, holder)});
  if (code == LDAP_ASSERTION_FAILED) return ORVDIR_ERR_LOCKED;
  if (code != LDAP_SUCCESS) return CodeFor(code);
  const auto started = std::chrono::steady_clock::now();
  double first_seen = -1;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Entry entry;
    const int32_t read = ReadCommitEntry(object.object_dn(), &entry);
    if (read != ORVDIR_OK) return read;
    double csn_time = 0;
    const bool timed = CsnSeconds(entry.First(layout::kEntryCsn), &csn_time);
    if (first_seen < 0 && timed) first_seen = csn_time;
    // Let go, taken by someone else, or our claim answered: the holder
    // lives, or the lock is another's to take. The caller asks again.
    if (HolderIn(entry, name) != holder || entry.First(layout::kClaim) != claim) {
      return ORVDIR_ERR_LOCKED;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited > kClaimGiveUp) return ORVDIR_ERR_LOCKED;
    if (waited < kTakeoverAfter) continue;
    // Our clock says the holder had its time; the server's clock must say
    // so too, so that a clock of ours that runs fast takes over nobody.
    const std::string next = mine + " " + std::to_string(++round);
    code = connection_->Apply(Write{Write::kModify, dn,
                                    {{LDAP_MOD_REPLACE, layout::kClaim, {next}}},
                                    "(&" + Equals(layout::kHolder, holder) +
                                        Equals(layout::kClaim, claim) + ")"});
    if (code == LDAP_ASSERTION_FAILED) return ORVDIR_ERR_LOCKED;
    if (code != LDAP_SUCCESS) return CodeFor(code);
    claim = next;
    Entry stamped;
    if (ReadCommitEntry(object.object_dn(), &stamped) != ORVDIR_OK) continue;
    double stamp = 0;
    if (!timed || !CsnSeconds(stamped.First(layout::kEntryCsn), &stamp) ||
        stamp - first_seen < static_cast<double>(kTakeoverAfter.count())) {
      continue;
    }
    std::string problem;
    if (!object.dirty() && !object.Load(stamped, &problem)) return ORVDIR_ERR_IO;
    code = connection_->Apply(
        Write{Write::kModify,
              dn,
              {{LDAP_MOD_DELETE, layout::kHolder, {holder}},
               {LDAP_MOD_ADD, layout::kHolder, {mine}},
               {LDAP_MOD_REPLACE, layout::kClaim, {}}},
              "(&" + Equals(layout::kHolder, holder) + Equals(layout::kClaim, claim) +
                  Equals(layout::kGeneration, std::to_string(object.generation())) + ")"});
    if (code == LDAP_ASSERTION_FAILED) return ORVDIR_ERR_LOCKED;
    if (code != LDAP_SUCCESS) return CodeFor(code);
    object.locks[name] = RegistryObject::ValueLock{RegistryObject::Lock::kHeld, mine, ""};
    NoteHeld(dn, mine);
    return ORVDIR_OK;
  }
}

void LdapSession::ReleaseLock(RegistryObject &object, const std::string &name) {
  auto found = object.locks.find(name);
  if (found == object.locks.end()) return;
  const RegistryObject::ValueLock lock = found->second;
  object.locks.erase(found);
  if (lock.state != RegistryObject::Lock::kHeld) return;
  NoteReleased(object.commit_dn(), lock.holder);
  // Only our own holder is removed; one that took over keeps its lock. A
  // release that does not reach the server leaves a dead holder, which the
  // next taker judges as such (in this process, by the value kept here).
  int code = LDAP_UNAVAILABLE;
  if (OnPrimary()) {
    const Write release{Write::kModify, object.commit_dn(),
                        {{LDAP_MOD_DELETE, layout::kHolder, {lock.holder}}},
                        Equals(layout::kHolder, lock.holder)};
    code = connection_->Apply(release);
  }
  if (code != LDAP_SUCCESS && code != LDAP_ASSERTION_FAILED && code != LDAP_NO_SUCH_OBJECT &&
      code != LDAP_NO_SUCH_ATTRIBUTE) {
    std::lock_guard<std::mutex> guard(released_mutex);
    ReleasedButStored().insert(lock.holder);
  }
}

int32_t LdapSession::IsLocked(const std::string &object_dn, const std::string &name) {
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    std::shared_ptr<RegistryObject> live = LiveObject(object_dn);
    if (live != nullptr) {
      auto held = live->locks.find(name);
      if (held != live->locks.end() && held->second.state != RegistryObject::Lock::kNone) return 1;
    }
  }
  Entry entry;
  const int32_t read = ReadCommitEntry(object_dn, &entry);
  if (read != ORVDIR_OK) return read;
  auto values = entry.values.find(layout::kValues);
  if (values == entry.values.end() ||
      std::find(values->second.begin(), values->second.end(), name) == values->second.end()) {
    return ORVDIR_ERR_NO_SUCH_VALUE;
  }
  const std::string holder = HolderIn(entry, name);
  if (holder.empty() || ReleasedHere(holder)) return 0;
  const auto parsed = LockHolder::Parse(HolderProcess(holder));
  if (parsed && parsed->OnThisMachine()) return parsed->ProcessAlive() ? 1 : 0;
  // One elsewhere is alive until it fails to answer a claim.
  return 1;
}

int32_t LdapSession::CommitAll() {
  int32_t result = ORVDIR_OK;
  std::vector<std::shared_ptr<RegistryObject>> dirty;
  for (auto it = objects_.begin(); it != objects_.end();) {
    std::shared_ptr<RegistryObject> object = it->second.lock();
    if (object == nullptr) {
      it = objects_.erase(it);
      continue;
    }
    if (object->dirty()) dirty.push_back(std::move(object));
    ++it;
  }
  for (const auto &object : dirty) {
    const int32_t committed = Commit(*object, "");
    if (result == ORVDIR_OK) result = committed;
  }
  return result;
}

std::string LdapSession::Fence(const RegistryObject &object, uint64_t generation, bool after,
                               const std::string &release) const {
  using Lock = RegistryObject::Lock;
  std::string fence = "(&" + Equals(layout::kGeneration, std::to_string(generation));
  bool locked = false;
  for (const auto &[name, lock] : object.locks) {
    if (lock.state == Lock::kNone) continue;
    locked = true;
    if (after) {
      if (name != release) fence += Equals(layout::kHolder, lock.holder);
    } else if (lock.state == Lock::kHeld) {
      fence += Equals(layout::kHolder, lock.holder);
    } else {
      fence += lock.expected.empty() ? NoHolderFor(name) : Equals(layout::kHolder, lock.expected);
    }
  }
  // A writer without a lock writes only a registry nobody holds.
  if (!locked && !after) fence += "(!(" + std::string(layout::kHolder) + "=*))";
  return fence + ")";
}

int32_t LdapSession::Commit(RegistryObject &object, const std::string &release) {
  using Lock = RegistryObject::Lock;
  if (object.failed() || !object.dirty()) {
    if (!release.empty()) ReleaseLock(object, release);
    return object.failed() ? ORVDIR_ERR_IO : ORVDIR_OK;
  }
  if (!OnPrimary()) {
    object.Abandon();
    return ORVDIR_ERR_UNREACHABLE;
  }
  if (object.PassesSizeLimit()) {
    LastError::Set("the registry's streams would hold " + std::to_string(object.WorkingBytes()) +
                   " bytes, past the limit of " + std::to_string(object.size_limit()) +
                   " that its administrator set (orvreg object limit)");
    object.Abandon();
    if (!release.empty()) ReleaseLock(object, release);
    return ORVDIR_ERR_TOO_LARGE;
  }
  const uint64_t generation = object.generation();
  const uint64_t next = generation + 1;
  RegistryObject::Plan plan;
  if (!object.PlanCommit(next, &plan)) {
    object.Abandon();
    return ORVDIR_ERR_IO;
  }
  std::vector<uint64_t> added;
  // A writer owns the chunk entries it added and no others. An id that is
  // taken already is another writer's of this generation (one racing this
  // commit, whose own commit may be the one that takes) or a leftover of
  // one that never took: the chunk moves to the next id nobody has.
  uint64_t spare = plan.chunks.empty() ? 0 : (plan.chunks.back().first & layout::kChunkNumberMask);
  for (size_t i = 0; i < plan.chunks.size(); ++i) {
    auto add_chunk = [&] {
      const auto &[id, bytes] = plan.chunks[i];
      return connection_->Apply(Write{Write::kAdd,
                                      layout::ChunkDn(id, object.commit_dn()),
                                      {{LDAP_MOD_ADD, "objectClass", {layout::kChunkClass}},
                                       {LDAP_MOD_ADD, layout::kChunk, {std::to_string(id)}},
                                       {LDAP_MOD_ADD, layout::kChunkData, {bytes}}},
                                      ""});
    };
    int code = add_chunk();
    while (code == LDAP_ALREADY_EXISTS && spare < layout::kChunkNumberMask) {
      object.MoveChunk(&plan, i, layout::ChunkId(next, ++spare));
      code = add_chunk();
    }
    if (code != LDAP_SUCCESS) {
      DeleteChunks(object.commit_dn(), added);
      object.Abandon();
      return CodeFor(code);
    }
    added.push_back(plan.chunks[i].first);
  }

  Write commit{Write::kModify,
               object.commit_dn(),
               {{LDAP_MOD_REPLACE, layout::kState, {plan.state}},
                {LDAP_MOD_REPLACE, layout::kGeneration, {std::to_string(next)}}},
               Fence(object, generation, false, release)};
  if (object.values_changed()) {
    commit.changes.push_back({LDAP_MOD_REPLACE, layout::kValues, object.values()});
  }
  bool taking = false, holding = false, took_from_dead = false;
  for (const auto &[name, lock] : object.locks) {
    if (lock.state == Lock::kPending) {
      taking = true;
      took_from_dead = took_from_dead || !lock.expected.empty();
      if (!lock.expected.empty()) commit.changes.push_back({LDAP_MOD_DELETE, layout::kHolder, {lock.expected}});
      if (name != release) commit.changes.push_back({LDAP_MOD_ADD, layout::kHolder, {lock.holder}});
    } else if (lock.state == Lock::kHeld) {
      holding = true;
      if (name == release) commit.changes.push_back({LDAP_MOD_DELETE, layout::kHolder, {lock.holder}});
    }
  }
  if (taking) commit.changes.push_back({LDAP_MOD_REPLACE, layout::kClaim, {}});
  const std::string fence_after = Fence(object, next, true, release);

  int code = connection_->Apply(commit);
  if (LdapConnection::IsConnectionLoss(code)) {
    // The answer went with the connection, and the request may still be
    // waiting in the server: settled by a fence that makes it fail should
    // it come later, or by finding that it took.
    const InDoubt doubt{generation, commit.assertion, plan.state, object.committed().Encode()};
    switch (Settle(object.object_dn(), doubt, false)) {
      case Outcome::kTook:
        code = LDAP_SUCCESS;
        break;
      case Outcome::kNeverTakes:
        DeleteChunks(object.commit_dn(), added);
        object.RolledBack(next + 1);
        break;
      case Outcome::kOvertaken:
        // Its chunks stay: a later state may name them. Those it does not
        // are a leftover, deleted with the others.
        break;
      case Outcome::kUnknown:
        NoteInDoubt(object, doubt);
        break;
    }
  }
  // What the server names once the commit took: the locks being taken are
  // held, the one given up is gone.
  auto settle_locks = [&] {
    for (auto it = object.locks.begin(); it != object.locks.end();) {
      RegistryObject::ValueLock &lock = it->second;
      if (it->first == release && lock.state != Lock::kNone) {
        if (lock.state == Lock::kHeld) NoteReleased(object.commit_dn(), lock.holder);
        it = object.locks.erase(it);
        continue;
      }
      if (lock.state == Lock::kPending) {
        lock.state = Lock::kHeld;
        lock.expected.clear();
        NoteHeld(object.commit_dn(), lock.holder);
      }
      ++it;
    }
  };
  auto drop_pending = [&] {
    for (auto it = object.locks.begin(); it != object.locks.end();) {
      it = it->second.state == Lock::kPending ? object.locks.erase(it) : std::next(it);
    }
  };
  if (code == LDAP_ASSERTION_FAILED) {
    DeleteChunks(object.commit_dn(), added);
    object.Abandon();
    drop_pending();
    return holding ? ORVDIR_ERR_LOCK_LOST : ORVDIR_ERR_LOCKED;
  }
  if (code != LDAP_SUCCESS) {
    object.Abandon();
    drop_pending();
    return CodeFor(code);
  }
  if (!peers_.WaitForGeneration(*connection_, object.commit_dn(), next)) {
    // Not on every provider: taken back, so that the failed export leaves
    // nothing behind once the others catch up.
    if (!TakeBack(object, next, fence_after)) {
      NoteInDoubt(object, InDoubt{generation, commit.assertion, plan.state,
                                  object.committed().Encode()});
    }
    settle_locks();
    object.Abandon();
    return ORVDIR_ERR_UNREACHABLE;
  }

  std::vector<uint64_t> earlier;
  earlier.swap(object.superseded());
  object.Committed(next, &plan);
  settle_locks();
  if (!release.empty()) {
    earlier.insert(earlier.end(), object.superseded().begin(), object.superseded().end());
    object.superseded().clear();
  }
  DeleteChunks(object.commit_dn(), earlier);
  // Leftovers come from a holder that died, or a commit whose outcome was
  // lost: looked for when a dead holder's lock is taken, and every
  // kLeftoverScanEvery generations in any case.
  if ((taking && took_from_dead) || next % kLeftoverScanEvery == 0) DeleteLeftovers(object);
  return ORVDIR_OK;
}

void LdapSession::NoteInDoubt(RegistryObject &object, const InDoubt &doubt) {
  {
    std::lock_guard<std::mutex> guard(doubts_mutex);
    Doubts<InDoubt>()[DoubtKey(object.object_dn())] = doubt;
  }
  // A lock that commit was taking may be stored: it is nobody's now.
  std::lock_guard<std::mutex> lock(released_mutex);
  for (const auto &[name, held] : object.locks) {
    if (held.state == RegistryObject::Lock::kPending) ReleasedButStored().insert(held.holder);
  }
}

LdapSession::Outcome LdapSession::Settle(const std::string &object_dn, const InDoubt &doubt,
                                         bool take_back) {
  const std::string next = std::to_string(doubt.generation + 1);
  const std::string past = std::to_string(doubt.generation + 2);
  const std::string commit_dn = layout::CommitDn(object_dn);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(2 * connection_->operation_timeout());
  // A reconnect that waited out the deadline still gets its fence.
  for (bool last = false; !last;) {
    last = std::chrono::steady_clock::now() >= until;
    if (!OnPrimary()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The fence: what the commit asserted, moved past its generation with
    // the state before it. Once it is in, the commit can never take.
    int code = connection_->Apply(
        Write{Write::kModify,
              commit_dn,
              {{LDAP_MOD_REPLACE, layout::kState, {doubt.state_before}},
               {LDAP_MOD_REPLACE, layout::kGeneration, {past}}},
              doubt.assertion});
    if (code == LDAP_SUCCESS) return Outcome::kNeverTakes;
    // A server that stalls answers no fence either: settled before the
    // object's next lock.
    if (code == LDAP_TIMEOUT) return Outcome::kUnknown;
    if (LdapConnection::IsConnectionLoss(code)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (code != LDAP_ASSERTION_FAILED) return Outcome::kUnknown;
    Entry entry;
    const int32_t read = ReadCommitEntry(object_dn, &entry);
    if (read != ORVDIR_OK) return Outcome::kUnknown;
    uint64_t now_at = 0;
    const bool readable = layout::ParseDecimal(entry.First(layout::kGeneration), &now_at);
    if (readable && now_at == doubt.generation + 2 &&
        entry.First(layout::kState) == doubt.state_before) {
      // The fence itself, sent before, whose answer was lost.
      return Outcome::kNeverTakes;
    }
    if (!readable || now_at > doubt.generation + 1) {
      // Others have committed since (or the generation is past reading):
      // it can never take now, but whether it took before they did (a
      // holder that stood still past its lock's takeover) cannot be told,
      // and what it added may be what they built on.
      return Outcome::kOvertaken;
    }
    if (now_at != doubt.generation + 1 || entry.First(layout::kState) != doubt.state) {
      // Its generation went to another commit, or its holder is gone: it
      // never took and never takes now.
      return Outcome::kNeverTakes;
    }
    if (!take_back) return Outcome::kTook;
    // It took, after its export had been reported failed: taken back.
    code = connection_->Apply(Write{Write::kModify,
                                    commit_dn,
                                    {{LDAP_MOD_REPLACE, layout::kState, {doubt.state_before}},
                                     {LDAP_MOD_REPLACE, layout::kGeneration, {past}}},
                                    Equals(layout::kGeneration, next)});
    if (code == LDAP_SUCCESS) return Outcome::kNeverTakes;
    if (code == LDAP_ASSERTION_FAILED) return Outcome::kOvertaken;
    if (!LdapConnection::IsConnectionLoss(code)) return Outcome::kUnknown;
  }
  return Outcome::kUnknown;
}

int32_t LdapSession::SettleInDoubt(const std::string &object_dn) {
  InDoubt doubt;
  {
    std::lock_guard<std::mutex> guard(doubts_mutex);
    auto found = Doubts<InDoubt>().find(DoubtKey(object_dn));
    if (found == Doubts<InDoubt>().end()) return ORVDIR_OK;
    doubt = found->second;
  }
  if (Settle(object_dn, doubt, true) == Outcome::kUnknown) return ORVDIR_ERR_UNREACHABLE;
  std::lock_guard<std::mutex> guard(doubts_mutex);
  Doubts<InDoubt>().erase(DoubtKey(object_dn));
  return ORVDIR_OK;
}

std::string LdapSession::DoubtKey(const std::string &object_dn) const {
  return connection_->primary() + " " + object_dn;
}

bool LdapSession::HasDoubt(const std::string &object_dn) const {
  std::lock_guard<std::mutex> guard(doubts_mutex);
  return Doubts<InDoubt>().count(DoubtKey(object_dn)) == 1;
}

bool LdapSession::TakeBack(RegistryObject &object, uint64_t generation,
                           const std::string &assertion) {
  const int code = connection_->Apply(
      Write{Write::kModify,
            object.commit_dn(),
            {{LDAP_MOD_REPLACE, layout::kState, {object.committed().Encode()}},
             {LDAP_MOD_REPLACE, layout::kGeneration, {std::to_string(generation + 1)}}},
            assertion});
  // Not waited for: a follower that did not get the commit gets this one
  // after it whenever it catches up.
  if (code == LDAP_SUCCESS) object.RolledBack(generation + 1);
  return code == LDAP_SUCCESS || code == LDAP_ASSERTION_FAILED;
}

void LdapSession::DeleteChunks(const std::string &commit_dn, const std::vector<uint64_t> &ids) {
  for (uint64_t id : ids) {
    (void)connection_->Apply(Write{Write::kDelete, layout::ChunkDn(id, commit_dn), {}, ""});
  }
}

void LdapSession::DeleteLeftovers(RegistryObject &object) {
  std::vector<Entry> entries;
  if (connection_->Search(object.commit_dn(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                          {layout::kChunk}, &entries) != LDAP_SUCCESS) {
    return;
  }
  const std::vector<uint64_t> named = object.committed().ChunkIds();
  const std::set<uint64_t> keep(named.begin(), named.end());
  for (const Entry &entry : entries) {
    const std::string &text = entry.First(layout::kChunk);
    uint64_t id = 0;
    if (!layout::ParseDecimal(text, &id)) continue;  // not a chunk of ours: the checker names it
    // One of a later generation is a writer's that is about to commit on
    // top of this one (a holder after our close, or a contender taking the
    // lock): its commit would name it.
    if (keep.count(id) == 0 && layout::ChunkGeneration(id) <= object.generation()) {
      (void)connection_->Apply(Write{Write::kDelete, entry.dn, {}, ""});
    }
  }
}

void LdapSession::NoteHeld(const std::string &commit_dn, const std::string &holder) {
  std::lock_guard<std::mutex> lock(locks_mutex_);
  held_.insert({commit_dn, holder});
  if (!answerer_.joinable()) answerer_ = std::thread([this] { AnswerClaims(); });
}

void LdapSession::NoteReleased(const std::string &commit_dn, const std::string &holder) {
  std::lock_guard<std::mutex> lock(locks_mutex_);
  held_.erase({commit_dn, holder});
}

void LdapSession::AnswerClaims() {
  std::unique_lock<std::mutex> lock(locks_mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kAnswerPeriod, [this] { return stopping_; });
    if (stopping_) break;
    const std::set<std::pair<std::string, std::string>> held = held_;
    lock.unlock();
    for (const auto &[dn, holder] : held) {
      std::vector<Entry> entries;
      if (connection_->Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                              {layout::kHolder, layout::kClaim}, &entries) != LDAP_SUCCESS ||
          entries.empty()) {
        continue;
      }
      const std::string claim = entries.front().First(layout::kClaim);
      const std::string name = HolderName(holder);
      if (claim.compare(0, name.size() + 1, name + " ") != 0 ||
          HolderIn(entries.front(), name) != holder || !OnPrimary()) {
        continue;
      }
      // The answer: the claim goes, our holder stays.
      (void)connection_->Apply(Write{Write::kModify, dn,
                                     {{LDAP_MOD_DELETE, layout::kClaim, {claim}}},
                                     Equals(layout::kHolder, holder)});
    }
    lock.lock();
  }
}

}  // namespace orv
