// ldap_stream.h - a stream value kept as chunk entries of an LDAP server.
#ifndef ORV_DIRECTORY_LDAP_LDAP_STREAM_H
#define ORV_DIRECTORY_LDAP_LDAP_STREAM_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/ldap_session.h"
#include "platform/stream.h"

namespace orv {

// One open stream value (ldap_layout.h). Writes and cuts are buffered as
// whole chunks and reach the server when the session commits (at the end of
// an export) or when the stream closes; reads see them at once. A chunk
// about to be committed is never read from the server again, and while the
// session holds a lock on the object the chunks it wrote stay in memory, so
// the next write into them needs no read. What is read is not kept: the
// registry's image of the stream (storage) keeps that while it holds the
// lock. Once a commit failed the stream fails every call: the caller closes
// and reopens it.
class LdapStream : public Stream {
 public:
  // The largest value a stream grows to: the engine's offsets are 31 bits.
  static constexpr uint64_t kMaxValueSize = uint64_t{1} << 31;

  LdapStream(std::shared_ptr<LdapSession> session, std::string object_dn, std::string value_dn,
             uint64_t size, uint64_t chunk_count, bool writable);

  // Deletes the chunk entries at and past `count`, which a crash between a
  // cut's commit and its clean-up left behind. False when the server failed.
  static bool DeleteChunksFrom(LdapConnection &connection, const std::string &value_dn,
                               uint64_t count);
  ~LdapStream() override;

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override;
  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override;
  int64_t Size() override;
  bool Truncate(uint64_t size) override;
  int32_t Lock() override;
  bool Close() override;

  // For the session, under its streams mutex.
  const std::string &object_dn() const { return object_dn_; }
  void AppendWrites(std::vector<LdapConnection::Write> *writes);
  void Committed(bool keep_chunks);
  void FailPending();

 private:
  // The chunk's bytes, fetched when the server has them and they are not
  // here yet; false when the server failed.
  bool Load(uint64_t index, std::string **chunk);
  // Fetches the chunks [first, last] that are not here into *into.
  bool Fetch(uint64_t first, uint64_t last, std::map<uint64_t, std::string> *into);
  bool GrowTo(uint64_t size);
  // After a commit that cut the stream: the chunk entries past its end go.
  void ReleaseChunksPastEnd();
  void Dirty(uint64_t index);

  std::shared_ptr<LdapSession> session_;
  const std::string object_dn_;
  const std::string value_dn_;
  const bool writable_;
  uint64_t size_;
  uint64_t committed_size_;
  uint64_t chunk_count_;
  // Bytes at and past this offset read as zeros whatever the server's
  // chunks still hold: the stream was cut there since the last commit.
  uint64_t zero_from_;
  std::map<uint64_t, std::string> chunks_;
  std::set<uint64_t> dirty_;
  bool size_changed_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::string lock_token_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_STREAM_H
