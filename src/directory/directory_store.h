// directory_store.h - where a directory keeps its schema, objects and values.
#ifndef ORV_DIRECTORY_DIRECTORY_STORE_H
#define ORV_DIRECTORY_DIRECTORY_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory/object_watch.h"
#include "orvdir.h"
#include "platform/stream.h"

namespace orv {

// The storage under one directory: the local tree in a folder, memory, or
// an LDAP server.
// A store keeps what it is told and reports what is there; the rules of the
// directory (which code a situation gives, what must exist first) live once,
// in DirectoryClient, so that every store behaves alike. Names reach a store
// already checked as usable (NameCodec::IsUsable) and held (HoldsName).
// OpenStoreForTree picks the store from the tree string; a new backend is a
// subclass here and one case there.
//
// What a store must guarantee, beyond each operation's own contract:
//
// - A change the store reported done is kept: every later reader of the
//   same tree sees it. A change it reported failed left nothing half done:
//   a class list, an object or a new value appears whole or not at all.
// - A stream's transfers are its own: a write that returned its count is
//   read back by every stream of the same value opened afterwards (on a
//   store that buffers writes, LDAP: at once in the same context, elsewhere
//   once CommitStreams or the close of the object's last open stream sent
//   them), and Truncate and Size see every write before them.
// - A value's lock (Stream::Lock) is held by one open stream at a time and
//   ends when that stream is closed or its holder dies, whatever way the
//   process ends: a registry left by a crashed program opens again.
//   IsValueLocked sees every holder that can reach the value, in other
//   processes too where the store is shared.
// - On Windows the caller gets a real file HANDLE and uses the system's file
//   functions on it (FileHandleStream::TakeHandle), so a store of a Windows
//   build hands out FileHandleStream streams, and its lock must be one the
//   system releases with the handle.
//
// Every operation returns 0 or a negative directory code; ORVDIR_ERR_IO when
// the storage itself failed.
class DirectoryStore {
 public:
  struct AttributeDefinition {
    uint32_t flags = 0;
    uint32_t syntax = 0;
  };
  struct ObjectState {
    std::string class_name;
    bool read_only = false;
    uint64_t size_limit = 0;  // bytes of all its streams together; 0: none
  };
  struct ObjectEntry {
    std::string name;
    std::string class_name;
  };

  virtual ~DirectoryStore() = default;

  // Whether the store has room for a usable name; the client refuses one it
  // has not with ORVDIR_ERR_BAD_NAME, as it refuses an unusable name.
  virtual bool HoldsName(const std::string &name) const {
    (void)name;
    return true;
  }

  // ORVDIR_ERR_ALREADY_EXISTS when the attribute is defined; then nothing changes.
  virtual int32_t DefineAttribute(const std::string &name, const AttributeDefinition &definition) = 0;
  // ORVDIR_ERR_NO_SUCH_ATTRIBUTE when the attribute is not defined.
  virtual int32_t ReadAttribute(const std::string &name, AttributeDefinition *definition) = 0;

  // A new class lists no attribute. ORVDIR_ERR_ALREADY_EXISTS when it exists.
  virtual int32_t CreateClass(const std::string &name) = 0;
  // ORVDIR_ERR_NO_SUCH_CLASS when the class does not exist.
  virtual int32_t ReadClass(const std::string &name, std::vector<std::string> *attributes) = 0;
  // Replaces the class's list as one step: readers see the old or the new list.
  virtual int32_t WriteClass(const std::string &name, const std::vector<std::string> &attributes) = 0;

