// peer_providers.cc - contextCSN comparisons between the providers of a tree.
#include "directory/ldap/peer_providers.h"

#include "directory/ldap/ldap_api.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "directory/ldap/ldap_layout.h"
#include "orvdir.h"

namespace orv {

namespace {

// Makes a writer wait until the other providers of a replicated tree have caught up with the one
// it wrote to. WaitForPeers takes the writer's CSNs once and polls each other provider until its
// CSNs cover them, while WaitForGeneration polls one entry for its generation number. Both hold
// mutex_ for the whole wait, because the helpers they call change the shared peer connections, the
// retry times and the cached suffix without locking. The first provider that is down or too late
// ends the wait with false.
constexpr const char *kContextCsn = "contextCSN";
constexpr const char *kNamingContexts = "namingContexts";

bool SameText(const std::string &a, size_t from, const std::string &b) {
  if (a.size() - from != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[from + i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether dn is the suffix or below it (DNs as the server spells them, but
// for the case of their letters).
bool IsUnder(const std::string &dn, const std::string &suffix) {
  if (dn.size() == suffix.size()) return SameText(dn, 0, suffix);
  // The comma keeps a suffix from matching in the middle of a name: "ou=a,dc=x" is under "dc=x",
  // but "ou=a,adc=x" is not, as the character before its last four is an "a".
  return dn.size() > suffix.size() && dn[dn.size() - suffix.size() - 1] == ',' &&
         SameText(dn, dn.size() - suffix.size(), suffix);
}

}  // namespace

// The retry times start at the clock's epoch, so no provider counts as down before it has been
// tried. The sizes are read from the member urls_, which must stay declared ahead of the two
// vectors.
PeerProviders::PeerProviders(const std::string &tree)
    : urls_(LdapConnection::TreeUrls(tree)),
      peers_(urls_.size()),
      down_until_(urls_.size()) {}

bool PeerProviders::FindSuffix(LdapConnection &connection) {
  if (!suffix_.empty()) return true;
  std::vector<LdapConnection::Entry> entries;
  if (connection.Search("", LDAP_SCOPE_BASE, "(objectClass=*)", {kNamingContexts}, &entries) !=
          LDAP_SUCCESS ||
      entries.empty()) {
    return false;
  }
  auto found = entries.front().values.find(kNamingContexts);
  if (found == entries.front().values.end()) return false;
  // Contexts can nest, so the longest one that holds the base wins: for "ou=a,dc=x,dc=y", the
  // context "dc=x,dc=y" is taken over "dc=y". The result is kept and used for the peers as well.
  for (const std::string &context : found->second) {
    if (IsUnder(connection.base(), context) && context.size() > suffix_.size()) suffix_ = context;
  }
  return !suffix_.empty();
}

bool PeerProviders::ReadCsns(LdapConnection &connection, Csns *csns) {
  csns->clear();
  if (!FindSuffix(connection)) return false;
  std::vector<LdapConnection::Entry> entries;
  if (connection.Search(suffix_, LDAP_SCOPE_BASE, "(objectClass=*)", {kContextCsn}, &entries) !=
          LDAP_SUCCESS ||
      entries.empty()) {
    return false;
  }
  auto found = entries.front().values.find(kContextCsn);
  if (found == entries.front().values.end()) return true;
  // "YYYYmmddHHMMSS.uuuuuuZ#count#sid#mod": fixed widths, so the newer is
  // the greater string.
  for (const std::string &csn : found->second) {
    const size_t first = csn.find('#');
    const size_t second = first == std::string::npos ? first : csn.find('#', first + 1);
    const size_t third = second == std::string::npos ? second : csn.find('#', second + 1);
    if (third == std::string::npos) continue;
    (*csns)[csn.substr(second + 1, third - second - 1)] = csn;
  }
  return true;
}

// A server id that only the peer knows does not matter, but one missing from the peer counts as
// behind. With ours {1: A, 2: B}, a peer holding only {1: A} does not cover it, however new its A
// is.
bool PeerProviders::Covers(const Csns &theirs, const Csns &ours) {
  for (const auto &[sid, csn] : ours) {
    auto found = theirs.find(sid);
    if (found == theirs.end() || found->second < csn) return false;
  }
  return true;
}

void PeerProviders::MarkDown(size_t index) {
  // This destroys the connection, so a pointer that Peer returned earlier for this index must not
  // be used afterwards.
  peers_[index].reset();
  down_until_[index] = std::chrono::steady_clock::now() + kDownFor;
}

LdapConnection *PeerProviders::Peer(size_t index) {
  if (peers_[index] != nullptr) return peers_[index].get();
  if (std::chrono::steady_clock::now() < down_until_[index]) return nullptr;
  std::unique_ptr<LdapConnection> peer;
  if (LdapConnection::Open(urls_[index], &peer) != ORVDIR_OK) {
    MarkDown(index);
    return nullptr;
  }
  peers_[index] = std::move(peer);
  return peers_[index].get();
}

PeerProviders::Wait PeerProviders::WaitUntilCovered(size_t index, const Csns &ours,
                                                    std::chrono::milliseconds wait,
                                                    LdapConnection *provider) {
  const auto start = std::chrono::steady_clock::now();
  // Replication takes about a millisecond on a near network: poll often
  // at first, then back off.
  auto pause = std::chrono::microseconds(100);
  // Peer is asked again in each round rather than once. The CSNs are compared before the time is
  // checked, so even a wait of zero gets one full comparison. The pauses run 100, 200, 400, 800
  // and then 1000 microseconds.
  while (true) {
    LdapConnection *peer = Peer(index);
    if (peer == nullptr) return Wait::kPeerDown;
    Csns theirs;
    if (!ReadCsns(*peer, &theirs)) {
      MarkDown(index);
      return Wait::kPeerDown;
    }
    if (Covers(theirs, ours)) return Wait::kCovered;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > wait) return Wait::kLagging;
    // A peer that does not get the change may wait for a provider that
    // died before it sent it.
    Csns still;
    if (provider != nullptr && waited > kProviderCheckAfter && !ReadCsns(*provider, &still)) {
      return Wait::kProviderLost;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
}

bool PeerProviders::WaitForGeneration(LdapConnection &connection, const std::string &dn,
                                      uint64_t generation) {
  if (!replicated()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const int current = connection.server();
  if (current < 0) return false;
  for (size_t index = 0; index < urls_.size(); ++index) {
    if (static_cast<int>(index) == current) continue;
    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::microseconds(100);
    while (true) {
      LdapConnection *peer = Peer(index);
      if (peer == nullptr) return false;
      std::vector<LdapConnection::Entry> entries;
      const int code =
          peer->Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", {ldap_layout::kGeneration}, &entries);
      if (LdapConnection::IsConnectionLoss(code)) {
        MarkDown(index);
        return false;
      }
      // An entry that is absent, or a generation that cannot be parsed, counts as 0, which means
      // not there yet. Only a lost connection marks the peer down; other search errors are polled
      // again until the time runs out.
      uint64_t theirs = 0;
      if (code == LDAP_SUCCESS && !entries.empty() &&
          !ldap_layout::ParseDecimal(entries.front().First(ldap_layout::kGeneration), &theirs)) {
        theirs = 0;
      }
      if (theirs >= generation) break;
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited > kPeerWait) return false;
      // A peer that does not get the change may wait for a provider that
      // died before it sent it.
      Csns still;
      if (waited > kProviderCheckAfter && !ReadCsns(connection, &still)) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
  }
  return true;
}

bool PeerProviders::WaitForPeers(LdapConnection &connection) {
  if (!replicated()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const int current = connection.server();
  Csns ours;
  // Our CSNs are read once, before the loop, so changes that reach this server later do not
  // lengthen the wait. kPeerWait applies to each peer in turn: with three providers, two slow
  // peers can take nearly twice that long.
  if (current < 0 || !ReadCsns(connection, &ours)) return false;
  for (size_t index = 0; index < urls_.size(); ++index) {
    if (static_cast<int>(index) == current) continue;
    if (WaitUntilCovered(index, ours, kPeerWait, &connection) != Wait::kCovered) return false;
  }
  return true;
}

}  // namespace orv
