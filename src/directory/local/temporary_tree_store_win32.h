// temporary_tree_store_win32.h - the private ":memory:" directory on Windows.
#ifndef ORV_DIRECTORY_LOCAL_TEMPORARY_TREE_STORE_WIN32_H
#define ORV_DIRECTORY_LOCAL_TEMPORARY_TREE_STORE_WIN32_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "directory/directory_store.h"
#include "directory/local/local_tree_store.h"

namespace orv {

// On Windows every stream a caller gets is a real file HANDLE, so a private
// directory cannot keep its values in memory. This store is a local tree in
// a fresh folder of its own under the user's temporary folder: the same
// layout, codes and locks as any local tree, private because no other
// context knows the folder. The folder and everything in it is removed when
// the store is destroyed, that is when its context is freed; files still
// open then (a stream the caller never closed) stay behind.
class TemporaryTreeStore : public DirectoryStore {
 public:
  static int32_t Open(std::unique_ptr<TemporaryTreeStore> *store);
  ~TemporaryTreeStore() override;

  int32_t DefineAttribute(const std::string &name, const AttributeDefinition &definition) override;
  int32_t ReadAttribute(const std::string &name, AttributeDefinition *definition) override;
  int32_t CreateClass(const std::string &name) override;
  int32_t ReadClass(const std::string &name, std::vector<std::string> *attributes) override;
  int32_t WriteClass(const std::string &name, const std::vector<std::string> &attributes) override;
  int32_t CreateObject(const std::string &name, const std::string &class_name) override;
  int32_t RemoveObject(const std::string &name) override;
  int32_t ReadObject(const std::string &name, ObjectState *state) override;
  int32_t SetReadOnly(const std::string &name, bool read_only) override;
  int32_t ListObjects(std::vector<ObjectEntry> *objects) override;
  int32_t HasValue(const std::string &object, const std::string &attribute) override;
  int32_t CreateEmptyValue(const std::string &object, const std::string &attribute) override;
  int32_t OpenValue(const std::string &object, const std::string &attribute, bool writable,
                    std::unique_ptr<Stream> *stream) override;
  int32_t IsValueLocked(const std::string &object, const std::string &attribute) override;

 private:
  TemporaryTreeStore(std::filesystem::path folder, std::unique_ptr<LocalTreeStore> tree);

  const std::filesystem::path folder_;
  std::unique_ptr<LocalTreeStore> tree_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_TEMPORARY_TREE_STORE_WIN32_H
