// ldap_stream.cc - a stream's calls, passed to its registry object under
// the session's streams mutex.
#include "directory/ldap/ldap_stream.h"

#include "orvdir.h"

namespace orv {

LdapStream::LdapStream(std::shared_ptr<LdapSession> session,
                       std::shared_ptr<RegistryObject> object, std::string name, bool writable)
    : session_(std::move(session)),
      object_(std::move(object)),
      name_(std::move(name)),
      writable_(writable) {}

LdapStream::~LdapStream() {
  if (!closed_) (void)Close();
}

int64_t LdapStream::ReadAt(uint64_t offset, void *buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  return object_->ReadAt(name_, offset, buffer, count);
}

int64_t LdapStream::WriteAt(uint64_t offset, const void *buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (!writable_) return -1;
  return object_->WriteAt(name_, offset, buffer, count);
}

int64_t LdapStream::Size() {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  return object_->Size(name_);
}

bool LdapStream::Truncate(uint64_t size) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  return writable_ && object_->Truncate(name_, size);
}

int32_t LdapStream::Lock() { return Take(false); }

int32_t LdapStream::LockOnCommit() { return Take(true); }

int32_t LdapStream::Take(bool on_commit) {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (locked_) return ORVDIR_OK;
  const int32_t result = session_->TakeLock(*object_, name_, on_commit);
  if (result == ORVDIR_OK) locked_ = true;
  return result;
}

int32_t LdapStream::CommitAndUnlock() {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (!locked_) return ORVDIR_ERR_BAD_ARGUMENT;
  locked_ = false;
  return session_->Commit(*object_, name_);
}

bool LdapStream::Close() {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  if (closed_) return true;
  closed_ = true;
  // While another stream of the object stays open in this session, its
  // writes ride with that one's next commit (an open that sets up fresh
  // streams is then one write); the last stream to close sends them.
  const bool last = object_.use_count() == 1;
  const bool committed = !last || session_->Commit(*object_, "") == ORVDIR_OK;
  if (locked_) session_->ReleaseLock(*object_, name_);
  locked_ = false;
  return committed && !object_->failed();
}

}  // namespace orv
