// ldap_stream.h - one open stream value of a registry kept in an LDAP server.
#ifndef ORV_DIRECTORY_LDAP_LDAP_STREAM_H
#define ORV_DIRECTORY_LDAP_LDAP_STREAM_H

#include <cstdint>
#include <memory>
#include <string>

#include "directory/ldap/ldap_session.h"
#include "directory/ldap/registry_object.h"
#include "platform/stream.h"

namespace orv {

// One stream of a RegistryObject (ldap_layout.h). Reads and writes go to
// the object, which keeps the writes until the session commits them (at the
// end of an export, or when the object's last open stream closes); reads,
// through any stream of the object in the session, see them at once.
// Once a commit failed the object fails every call: the caller closes and
// reopens it.
class LdapStream : public Stream {
 public:
  LdapStream(std::shared_ptr<LdapSession> session, std::shared_ptr<RegistryObject> object,
             std::string name, bool writable);
  ~LdapStream() override;

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override;
  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override;
  int64_t Size() override;
  bool Truncate(uint64_t size) override;
  int32_t Lock() override;
  int32_t LockOnCommit() override;
  int32_t CommitAndUnlock() override;
  bool Close() override;

 private:
  int32_t Take(bool on_commit);

  // Declared first, so that the object goes before the session it uses.
  std::shared_ptr<LdapSession> session_;
  std::shared_ptr<RegistryObject> object_;
  const std::string name_;
  const bool writable_;
  bool locked_ = false;
  bool closed_ = false;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_STREAM_H
