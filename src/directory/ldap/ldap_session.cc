// ldap_session.cc - the lock protocol, the heartbeat and the commit.
#include "directory/ldap/ldap_session.h"

#include <ldap.h>

#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/ldap_stream.h"
#include "directory/ldap/lock_holder.h"
#include "orvdir.h"

namespace orv {

namespace {

using Write = LdapConnection::Write;
namespace layout = ldap_layout;

std::string EscapeFilterValue(const std::string &value) {
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string HolderIs(const std::string &token) {
  return "(" + std::string(layout::kLockHolder) + "=" + EscapeFilterValue(token) + ")";
}

// Holders of this process whose release did not reach the server: their
// streams are closed, so they are dead however alive this process is.
std::mutex released_mutex;
std::set<std::string> &ReleasedButStored() {
  static auto *tokens = new std::set<std::string>;
  return *tokens;
}

bool EndsWith(const std::string &text, const std::string &suffix) {
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

LdapSession::LdapSession(std::unique_ptr<LdapConnection> connection)
    : connection_(std::move(connection)), peers_(connection_->tree()) {}

LdapSession::~LdapSession() {
  {
    std::lock_guard<std::mutex> lock(locks_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (heart_.joinable()) heart_.join();
}

int32_t LdapSession::CodeFor(int ldap_code) {
  if (LdapConnection::IsConnectionLoss(ldap_code)) return ORVDIR_ERR_UNREACHABLE;
  if (ldap_code == LDAP_ASSERTION_FAILED) return ORVDIR_ERR_LOCK_LOST;
  if (ldap_code == LDAP_INSUFFICIENT_ACCESS) return ORVDIR_ERR_ACCESS_DENIED;
  return ORVDIR_ERR_IO;
}

bool LdapSession::HolderAlive(const std::string &value_dn, const std::string &holder,
                              const std::string &heartbeat) {
  {
    std::lock_guard<std::mutex> lock(released_mutex);
    if (ReleasedButStored().count(holder) == 1) return false;
  }
  const auto parsed = LockHolder::Parse(holder);
  // A holder we cannot read is nobody we could ever find dead; treat it as
  // one from elsewhere whose heartbeat is watched.
  if (parsed && parsed->OnThisMachine()) return parsed->ProcessAlive();
  std::lock_guard<std::mutex> lock(locks_mutex_);
  const auto now = std::chrono::steady_clock::now();
  Observation &seen = observed_[value_dn];
  if (seen.holder != holder || seen.heartbeat != heartbeat) {
    seen = Observation{holder, heartbeat, now};
    return true;
  }
  return now - seen.since < kStaleAfter;
}

int32_t LdapSession::TakeLock(const std::string &value_dn, std::string *token) {
  peers_.PreferEarlier(*connection_);
  SettleInDoubt();
  const std::string mine = LockHolder::ThisProcess().ToString();
  // The first try takes a free lock; the second a dead holder's, by
  // swapping exactly the holder that was judged dead.
  std::string expected;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Write take{Write::kModify, value_dn,
               {{LDAP_MOD_REPLACE, layout::kLockHolder, {mine}},
                {LDAP_MOD_REPLACE, layout::kHeartbeat, {"0"}}},
               expected.empty() ? "(!(" + std::string(layout::kLockHolder) + "=*))"
                                : HolderIs(expected)};
    const int code = connection_->Apply(take);
    if (code == LDAP_SUCCESS && !peers_.WaitForPeers(*connection_)) {
      // Taken on a provider that went away before the others had it.
      NoteInDoubt({take});
      return ORVDIR_ERR_UNREACHABLE;
    }
    if (code == LDAP_SUCCESS) {
      {
        std::lock_guard<std::mutex> lock(locks_mutex_);
        held_[value_dn] = mine;
        observed_.erase(value_dn);
        if (!heart_.joinable()) heart_ = std::thread([this] { BeatHearts(); });
      }
      *token = mine;
      return ORVDIR_OK;
    }
    if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_VALUE;
    if (code != LDAP_ASSERTION_FAILED) {
      if (LdapConnection::IsConnectionLoss(code)) NoteInDoubt({take});
      return CodeFor(code);
    }
    std::vector<LdapConnection::Entry> entries;
    const int found = connection_->Search(value_dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                                          {layout::kLockHolder, layout::kHeartbeat}, &entries);
    if (found != LDAP_SUCCESS || entries.empty()) return CodeFor(found);
    const std::string holder = entries.front().First(layout::kLockHolder);
    expected = holder;
    if (holder.empty()) continue;  // released meanwhile
    if (HolderAlive(value_dn, holder, entries.front().First(layout::kHeartbeat))) {
      return ORVDIR_ERR_LOCKED;
    }
  }
  return ORVDIR_ERR_LOCKED;
}

void LdapSession::ReleaseLock(const std::string &value_dn, const std::string &token) {
  {
    std::lock_guard<std::mutex> lock(locks_mutex_);
    held_.erase(value_dn);
  }
  // Only our own holder is removed; one that took over keeps its lock. A
  // release that does not reach the server leaves a dead holder, which the
  // next taker judges as such (in this process, by the token kept here).
  Write release{Write::kModify, value_dn, {{LDAP_MOD_DELETE, layout::kLockHolder, {}}},
                HolderIs(token)};
  const int code = connection_->Apply(release);
  // Free on the other providers too once the close returns.
  if (code == LDAP_SUCCESS) (void)peers_.WaitForPeers(*connection_);
  if (code != LDAP_SUCCESS && code != LDAP_ASSERTION_FAILED && code != LDAP_NO_SUCH_OBJECT) {
    std::lock_guard<std::mutex> lock(released_mutex);
    ReleasedButStored().insert(token);
  }
}

int32_t LdapSession::IsLocked(const std::string &value_dn) {
  std::vector<LdapConnection::Entry> entries;
  const int found = connection_->Search(value_dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                                        {layout::kLockHolder, layout::kHeartbeat}, &entries);
  if (found == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_VALUE;
  if (found != LDAP_SUCCESS || entries.empty()) return CodeFor(found);
  const std::string holder = entries.front().First(layout::kLockHolder);
  if (holder.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(locks_mutex_);
    auto ours = held_.find(value_dn);
    if (ours != held_.end() && ours->second == holder) return 1;
  }
  return HolderAlive(value_dn, holder, entries.front().First(layout::kHeartbeat)) ? 1 : 0;
}

bool LdapSession::HoldsLockOn(const std::string &object_dn) {
  std::lock_guard<std::mutex> lock(locks_mutex_);
  for (const auto &[dn, token] : held_) {
    if (EndsWith(dn, "," + object_dn)) return true;
  }
  return false;
}

Write LdapSession::HeartbeatWrite(const std::string &dn, const std::string &token) {
  // Deleting our holder value fails (noSuchAttribute) unless it is there, so
  // the write, and the transaction it is part of, holds only while we hold
  // the lock. Not the assertion control: slapd 2.5 evaluates a queued
  // transaction write's assertion after the write's own request is gone,
  // and crashes now and then.
  return Write{Write::kModify, dn,
               {{LDAP_MOD_DELETE, layout::kLockHolder, {token}},
                {LDAP_MOD_ADD, layout::kLockHolder, {token}},
                {LDAP_MOD_REPLACE, layout::kHeartbeat, {std::to_string(++heartbeat_)}}},
               ""};
}

void LdapSession::AppendLockAssertions(const std::string &object_dn, std::vector<Write> *writes) {
  std::lock_guard<std::mutex> lock(locks_mutex_);
  for (const auto &[dn, token] : held_) {
    if (EndsWith(dn, "," + object_dn)) writes->push_back(HeartbeatWrite(dn, token));
  }
}

void LdapSession::BeatHearts() {
  std::unique_lock<std::mutex> lock(locks_mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kHeartbeatPeriod, [this] { return stopping_; });
    if (stopping_) break;
    std::vector<Write> beats;
    for (const auto &[dn, token] : held_) beats.push_back(HeartbeatWrite(dn, token));
    lock.unlock();
    // A beat refused because another took the lock over changes nothing:
    // our next commit fails on the same assertion.
    for (const Write &beat : beats) (void)connection_->Apply(beat);
    lock.lock();
  }
}

int32_t LdapSession::CommitLocked(LdapStream *only) {
  std::vector<LdapStream *> streams;
  if (only != nullptr) {
    if (dirty_.count(only) == 1) streams.push_back(only);
  } else {
    streams.assign(dirty_.begin(), dirty_.end());
  }
  const bool read_failed = read_failed_;
  read_failed_ = false;
  if (streams.empty()) return ORVDIR_OK;
  if (read_failed) {
    for (LdapStream *stream : streams) {
      dirty_.erase(stream);
      stream->FailPending();
    }
    return ORVDIR_ERR_IO;
  }
  SettleInDoubt();
  std::vector<Write> writes;
  std::set<std::string> objects;
  for (LdapStream *stream : streams) {
    stream->AppendWrites(&writes);
    objects.insert(stream->object_dn());
  }
  for (const std::string &object : objects) AppendLockAssertions(object, &writes);
  int code = connection_->ApplyAll(writes);
  // The provider went away with the commit's answer, or before the others
  // had it: the commit is made again on the provider the connection fails
  // over to, and is done once that one has it.
  if (LdapConnection::IsConnectionLoss(code) ||
      (code == LDAP_SUCCESS && !peers_.WaitForPeers(*connection_))) {
    code = peers_.replicated() ? CommitElsewhere(writes) : code;
    if (code != LDAP_SUCCESS) NoteInDoubt(writes);
  }
  for (LdapStream *stream : streams) {
    dirty_.erase(stream);
    if (code == LDAP_SUCCESS) {
      stream->Committed(HoldsLockOn(stream->object_dn()));
    } else {
      stream->FailPending();
    }
  }
  if (code == LDAP_SUCCESS) return ORVDIR_OK;
  // A transaction refused by one write's assertion does not say which; a
  // lock that is no longer ours says why.
  for (const std::string &object : objects) {
    if (LostLockOn(object)) return ORVDIR_ERR_LOCK_LOST;
  }
  return CodeFor(code);
}

bool LdapSession::LostLockOn(const std::string &object_dn) {
  std::map<std::string, std::string> held;
  {
    std::lock_guard<std::mutex> lock(locks_mutex_);
    held = held_;
  }
  for (const auto &[dn, token] : held) {
    if (!EndsWith(dn, "," + object_dn)) continue;
    std::vector<LdapConnection::Entry> entries;
    if (connection_->Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", {layout::kLockHolder},
                            &entries) == LDAP_SUCCESS &&
        !entries.empty() && entries.front().First(layout::kLockHolder) != token) {
      return true;
    }
  }
  return false;
}

int LdapSession::CommitElsewhere(const std::vector<Write> &writes) {
  // Every write of a commit sets whole values, so making it again gives the
  // same entries whatever part of it the lost provider had passed on. An
  // add that arrived already becomes a modify of the same values.
  std::vector<Write> again;
  for (const Write &write : writes) {
    std::vector<LdapConnection::Entry> entries;
    const int found = write.kind == Write::kAdd
                          ? connection_->Search(write.dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                                                {"1.1"}, &entries)
                          : LDAP_NO_SUCH_OBJECT;
    if (found != LDAP_SUCCESS && found != LDAP_NO_SUCH_OBJECT) return found;
    if (found == LDAP_NO_SUCH_OBJECT) {
      again.push_back(write);
      continue;
    }
    const std::string naming = write.dn.substr(0, write.dn.find('='));
    Write modify{Write::kModify, write.dn, {}, write.assertion};
    for (const LdapConnection::Change &change : write.changes) {
      if (change.attribute == "objectClass" || change.attribute == naming) continue;
      modify.changes.push_back({LDAP_MOD_REPLACE, change.attribute, change.values});
    }
    again.push_back(std::move(modify));
  }
  const int code = connection_->ApplyAll(again);
  if (code != LDAP_SUCCESS) return code;
  return peers_.WaitForPeers(*connection_) ? LDAP_SUCCESS : LDAP_UNAVAILABLE;
}

void LdapSession::NoteInDoubt(const std::vector<Write> &writes) {
  if (!peers_.replicated()) return;
  std::lock_guard<std::mutex> lock(in_doubt_mutex_);
  for (const Write &write : writes) {
    if (write.kind != Write::kDelete) in_doubt_.insert(write.dn);
  }
}

void LdapSession::SettleInDoubt() {
  std::set<std::string> pending;
  {
    std::lock_guard<std::mutex> lock(in_doubt_mutex_);
    pending.swap(in_doubt_);
  }
  std::set<std::string> left;
  for (const std::string &dn : pending) {
    // One attribute rewritten with its own value makes the whole entry newer
    // than any copy from before; the assertion keeps a change made meanwhile.
    std::vector<LdapConnection::Entry> entries;
    const char *attribute = nullptr;
    int code = connection_->Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                                   {layout::kChunkData, layout::kStreamSize}, &entries);
    if (code == LDAP_SUCCESS && !entries.empty()) {
      for (const char *candidate : {layout::kChunkData, layout::kStreamSize}) {
        if (entries.front().values.count(candidate) == 1) attribute = candidate;
      }
    }
    if (code == LDAP_NO_SUCH_OBJECT || (code == LDAP_SUCCESS && attribute == nullptr)) continue;
    if (code == LDAP_SUCCESS) {
      const std::string value = entries.front().First(attribute);
      code = connection_->Apply(
          Write{Write::kModify, dn, {{LDAP_MOD_REPLACE, attribute, {value}}},
                "(" + std::string(attribute) + "=" + EscapeFilterValue(value) + ")"});
    }
    if (code != LDAP_SUCCESS && code != LDAP_ASSERTION_FAILED && code != LDAP_NO_SUCH_OBJECT) {
      left.insert(dn);
    }
  }
  if (!left.empty()) {
    std::lock_guard<std::mutex> lock(in_doubt_mutex_);
    in_doubt_.insert(left.begin(), left.end());
  }
}

}  // namespace orv
