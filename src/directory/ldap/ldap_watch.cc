// ldap_watch.cc - a refreshAndPersist search for the commit entry, or a poll
// of its generation where the server has no such search.
#include "directory/ldap/ldap_watch.h"

#include <algorithm>

#include "directory/ldap/ldap_api.h"
#include "directory/ldap/ldap_ber.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/ldap_session.h"
#include "directory/ldap/registry_object.h"
#include "directory/name_codec.h"
#include "orvdir.h"
#include "tkorv.h"

namespace orv {

namespace layout = ldap_layout;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> &StateAttributes() {
  static const std::vector<std::string> attributes{layout::kGeneration, layout::kValues,
                                                   layout::kHolder, layout::kState};
  return attributes;
}

// The result codes by which a server says it has no sync search.
bool RefusesSync(int code) {
  return code == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || code == LDAP_UNWILLING_TO_PERFORM ||
         code == LDAP_PROTOCOL_ERROR || code == LDAP_UNAVAILABLE;
}

}  // namespace

int32_t LdapWatch::Open(const std::string &tree, const std::string &object_dn,
                        std::unique_ptr<ObjectWatch> *out) {
  std::unique_ptr<LdapConnection> notices;
  int32_t result = LdapConnection::Open(tree, &notices);
  if (result != ORVDIR_OK) return result;
  std::unique_ptr<LdapConnection> reads;
  result = LdapConnection::Open(tree, &reads);
  if (result != ORVDIR_OK) return result;
  std::vector<LdapConnection::Entry> entries;
  const int code = reads->Search(object_dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries);
  if (code == LDAP_NO_SUCH_OBJECT || (code == LDAP_SUCCESS && entries.empty())) {
    return ORVDIR_ERR_NO_SUCH_OBJECT;
  }
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  std::unique_ptr<LdapWatch> watch(new LdapWatch(std::move(notices), std::move(reads), object_dn));
  // A server that answers starts the search now, so that no commit made
  // after Open returns goes unnoticed.
  if (!watch->StartSearch()) watch->retry_at_ = Clock::now() + kRetryPeriod;
  *out = std::move(watch);
  return ORVDIR_OK;
}

LdapWatch::LdapWatch(std::unique_ptr<LdapConnection> notices,
                     std::unique_ptr<LdapConnection> reads, std::string object_dn)
    : notices_(std::move(notices)),
      reads_(std::move(reads)),
      object_dn_(std::move(object_dn)),
      commit_dn_(layout::CommitDn(object_dn_)) {}

LdapWatch::~LdapWatch() { Abandon(); }

void LdapWatch::Abandon() {
  if (mode_ == Mode::kPersistent && message_id_ >= 0) {
    (void)notices_->WithLink([&](LdapLink &link, uint64_t session) {
      if (session == search_session_) link.Abandon(message_id_);
      return LDAP_SUCCESS;
    });
  }
  message_id_ = -1;
  search_session_ = 0;
}

bool LdapWatch::StartSearch() {
  // The commit entry is a child of the object, made by the registry's first
  // open: a one-level search below the object finds it once it is there.
  const int code = notices_->WithLink([&](LdapLink &link, uint64_t session) -> int {
    const LdapControl sync{ldap_api::kSyncRequestControl,
                           ldap_ber::SyncRequestValue(ldap_api::kSyncRefreshAndPersist), true};
    const std::string filter = std::string("(objectClass=") + layout::kCommitClass + ")";
    LdapConnection::CountSearch();
    const int sent = link.StartSearch(object_dn_, LDAP_SCOPE_ONELEVEL, filter,
                                      {layout::kGeneration}, {sync}, &message_id_);
    if (sent == LDAP_SUCCESS) search_session_ = session;
    return sent;
  });
  if (code != LDAP_SUCCESS) {
    notices_->Reconnect();
    message_id_ = -1;
    mode_ = Mode::kStopped;
    return false;
  }
  mode_ = Mode::kPersistent;
  return true;
}

int LdapWatch::TakeMessage(std::chrono::milliseconds wait) {
  int outcome = 0;
  bool lost = false;
  bool ended = false;
  bool refused = false;
  (void)notices_->WithLink([&](LdapLink &link, uint64_t session) -> int {
    if (session != search_session_) {
      lost = true;  // the connection was made anew: the search went with it
      return LDAP_SUCCESS;
    }
    int code = LDAP_OTHER;
    switch (link.Next(message_id_, static_cast<int>(wait.count()), &code)) {
      case LdapLink::Message::kLost:
        lost = true;
        break;
      case LdapLink::Message::kEntry:
        outcome = 1;  // the entry as it is at the start, then each change of it
        break;
      case LdapLink::Message::kDone:
        ended = true;
        refused = RefusesSync(code);
        break;
      case LdapLink::Message::kNone:
      case LdapLink::Message::kIntermediate:
        break;
    }
    return LDAP_SUCCESS;
  });
  if (lost) {
    notices_->Reconnect();
    mode_ = Mode::kStopped;
    message_id_ = -1;
    search_session_ = 0;
    retry_at_ = Clock::now();
    owe_notice_ = true;
    return 0;
  }
  if (ended) {
    message_id_ = -1;
    search_session_ = 0;
    if (refused) {
      // Commits made before the first poll would pass unseen by it: the
      // caller reads once more.
      mode_ = Mode::kPolling;
      poll_at_ = Clock::now();
      owe_notice_ = true;
    } else {
      // The object went (its subtree moved to the trash), or the server
      // ended the search for its own reasons: started again in a while.
      mode_ = Mode::kStopped;
      retry_at_ = Clock::now() + kRetryPeriod;
      return 1;
    }
  }
  return outcome;
}

