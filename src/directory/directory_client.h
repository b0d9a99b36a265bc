// directory_client.h - the directory's rules over one store.
#ifndef ORV_DIRECTORY_DIRECTORY_CLIENT_H
#define ORV_DIRECTORY_DIRECTORY_CLIENT_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/directory_store.h"
#include "directory/request_buffer.h"
#include "platform/winapi.h"

namespace orv {

// One directory context's view of its tree. It decides every directory code
// (the same for every store): names are checked first (ORVDIR_ERR_BAD_NAME
// for a name that is not usable or that the store has no room for),
// then what must exist, then what may change. A call that fails changes
// nothing. Thread-safe; changes to the schema and to values made through one
// client are serialised, so "check, then change" holds within the process.
class DirectoryClient {
 public:
  explicit DirectoryClient(std::unique_ptr<DirectoryStore> store);

  // A client over the store that the tree string names (OpenStoreForTree,
  // which creates the tree only when `create` says so).
  static int32_t Open(const std::string &tree, std::shared_ptr<DirectoryClient> *client,
                      bool create = true);

  int32_t CreateClass(const std::string &class_name);
  // ORVDIR_ERR_NO_SUCH_CLASS, then ORVDIR_ERR_ALREADY_EXISTS.
  int32_t CreateObject(const std::string &object, const std::string &class_name);
  // ORVDIR_ERR_LOCKED, removing nothing, while an open stream holds the
  // lock of one of the object's values.
  int32_t RemoveObject(const std::string &object);
  int32_t SetReadOnly(const std::string &object, bool read_only);
  int32_t SetSizeLimit(const std::string &object, uint64_t bytes);
  int32_t ListObjects(std::vector<DirectoryStore::ObjectEntry> *objects);

  // ORVDIR_ERR_ALREADY_EXISTS when the attribute is defined.
  int32_t DefineAttribute(const std::string &attribute, uint32_t flags, uint32_t syntax);
  // Applies the request's "add a value" changes: -601, -672, -603, then
  // ORVDIR_ERR_VALUE_EXISTS when an attribute already has a value (then no
  // value is added).
  int32_t ModifyObject(const std::string &object, const RequestBuffer &request);
  // Adds the request's class items to the class: -604, -603, -653.
  int32_t ModifyClass(const std::string &class_name, const RequestBuffer &request);

  // Opens a stream value at byte 0 into the process's stream table: -601,
  // -603, -602, then -128 for writing to a read-only object.
  int32_t OpenStream(const std::string &object, const std::string &attribute, uint32_t access,
                     StreamHandle *handle);
  // 1 when an open stream holds the value's lock, 0 when none does.
  int32_t IsStreamLocked(const std::string &object, const std::string &attribute);
  // The store's CheckObject, for a usable name.
  int32_t CheckObject(const std::string &object, std::vector<std::string> *problems) {
    if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
    return store_->CheckObject(object, problems);
  }
  // The store's WatchObject, for a usable name.
  int32_t WatchObject(const std::string &object, std::unique_ptr<ObjectWatch> *watch) {
    if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
    return store_->WatchObject(object, watch);
  }
  // The store's CommitStreams.
  int32_t CommitStreams() { return store_->CommitStreams(); }
  // The store's machine identities.
  int32_t MachineDn(const std::string &name, std::string *bind_dn) {
    return store_->MachineDn(name, bind_dn);
  }
  int32_t CreateMachine(const std::string &name, const std::string &password) {
    return store_->CreateMachine(name, password);
  }
  int32_t GrantObject(const std::string &machine, const std::string &object) {
    return store_->GrantObject(machine, object);
  }
  int32_t ListMachines(std::vector<DirectoryStore::MachineEntry> *machines) {
    return store_->ListMachines(machines);
  }
  int32_t ListGrants(const std::string &machine,
                     std::vector<DirectoryStore::ObjectEntry> *objects) {
    return store_->ListGrants(machine, objects);
  }
  int32_t ListGrantees(const std::string &object,
                       std::vector<DirectoryStore::MachineEntry> *machines) {
    if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
    return store_->ListGrantees(object, machines);
  }
  int32_t RevokeObject(const std::string &machine, const std::string &object) {
    if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
    return store_->RevokeObject(machine, object);
  }
  int32_t RemoveMachine(const std::string &machine) { return store_->RemoveMachine(machine); }
  int32_t SetMachinePassword(const std::string &machine, const std::string &password) {
    return store_->SetMachinePassword(machine, password);
  }
  // The store's record of locks, for usable names.
  int32_t ListLocks(const std::string &object, std::vector<DirectoryStore::LockEntry> *locks) {
    if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
    return store_->ListLocks(object, locks);
  }
  int32_t BreakDeadLock(const std::string &object, const std::string &attribute, bool *removed) {
    if (!Usable(object) || !Usable(attribute)) return ORVDIR_ERR_BAD_NAME;
    return store_->BreakDeadLock(object, attribute, removed);
  }

 private:
  // Finds the object and checks that its class lists attribute and that the
  // attribute is defined (ORVDIR_ERR_NO_SUCH_ATTRIBUTE otherwise).
  int32_t FindStreamAttribute(const std::string &object, const std::string &attribute,
                              DirectoryStore::ObjectState *state);

  bool Usable(const std::string &name) const;

  std::unique_ptr<DirectoryStore> store_;
  std::mutex change_mutex_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_DIRECTORY_CLIENT_H
