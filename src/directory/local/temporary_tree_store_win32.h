// temporary_tree_store_win32.h - the private ":memory:" directory on Windows.
#ifndef ORV_DIRECTORY_LOCAL_TEMPORARY_TREE_STORE_WIN32_H
#define ORV_DIRECTORY_LOCAL_TEMPORARY_TREE_STORE_WIN32_H

#include <cstdint>
#include <filesystem>
#include <memory>

#include "directory/local/local_tree_store.h"

namespace orv {

// On Windows every stream a caller gets is a real file HANDLE, so a private
// directory cannot keep its values in memory. This store is a local tree in
// a fresh folder of its own under the user's temporary folder: the same
// layout, codes and locks as any local tree, private because no other
// context knows the folder. The folder and everything in it is removed when
// the store is destroyed, that is when its context is freed; files still
// open then (a stream the caller never closed) stay behind.
class TemporaryTreeStore : public LocalTreeStore {
 public:
  static int32_t Open(std::unique_ptr<TemporaryTreeStore> *store);
  ~TemporaryTreeStore() override;

 private:
  explicit TemporaryTreeStore(std::filesystem::path folder);

  const std::filesystem::path folder_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_TEMPORARY_TREE_STORE_WIN32_H