int LdapWatch::Poll() {
  std::vector<LdapConnection::Entry> entries;
  const int code =
      notices_->Search(commit_dn_, LDAP_SCOPE_BASE, "(objectClass=*)", {layout::kGeneration}, &entries);
  std::string generation;
  if (code == LDAP_SUCCESS && !entries.empty()) {
    generation = "=" + entries.front().First(layout::kGeneration);
  } else if (code != LDAP_NO_SUCH_OBJECT && code != LDAP_SUCCESS) {
    return -1;
  }
  const bool changed = polled_ && generation != polled_generation_;
  polled_ = true;
  polled_generation_ = generation;
  return changed ? 1 : 0;
}

bool LdapWatch::SleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(cancel_mutex_);
  return !cancel_signal_.wait_until(lock, until, [&] { return cancelled_; });
}

int32_t LdapWatch::Wait(int32_t timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(cancel_mutex_);
      if (cancelled_) return 0;
    }
    const Clock::time_point now = Clock::now();
    switch (mode_) {
      case Mode::kStopped:
        if (now >= retry_at_) {
          if (StartSearch()) {
            if (owe_notice_) {
              owe_notice_ = false;
              return 1;
            }
            continue;
          }
          retry_at_ = Clock::now() + kRetryPeriod;
          owe_notice_ = true;
          continue;
        }
        if (now >= deadline) return 0;
        if (!SleepUntil(std::min(retry_at_, deadline))) return 0;
        continue;
      case Mode::kPersistent: {
        if (owe_notice_) {
          owe_notice_ = false;
          return 1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const auto wait = std::clamp(left, std::chrono::milliseconds(0), kSlice);
        if (TakeMessage(wait) == 1) return 1;
        if (mode_ == Mode::kPersistent && Clock::now() >= deadline) return 0;
        continue;
      }
      case Mode::kPolling:
        if (now >= poll_at_) {
          poll_at_ = now + kPollPeriod;
          const int polled = Poll();
          if (polled < 0) {
            notices_->Reconnect();
            owe_notice_ = true;
          } else if (polled == 1 || owe_notice_) {
            owe_notice_ = false;
            return 1;
          }
          continue;
        }
        if (now >= deadline) return 0;
        if (!SleepUntil(std::min(poll_at_, deadline))) return 0;
        continue;
    }
  }
}

int32_t LdapWatch::Read(Snapshot *snapshot) {
  const std::string data = NameCodec::Encode(TKORV_DATA_ATTRIBUTE);
  // A segment the map names may be gone by the time it is fetched (a later
  // commit superseded it): the read starts again from the newer commit.
  int32_t failure = ORVDIR_ERR_IO;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<LdapConnection::Entry> entries;
    const int code =
        reads_->Search(commit_dn_, LDAP_SCOPE_BASE, "(objectClass=*)", StateAttributes(), &entries);
    if (code == LDAP_NO_SUCH_OBJECT || (code == LDAP_SUCCESS && entries.empty())) {
      snapshot->exists = false;
      snapshot->generation = 0;
      snapshot->data.clear();
      return ORVDIR_OK;
    }
    if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
    RegistryObject object(reads_.get(), object_dn_);
    std::string problem;
    if (!object.Load(entries.front(), &problem)) return ORVDIR_ERR_IO;
    snapshot->generation = object.generation();
    if (!object.HasValue(data)) {
      snapshot->exists = false;
      snapshot->data.clear();
      return ORVDIR_OK;
    }
    const int64_t size = object.Size(data);
    if (size < 0) return ORVDIR_ERR_IO;
    snapshot->data.resize(static_cast<size_t>(size));
    bool whole = true;
    constexpr uint32_t kPiece = 1 << 20;
    for (uint64_t done = 0; done < static_cast<uint64_t>(size) && whole;) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - done));
      const int64_t got = object.ReadAt(data, done, snapshot->data.data() + done, want);
      if (got <= 0) whole = false;
      else done += static_cast<uint64_t>(got);
    }
    if (whole) {
      snapshot->exists = true;
      return ORVDIR_OK;
    }
    failure = ORVDIR_ERR_IO;
  }
  return failure;
}

void LdapWatch::Cancel() {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  cancelled_ = true;
  cancel_signal_.notify_all();
}

}  // namespace orv
