// ldap_store.h - the directory kept in an OpenLDAP server.
#ifndef ORV_DIRECTORY_LDAP_LDAP_STORE_H
#define ORV_DIRECTORY_LDAP_LDAP_STORE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "directory/directory_store.h"
#include "directory/ldap/ldap_session.h"

namespace orv {

// The schema, objects and stream values of one tree below a base DN of an
// LDAP server (layout in ldap_layout.h, schema in orvdir-schema.ldif).
// Each call is one or a few LDAP operations; stream values are LdapStreams
// whose writes reach the server in one modify of the registry's commit
// entry per commit (LdapSession). Attribute definitions and what a class
// lists are read once per store: neither is ever taken back.
//
// Removing an object renames its subtree into the trash container (one
// operation whatever its size); the trash is emptied a bounded number of
// entries at a time by later removals and by opening the store.
class LdapStore : public DirectoryStore {
 public:
  // How many trash entries one call deletes at most.
  static constexpr int kPurgeBudget = 256;

  // Connects to the tree string's server; the codes of LdapConnection::Open.
  // With `create` it makes the containers below the base that are missing;
  // without, a base that lacks any of those every identity reads is
  // ORVDIR_ERR_NO_SUCH_TREE and nothing is written there.
  static int32_t Open(const std::string &tree, bool create, std::unique_ptr<LdapStore> *store);

  // A name whose encoding fits an RDN (ldap_layout::kMaxEncodedName).
  bool HoldsName(const std::string &name) const override;
  int32_t DefineAttribute(const std::string &name, const AttributeDefinition &definition) override;
  int32_t ReadAttribute(const std::string &name, AttributeDefinition *definition) override;
  int32_t CreateClass(const std::string &name) override;
  int32_t ReadClass(const std::string &name, std::vector<std::string> *attributes) override;
  int32_t WriteClass(const std::string &name, const std::vector<std::string> &attributes) override;
  int32_t CreateObject(const std::string &name, const std::string &class_name) override;
  int32_t RemoveObject(const std::string &name) override;
  int32_t ReadObject(const std::string &name, ObjectState *state) override;
  int32_t SetReadOnly(const std::string &name, bool read_only) override;
  int32_t SetSizeLimit(const std::string &name, uint64_t bytes) override;
  int32_t ListObjects(std::vector<ObjectEntry> *objects) override;
  int32_t HasValue(const std::string &object, const std::string &attribute) override;
  int32_t CreateEmptyValue(const std::string &object, const std::string &attribute) override;
  int32_t OpenValue(const std::string &object, const std::string &attribute, bool writable,
                    std::unique_ptr<Stream> *stream) override;
  int32_t IsValueLocked(const std::string &object, const std::string &attribute) override;
  int32_t CommitStreams() override;
  int32_t CheckObject(const std::string &object, std::vector<std::string> *problems) override;
  // An LdapWatch (ldap_watch.h) on connections of its own.
  int32_t WatchObject(const std::string &object, std::unique_ptr<ObjectWatch> *watch) override;
  int32_t MachineDn(const std::string &name, std::string *bind_dn) override;
  int32_t CreateMachine(const std::string &name, const std::string &password) override;
  int32_t GrantObject(const std::string &machine, const std::string &object) override;
  // The administrator's calls: each checks first that the bound identity
  // is the tree's administrator (LockAdmin::CheckAdministrator).
  int32_t ListMachines(std::vector<MachineEntry> *machines) override;
  int32_t ListGrants(const std::string &machine, std::vector<ObjectEntry> *objects) override;
  int32_t ListGrantees(const std::string &object, std::vector<MachineEntry> *machines) override;
  int32_t RevokeObject(const std::string &machine, const std::string &object) override;
  int32_t RemoveMachine(const std::string &machine) override;
  int32_t SetMachinePassword(const std::string &machine, const std::string &password) override;
  // Holders as the commit entry names them (lock_admin.h); listing needs
  // no more than reading the entry, breaking the administrator.
  int32_t ListLocks(const std::string &object, std::vector<LockEntry> *locks) override;
  int32_t BreakDeadLock(const std::string &object, const std::string &attribute,
                        bool *removed) override;

  // Deletes up to `budget` entries of the trash, the deepest first; an
  // entry that cannot be deleted is skipped.
  void PurgeTrash(int budget);

 private:
  explicit LdapStore(std::shared_ptr<LdapSession> session);
  int32_t EnsureContainers(bool create);

  std::string AttributeDn(const std::string &name) const;
  std::string ClassDn(const std::string &name) const;
  std::string ObjectDn(const std::string &name) const;
  // The entry at dn: 0, `missing` when it is not there, or a failure code.
  int32_t ReadEntry(const std::string &dn, const std::vector<std::string> &attributes,
                    int32_t missing, LdapConnection::Entry *entry);

  // The server's access rules hide the entries an identity may not read, and
  // a refusal must not tell a hidden object or machine from a missing one,
  // by its code or by the reason left for OrvDirLastErrorText.
  // Sees: 1 when this identity reads the entry at dn, 0 when it is missing or
  // hidden, or a failure code. RefusedChange: the code of a change of dn that
  // the server refused (noSuchObject, insufficientAccess), `missing` unless
  // the identity sees dn. RefusedAdd: the code of an add of dn that the
  // server refused (alreadyExists, insufficientAccess):
  // ORVDIR_ERR_ALREADY_EXISTS when the identity sees the entry in the way,
  // else ORVDIR_ERR_ACCESS_DENIED, whether the name is free or hidden.
  int32_t Sees(const std::string &dn);
  int32_t RefusedChange(int ldap_code, const std::string &dn, int32_t missing);
  int32_t RefusedAdd(int ldap_code, const std::string &dn);

  // The commit entry of an object, from the live object or the server; an
  // entry read here stays for the open that follows (LdapSession::kFreshFor).
  int32_t CommitEntry(const std::string &object_dn, LdapConnection::Entry *entry);

  std::shared_ptr<LdapSession> session_;
  const std::string base_;
  std::mutex cache_mutex_;
  std::map<std::string, AttributeDefinition> attributes_;
  std::map<std::string, std::vector<std::string>> classes_;
  struct Recent {
    std::chrono::steady_clock::time_point at;
    LdapConnection::Entry entry;
  };
  std::map<std::string, Recent> recent_commits_;
  // An object's class and read-only mark, as read a moment ago.
  static constexpr std::chrono::milliseconds kObjectFreshFor{250};
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, ObjectState>>
      recent_objects_;
  void ForgetObject(const std::string &name);

  // The machine a grantee DN names, or "" for one that is no identity here.
  std::string MachineNameOf(const std::string &grantee) const;
  // For the administrator's calls on a machine identity: the bound identity
  // is the administrator's and the identity is there; *dn is its bind DN.
  int32_t AdministeredMachine(const std::string &machine, std::string *dn);
  // The objects whose orvGrantee names the machine's DN.
  int32_t GrantedObjects(const std::string &machine_dn,
                         std::vector<LdapConnection::Entry> *objects);
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LDAP_STORE_H
