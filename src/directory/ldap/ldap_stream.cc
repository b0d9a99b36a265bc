// ldap_stream.cc - chunk arithmetic over buffered writes.
#include "directory/ldap/ldap_stream.h"

#include <ldap.h>

#include <algorithm>
#include <cstring>

#include "directory/ldap/ldap_layout.h"
#include "orvdir.h"

namespace orv {

namespace {

using Write = LdapConnection::Write;
namespace layout = ldap_layout;
constexpr uint64_t kChunk = layout::kChunkSize;

}  // namespace

LdapStream::LdapStream(std::shared_ptr<LdapSession> session, std::string object_dn,
                       std::string value_dn, uint64_t size, uint64_t chunk_count,
                       bool writable)
    : session_(std::move(session)),
      object_dn_(std::move(object_dn)),
      value_dn_(std::move(value_dn)),
      writable_(writable),
      size_(size),
      committed_size_(size),
      chunk_count_(std::max(chunk_count, layout::ChunkCount(size))),
      zero_from_(size) {}

LdapStream::~LdapStream() {
  if (!closed_) {
    std::lock_guard<std::mutex> lock(session_->streams_mutex());
    session_->Forget(this);
  }
  if (!lock_token_.empty()) session_->ReleaseLock(value_dn_, lock_token_);
}

bool LdapStream::Fetch(uint64_t first, uint64_t last, std::map<uint64_t, std::string> *into) {
  // Nothing past the cut is fetched: it reads as zeros.
  if (first * kChunk >= zero_from_) return true;
  last = std::min(last, (zero_from_ - 1) / kChunk);
  const std::string filter =
      first == last ? "(" + std::string(layout::kChunk) + "=" + std::to_string(first) + ")"
                    : "(&(" + std::string(layout::kChunk) + ">=" + std::to_string(first) + ")(" +
                          layout::kChunk + "<=" + std::to_string(last) + "))";
  std::vector<LdapConnection::Entry> entries;
  const int code = session_->connection().Search(value_dn_, LDAP_SCOPE_ONELEVEL, filter,
                                                 {layout::kChunk, layout::kChunkData}, &entries);
  if (code != LDAP_SUCCESS) {
    session_->NoteReadFailure();
    return false;
  }
  std::set<uint64_t> seen;
  for (const LdapConnection::Entry &entry : entries) {
    const std::string &number = entry.First(layout::kChunk);
    if (number.empty()) return false;
    const uint64_t index = std::stoull(number);
    if (index < first || index > last) continue;
    std::string bytes = entry.First(layout::kChunkData);
    if (index * kChunk + bytes.size() > zero_from_) bytes.resize(zero_from_ - index * kChunk);
    seen.insert(index);
    if (chunks_.count(index) == 0) (*into)[index] = std::move(bytes);
  }
  // Every chunk below the stream's end exists: one missing is damage.
  for (uint64_t index = first; index <= last; ++index) {
    if (chunks_.count(index) == 0 && seen.count(index) == 0) return false;
  }
  return true;
}

bool LdapStream::Load(uint64_t index, std::string **chunk) {
  auto found = chunks_.find(index);
  if (found == chunks_.end()) {
    if (index * kChunk < zero_from_) {
      if (!Fetch(index, index, &chunks_)) return false;
    }
    found = chunks_.emplace(index, std::string()).first;
  }
  *chunk = &found->second;
  return true;
}

void LdapStream::Dirty(uint64_t index) {
  dirty_.insert(index);
  session_->MarkDirty(this);
}

bool LdapStream::GrowTo(uint64_t size) {
  // The old last chunk, when partly filled, grows with zeros and must be
  // rewritten; chunks wholly past the old end are written as zeros at commit.
  if (size_ % kChunk != 0) {
    std::string *chunk = nullptr;
    if (!Load(size_ / kChunk, &chunk)) return false;
    Dirty(size_ / kChunk);
  }
  size_ = size;
  size_changed_ = true;
  session_->MarkDirty(this);
  return true;
}

int64_t LdapStream::ReadAt(uint64_t offset, void *buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (failed_) return -1;
  if (offset >= size_ || count == 0) return 0;
  const uint64_t take = std::min<uint64_t>(count, size_ - offset);
  const uint64_t first = offset / kChunk;
  const uint64_t last = (offset + take - 1) / kChunk;
  uint64_t missing_first = last + 1, missing_last = first;
  for (uint64_t index = first; index <= last; ++index) {
    if (chunks_.count(index) == 0) {
      missing_first = std::min(missing_first, index);
      missing_last = std::max(missing_last, index);
    }
  }
  // What was read is not kept: the holder's image above keeps it.
  std::map<uint64_t, std::string> fetched;
  if (missing_first <= missing_last && !Fetch(missing_first, missing_last, &fetched)) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint64_t index = first; index <= last; ++index) {
    const std::string *bytes = nullptr;
    auto here = chunks_.find(index);
    if (here != chunks_.end()) {
      bytes = &here->second;
    } else {
      auto there = fetched.find(index);
      if (there != fetched.end()) bytes = &there->second;
    }
    const uint64_t start = std::max(offset, index * kChunk);
    const uint64_t end = std::min(offset + take, (index + 1) * kChunk);
    for (uint64_t at = start; at < end; ++at) {
      const uint64_t within = at - index * kChunk;
      out[at - offset] = bytes != nullptr && within < bytes->size()
                             ? static_cast<uint8_t>((*bytes)[within])
                             : 0;
    }
  }
  return static_cast<int64_t>(take);
}

