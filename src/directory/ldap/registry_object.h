// registry_object.h - one registry object's streams as a session sees them.
#ifndef ORV_DIRECTORY_LDAP_REGISTRY_OBJECT_H
#define ORV_DIRECTORY_LDAP_REGISTRY_OBJECT_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/registry_state.h"

namespace orv {

// The commit of the registry this session read (its generation, holder,
// values and state), the writes made since, and the segments fetched. All
// streams of the object opened by one session share one RegistryObject, so
// a reader sees one commit throughout and a writer's streams commit
// together. Segments are fetched once: an id names the same bytes forever.
//
// Callers hold the session's streams mutex.
class RegistryObject {
 public:
  enum class Lock { kNone, kPending, kHeld };
  // How long a reader waits for a segment the map names but the server does
  // not have yet (a provider still catching up) before it fails.
  static constexpr std::chrono::milliseconds kMissingChunkWait{3000};
  // A stream at most this long is fetched whole by its first read.
  static constexpr uint64_t kWholeStreamFetch = uint64_t{2} << 20;

  struct Plan {
    std::vector<std::pair<uint64_t, std::string>> chunks;  // new segment entries
    std::string state;                                      // the new orvState
    std::vector<uint64_t> superseded;                       // ids the new state drops
  };

  // Segments are fetched through `connection`; without one (a test of the
  // page arithmetic) every segment not written here reads as unreadable.
  RegistryObject(LdapConnection *connection, std::string object_dn);

  const std::string &object_dn() const { return object_dn_; }
  const std::string &commit_dn() const { return commit_dn_; }

  // Takes the commit entry's values; false (with *problem) when its state
  // is damaged, and nothing is taken then.
  bool Load(const LdapConnection::Entry &entry, std::string *problem);
  std::chrono::steady_clock::time_point loaded_at() const { return loaded_at_; }
  uint64_t generation() const { return generation_; }
  bool HasValue(const std::string &name) const;
  // A value the server lists now.
  void AddValue(const std::string &name);
  // A value given to the object while one of its streams is open here: it
  // rides with the next commit, which lists it.
  void AddValueWithNextCommit(const std::string &name);
  bool values_changed() const { return values_changed_; }
  const std::vector<std::string> &values() const { return values_; }

  int64_t ReadAt(const std::string &name, uint64_t offset, void *buffer, uint32_t count);
  int64_t WriteAt(const std::string &name, uint64_t offset, const void *buffer, uint32_t count);
  int64_t Size(const std::string &name) const;
  bool Truncate(const std::string &name, uint64_t size);

  bool dirty() const { return dirty_; }
  bool failed() const { return failed_; }
  // The bytes the administrator lets the streams hold together (0: no
  // limit), and whether the writes since the last commit pass it: they
  // leave the streams longer than the limit and than they were.
  void set_size_limit(uint64_t bytes) { size_limit_ = bytes; }
  uint64_t size_limit() const { return size_limit_; }
  bool PassesSizeLimit() const;
  // The bytes of all the streams together, with the writes since the last
  // commit.
  uint64_t WorkingBytes() const;

  // The commit that makes the writes since the last one the next
  // generation: pages folded into new segments when too many ride along.
  // False when a segment it needs could not be read.
  bool PlanCommit(uint64_t next_generation, Plan *plan);
  // Gives the plan's chunk `index` the id `id` instead (one of the same
  // generation that no entry has yet), in the chunk list and in the state.
  void MoveChunk(Plan *plan, size_t index, uint64_t id);
  // The plan's commit is on the server as `generation`.
  void Committed(uint64_t generation, Plan *plan);
  // The server holds `generation` with the state of the last commit (a
  // commit that could not be acknowledged was taken back).
  void RolledBack(uint64_t generation) { generation_ = generation; }
  // The writes since the last commit are dropped and every call fails.
  void Abandon();
  const RegistryState &committed() const { return committed_; }
  // The ids dropped by earlier commits, not yet deleted.
  std::vector<uint64_t> &superseded() { return superseded_; }

  // The lock of one stream value as this session holds it: kPending
  // between an open that found it free and the first commit, which takes it
  // (lock and open mark in one write); kHeld once the server names us.
  struct ValueLock {
    Lock state = Lock::kNone;
    std::string holder;    // our orvHolder value: "NAME TOKEN"
    std::string expected;  // for kPending: the holder value that commit replaces ("" none)
  };
  std::map<std::string, ValueLock> locks;
  // The holder value stored for the stream as last read ("" when free).
  std::string StoredHolder(const std::string &name) const;
  void SetStoredHolders(std::vector<std::string> holders) { stored_holders_ = std::move(holders); }

 private:
  StreamState *Writable(const std::string &name);
  // The bytes of segment k of the stream (empty for one without an entry);
  // null when they could not be read.
  const std::string *Segment(const StreamState &stream, uint64_t k);
  // Fetches the entries of these ids into segments_.
  bool Fetch(const std::vector<uint64_t> &ids);
  bool PageBytes(const StreamState &stream, uint64_t page, std::string *out);
  bool Prefetch(const StreamState &stream, uint64_t first_byte, uint64_t end_byte);

  LdapConnection *connection_;
  const std::string object_dn_;
  const std::string commit_dn_;
  std::chrono::steady_clock::time_point loaded_at_{};
  uint64_t generation_ = 0;
  std::vector<std::string> stored_holders_;
  std::vector<std::string> values_;
  RegistryState committed_;
  RegistryState working_;
  std::map<uint64_t, std::string> segments_;
  std::map<uint64_t, uint32_t> segment_lengths_;  // what each fetched id's map entry claims
  std::vector<uint64_t> superseded_;
  // Damaged, or waited for once and not found: failed at once from then on.
  std::set<uint64_t> unreadable_;
  uint64_t size_limit_ = 0;
  bool dirty_ = false;
  bool values_changed_ = false;
  bool failed_ = false;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_REGISTRY_OBJECT_H
