// store_for_tree.cc - picks the store from the form of the tree string.
#include "directory/store_for_tree.h"

#include "directory/local/local_tree_store.h"
#include "directory/memory/memory_store.h"
#include "orvdir.h"

#if defined(_WIN32)
#include "directory/local/temporary_tree_store_win32.h"
#endif
#if defined(ORV_WITH_LDAP)
#include "directory/ldap/ldap_store.h"
#endif

namespace orv {

int32_t OpenStoreForTree(const std::string &tree, std::unique_ptr<DirectoryStore> *store) {
  if (tree.empty()) return ORVDIR_ERR_BAD_ARGUMENT;
  if (tree == ORVDIR_MEMORY_TREE) {
#if defined(_WIN32)
    std::unique_ptr<TemporaryTreeStore> temporary;
    const int32_t result = TemporaryTreeStore::Open(&temporary);
    if (result != ORVDIR_OK) return result;
    *store = std::move(temporary);
#else
    *store = std::make_unique<MemoryStore>();
#endif
    return ORVDIR_OK;
  }
  if (tree.rfind("ldap://", 0) == 0 || tree.rfind("ldapi://", 0) == 0 ||
      tree.rfind("ldaps://", 0) == 0) {
#if defined(ORV_WITH_LDAP)
    std::unique_ptr<LdapStore> ldap;
    const int32_t result = LdapStore::Open(tree, &ldap);
    if (result != ORVDIR_OK) return result;
    *store = std::move(ldap);
    return ORVDIR_OK;
#else
    // Never a folder named "ldap:": this build has no LDAP store.
    return ORVDIR_ERR_BAD_TREE;
#endif
  }
  std::unique_ptr<LocalTreeStore> local;
  const int32_t result = LocalTreeStore::Open(tree, &local);
  if (result != ORVDIR_OK) return result;
  *store = std::move(local);
  return ORVDIR_OK;
}

}  // namespace orv