int64_t LdapStream::WriteAt(uint64_t offset, const void *buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (!writable_ || failed_) return -1;
  if (offset > kMaxValueSize || count > kMaxValueSize - offset) return -1;
  if (count == 0) return 0;
  const uint64_t end = offset + count;
  if (end > size_ && !GrowTo(end)) return -1;
  const auto *in = static_cast<const uint8_t *>(buffer);
  for (uint64_t index = offset / kChunk; index <= (end - 1) / kChunk; ++index) {
    const uint64_t start = index * kChunk;
    const uint64_t length = layout::ChunkLength(index, size_);
    const bool whole = offset <= start && end >= start + length;
    std::string *chunk = nullptr;
    if (whole) {
      chunk = &chunks_[index];
    } else if (!Load(index, &chunk)) {
      return -1;
    }
    chunk->resize(length, '\0');
    const uint64_t from = std::max(offset, start);
    const uint64_t to = std::min(end, start + length);
    std::memcpy(chunk->data() + (from - start), in + (from - offset), to - from);
    Dirty(index);
  }
  return count;
}

int64_t LdapStream::Size() {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  return failed_ ? -1 : static_cast<int64_t>(size_);
}

bool LdapStream::Truncate(uint64_t size) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (!writable_ || failed_ || size > kMaxValueSize) return false;
  if (size > size_) return GrowTo(size);
  if (size == size_) return true;
  if (size % kChunk != 0) {
    std::string *chunk = nullptr;
    if (!Load(size / kChunk, &chunk)) return false;
    chunk->resize(size % kChunk);
    Dirty(size / kChunk);
  }
  chunks_.erase(chunks_.lower_bound(layout::ChunkCount(size)), chunks_.end());
  dirty_.erase(dirty_.lower_bound(layout::ChunkCount(size)), dirty_.end());
  zero_from_ = std::min(zero_from_, size);
  size_ = size;
  size_changed_ = true;
  session_->MarkDirty(this);
  return true;
}

bool LdapStream::DeleteChunksFrom(LdapConnection &connection, const std::string &value_dn,
                                  uint64_t count) {
  std::vector<LdapConnection::Entry> entries;
  const int code = connection.Search(value_dn, LDAP_SCOPE_ONELEVEL,
                                     "(" + std::string(layout::kChunk) + ">=" +
                                         std::to_string(count) + ")",
                                     {layout::kChunk}, &entries);
  if (code != LDAP_SUCCESS) return false;
  for (const LdapConnection::Entry &entry : entries) {
    const int deleted = connection.Apply(Write{Write::kDelete, entry.dn, {}, ""});
    if (deleted != LDAP_SUCCESS && deleted != LDAP_NO_SUCH_OBJECT) return false;
  }
  return true;
}

