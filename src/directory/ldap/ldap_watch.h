// ldap_watch.h - a watch of one registry object in an LDAP server.
#ifndef ORV_DIRECTORY_LDAP_LDAP_WATCH_H
#define ORV_DIRECTORY_LDAP_LDAP_WATCH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "directory/ldap/ldap_connection.h"
#include "directory/object_watch.h"

namespace orv {

// Learns of the object's commits from the server, without asking it again
// and again: an LDAP Sync search in refreshAndPersist mode (RFC 4533) for
// the object's commit entry, which the server answers with one message per
// change of that entry (every commit is one modify of it) and nothing in
// between. OpenLDAP serves it where the syncprov overlay is loaded, as it is
// on every provider of a replicated pair. A server without it refuses the
// search's critical control; then, and only then, the watch reads the
// commit entry's generation every kPollPeriod instead.
//
// The search has a connection of its own; the reads of a state have another
// (LdapConnection, the caller's credentials). A read is one search of the
// commit entry, whose generation and stream map come together, then the
// segment entries that map names (RegistryObject): segments are never
// changed, so a read never mixes two commits. A connection that dropped is
// opened again every kRetryPeriod, and the first Wait after it returns 1 so
// that the caller reads what it missed.
class LdapWatch : public ObjectWatch {
 public:
  static constexpr std::chrono::milliseconds kPollPeriod{1000};
  static constexpr std::chrono::milliseconds kRetryPeriod{500};
  // How long one wait for the server's messages lasts before a cancel is
  // looked for.
  static constexpr std::chrono::milliseconds kSlice{100};

  // Connects twice to the tree's servers. The object's entry must exist:
  // ORVDIR_ERR_NO_SUCH_OBJECT; the codes of LdapConnection::Open.
  static int32_t Open(const std::string &tree, const std::string &object_dn,
                      std::unique_ptr<ObjectWatch> *out);
  ~LdapWatch() override;

  int32_t Wait(int32_t timeout_ms) override;
  int32_t Read(Snapshot *snapshot) override;
  void Cancel() override;

 private:
  enum class Mode { kStopped, kPersistent, kPolling };
  LdapWatch(std::unique_ptr<LdapConnection> notices, std::unique_ptr<LdapConnection> reads,
            std::string object_dn);
  // Starts the sync search; false when the server could not be reached.
  bool StartSearch();
  // Takes the next message of the search, waiting at most `wait`: 1 when it
  // tells of a change, 0 when none came.
  int TakeMessage(std::chrono::milliseconds wait);
  // Reads the commit entry's generation: 1 when it differs from the last
  // one read, 0 when not, -1 when the server could not be reached.
  int Poll();
  // Sleeps until `until`, or until cancelled; false when cancelled.
  bool SleepUntil(std::chrono::steady_clock::time_point until);
  void Abandon();

  std::unique_ptr<LdapConnection> notices_;
  std::unique_ptr<LdapConnection> reads_;
  const std::string object_dn_;
  const std::string commit_dn_;
  Mode mode_ = Mode::kStopped;
  int message_id_ = -1;
  uint64_t search_session_ = 0;  // the connection the search went out on
  bool owe_notice_ = false;  // a reconnect: the caller may have missed commits
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::time_point poll_at_{};
  bool polled_ = false;
  std::string polled_generation_;

  std::mutex cancel_mutex_;
  std::condition_variable cancel_signal_;
  bool cancelled_ = false;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_WATCH_H
