// peer_providers.h - the other providers of a replicated tree, and waiting
// until they have what the one in use has.
#ifndef ORV_DIRECTORY_LDAP_PEER_PROVIDERS_H
#define ORV_DIRECTORY_LDAP_PEER_PROVIDERS_H

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/ldap/ldap_connection.h"

namespace orv {

// A tree string of several URLs names providers that replicate with each
// other (syncrepl, multi-provider). The store's connection writes to the
// primary (LdapConnection: the first URL in sorted order); this class keeps
// a connection of its own to each of the others and compares contextCSNs,
// the servers' own record of the newest change they hold from each server
// id.
//
// A write is acknowledged only once every other provider has every change
// the primary has, so losing any provider loses nothing acknowledged. A
// provider that does not answer, or lags more than kPeerWait, fails the
// wait: writes stop until it is back.
class PeerProviders {
 public:
  static constexpr std::chrono::milliseconds kPeerWait{5000};
  // A peer that has not got a change after this long makes the wait check
  // that the provider in use still answers.
  static constexpr std::chrono::milliseconds kProviderCheckAfter{20};
  // A provider found down is tried again after this long.
  static constexpr std::chrono::seconds kDownFor{1};

  explicit PeerProviders(const std::string &tree);
  PeerProviders(const PeerProviders &) = delete;
  PeerProviders &operator=(const PeerProviders &) = delete;

  bool replicated() const { return urls_.size() > 1; }

  // After a write the connection's server acknowledged: true once every
  // other provider holds all that server holds; false when one does not
  // answer, lags past kPeerWait, or that server went away first.
  bool WaitForPeers(LdapConnection &connection);
  // After a commit: true once every other provider's copy of the commit
  // entry `dn` shows `generation` or a later one. Read off the entry itself,
  // not contextCSN: a primary whose clock runs behind the CSNs it gave
  // before issues CSNs that leave contextCSN where it was, and that the
  // others' merges pass over, so only the entry tells that a follower took
  // the commit. False as for WaitForPeers.
  bool WaitForGeneration(LdapConnection &connection, const std::string &dn, uint64_t generation);
 private:
  using Csns = std::map<std::string, std::string>;  // server id -> newest CSN

  // The server's contextCSN values; false when it could not be read.
  bool ReadCsns(LdapConnection &connection, Csns *csns);
  // The naming context the tree lives in: contextCSN is kept on it.
  bool FindSuffix(LdapConnection &connection);
  static bool Covers(const Csns &theirs, const Csns &ours);
  // The connection to provider `index`; null while it is down.
  LdapConnection *Peer(size_t index);
  void MarkDown(size_t index);
  enum class Wait { kCovered, kPeerDown, kLagging, kProviderLost };
  // Waits until provider `index` covers `ours`, at most `wait`; checks now
  // and then that `provider` (when given) still answers.
  Wait WaitUntilCovered(size_t index, const Csns &ours, std::chrono::milliseconds wait,
                        LdapConnection *provider);

  std::mutex mutex_;
  const std::vector<std::string> urls_;
  std::vector<std::unique_ptr<LdapConnection>> peers_;
  std::vector<std::chrono::steady_clock::time_point> down_until_;
  std::string suffix_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_PEER_PROVIDERS_H