void LdapStream::ReleaseChunksPastEnd() {
  const uint64_t wanted = layout::ChunkCount(committed_size_);
  if (chunk_count_ <= wanted) return;
  // The count goes down first, so no entry below it is ever missing.
  const int code = session_->connection().Apply(
      Write{Write::kModify, value_dn_,
            {{LDAP_MOD_REPLACE, layout::kChunkCount, {std::to_string(wanted)}}}, ""});
  if (code != LDAP_SUCCESS) return;
  chunk_count_ = wanted;
  (void)DeleteChunksFrom(session_->connection(), value_dn_, wanted);
}

void LdapStream::AppendWrites(std::vector<Write> *writes) {
  const uint64_t existing = chunk_count_;
  const uint64_t wanted = layout::ChunkCount(size_);
  auto put = [&](uint64_t index, std::string bytes) {
    bytes.resize(layout::ChunkLength(index, size_), '\0');
    if (index < existing) {
      writes->push_back(Write{Write::kModify, layout::ChunkDn(index, value_dn_),
                              {{LDAP_MOD_REPLACE, layout::kChunkData, {std::move(bytes)}}},
                              ""});
    } else {
      writes->push_back(Write{Write::kAdd, layout::ChunkDn(index, value_dn_),
                              {{LDAP_MOD_ADD, "objectClass", {layout::kChunkClass}},
                               {LDAP_MOD_ADD, layout::kChunk, {std::to_string(index)}},
                               {LDAP_MOD_ADD, layout::kChunkData, {std::move(bytes)}}},
                              ""});
    }
  };
  for (uint64_t index : dirty_) {
    if (index < wanted) put(index, chunks_[index]);
  }
  // Chunks past the last cut hold stale bytes, and chunks past the old end
  // do not exist: both become zeros unless written above.
  for (uint64_t index = layout::ChunkCount(zero_from_); index < wanted; ++index) {
    if (dirty_.count(index) == 0) put(index, std::string());
  }
  std::vector<LdapConnection::Change> changes;
  if (size_changed_ && size_ != committed_size_) {
    changes.push_back({LDAP_MOD_REPLACE, layout::kStreamSize, {std::to_string(size_)}});
  }
  if (wanted > existing) {
    changes.push_back({LDAP_MOD_REPLACE, layout::kChunkCount, {std::to_string(wanted)}});
  }
  if (!changes.empty()) writes->push_back(Write{Write::kModify, value_dn_, changes, ""});
}

void LdapStream::Committed(bool keep_chunks) {
  committed_size_ = size_;
  chunk_count_ = std::max(chunk_count_, layout::ChunkCount(size_));
  zero_from_ = size_;
  dirty_.clear();
  size_changed_ = false;
  if (!keep_chunks) chunks_.clear();
}

void LdapStream::FailPending() {
  failed_ = true;
  dirty_.clear();
  chunks_.clear();
}

int32_t LdapStream::Lock() {
  if (!lock_token_.empty()) return ORVDIR_OK;
  std::string token;
  const int32_t result = session_->TakeLock(value_dn_, &token);
  if (result == ORVDIR_OK) lock_token_ = token;
  return result;
}

bool LdapStream::Close() {
  bool committed;
  {
    std::lock_guard<std::mutex> lock(session_->streams_mutex());
    committed = !failed_ && session_->CommitLocked(this) == ORVDIR_OK;
    if (committed && writable_) ReleaseChunksPastEnd();
    session_->Forget(this);
    closed_ = true;
  }
  if (!lock_token_.empty()) session_->ReleaseLock(value_dn_, lock_token_);
  lock_token_.clear();
  return committed;
}

}  // namespace orv
