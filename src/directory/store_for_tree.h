// store_for_tree.h - which store serves a tree string.
#ifndef ORV_DIRECTORY_STORE_FOR_TREE_H
#define ORV_DIRECTORY_STORE_FOR_TREE_H

#include <cstdint>
#include <memory>
#include <string>

#include "directory/directory_store.h"

namespace orv {

// The one place that reads a tree string: ":memory:" is a new private store
// (in memory; on Windows a temporary folder, since streams must be file
// HANDLEs there), "ldap://..." and "ldapi://..." an LDAP server (builds with
// ORV_WITH_LDAP; ORVDIR_ERR_BAD_TREE elsewhere), anything else is a folder
// of the local tree, created when missing. A new backend adds its form here and a folder beside local/ and
// memory/. Returns 0 or the directory code of the failure; *store is set
// only on success. Without `create` a folder or a base DN must hold a tree
// already (ORVDIR_ERR_NO_SUCH_TREE otherwise) and nothing is written there.
int32_t OpenStoreForTree(const std::string &tree, std::unique_ptr<DirectoryStore> *store,
                         bool create = true);

}  // namespace orv

#endif  // ORV_DIRECTORY_STORE_FOR_TREE_H