  // A new object has no values and is writable; it appears whole or not at
  // all. ORVDIR_ERR_ALREADY_EXISTS when it exists.
  virtual int32_t CreateObject(const std::string &name, const std::string &class_name) = 0;
  // Removes the object with all its values. ORVDIR_ERR_NO_SUCH_OBJECT.
  virtual int32_t RemoveObject(const std::string &name) = 0;
  virtual int32_t ReadObject(const std::string &name, ObjectState *state) = 0;
  virtual int32_t SetReadOnly(const std::string &name, bool read_only) = 0;
  // The limit its commits keep to (see OrvDirSetSizeLimit); only a store
  // that enforces one has it.
  virtual int32_t SetSizeLimit(const std::string &name, uint64_t bytes) {
    (void)name;
    (void)bytes;
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  // Every object, in byte order of the names.
  virtual int32_t ListObjects(std::vector<ObjectEntry> *objects) = 0;

  // 1 when the object's attribute has a value, 0 when not; ORVDIR_ERR_BAD_NAME
  // when it has none and cannot get one, because the file system ignores case
  // and another attribute's value holds its place.
  virtual int32_t HasValue(const std::string &object, const std::string &attribute) = 0;
  // Gives the attribute an empty value; ORVDIR_ERR_VALUE_EXISTS when it has
  // one, ORVDIR_ERR_BAD_NAME as for HasValue.
  virtual int32_t CreateEmptyValue(const std::string &object, const std::string &attribute) = 0;
  // Opens the value; writes are refused unless writable. ORVDIR_ERR_NO_SUCH_VALUE.
  virtual int32_t OpenValue(const std::string &object, const std::string &attribute,
                            bool writable, std::unique_ptr<Stream> *stream) = 0;
  // 1 when an open stream holds the value's lock, 0 when none does.
  virtual int32_t IsValueLocked(const std::string &object, const std::string &attribute) = 0;
  // Sends the writes its streams buffered, all or none (OrvDirCommitStreams).
  // Stores whose streams write through have nothing to send.
  virtual int32_t CommitStreams() { return 0; }

  // The faults in how the store keeps the object's values, beside their
  // bytes (LDAP: its commit and chunk entries); reads only. Stores that keep
  // nothing of their own: ORVDIR_ERR_NOT_SUPPORTED.
  virtual int32_t CheckObject(const std::string & /*object*/,
                              std::vector<std::string> * /*problems*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }

  // A watch of the object's stream values (object_watch.h); the object must
  // exist (ORVDIR_ERR_NO_SUCH_OBJECT). Stores that cannot tell of changes:
  // ORVDIR_ERR_NOT_SUPPORTED.
  virtual int32_t WatchObject(const std::string & /*object*/,
                              std::unique_ptr<ObjectWatch> * /*watch*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }

  // Machine identities, where the store has accounts of its own (LDAP):
  // the bind DN an identity has, a new identity that binds with the
  // password, and leave for one to open an object's registry. Other stores
  // have no accounts: ORVDIR_ERR_NOT_SUPPORTED.
  virtual int32_t MachineDn(const std::string & /*name*/, std::string * /*bind_dn*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t CreateMachine(const std::string & /*name*/, const std::string & /*password*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t GrantObject(const std::string & /*machine*/, const std::string & /*object*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }

  // The administrator's side of the identities (orvdir.h): the tree's
  // machines, an identity's grants and an object's grantees (each in byte
  // order of the names), taking a grant back, removing an identity with
  // its grants, a new password.
  struct MachineEntry {
    std::string name;  // "" for a grantee that is no identity of this tree
    std::string bind_dn;
  };
  virtual int32_t ListMachines(std::vector<MachineEntry> * /*machines*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t ListGrants(const std::string & /*machine*/,
                             std::vector<ObjectEntry> * /*objects*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t ListGrantees(const std::string & /*object*/,
                               std::vector<MachineEntry> * /*machines*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t RevokeObject(const std::string & /*machine*/, const std::string & /*object*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t RemoveMachine(const std::string & /*machine*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  virtual int32_t SetMachinePassword(const std::string & /*machine*/,
                                     const std::string & /*password*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }

  // Locks as the store records them, where a holder can outlive its
  // process there (LDAP: a holder value in the registry's commit entry).
  // Where the lock is the system's and ends with its holder (a folder,
  // memory): ORVDIR_ERR_NOT_SUPPORTED.
  struct LockEntry {
    std::string attribute;
    std::string holder;   // as stored
    std::string machine;  // "" when the stored holder cannot be read
    int64_t pid = 0;
    uint64_t start = 0;
    bool this_machine = false;
    int32_t state = 0;    // ORVDIR_HOLDER_ALIVE, _DEAD or _UNKNOWN
    std::string claim;    // a contender's claim on it not answered yet, or ""
  };
  virtual int32_t ListLocks(const std::string & /*object*/, std::vector<LockEntry> * /*locks*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  // Removes the lock of a dead holder of the value; ORVDIR_ERR_LOCKED while
  // it lives (OrvDirBreakDeadLock).
  virtual int32_t BreakDeadLock(const std::string & /*object*/, const std::string & /*attribute*/,
                                bool * /*removed*/) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
};

}  // namespace orv

#endif  // ORV_DIRECTORY_DIRECTORY_STORE_H
