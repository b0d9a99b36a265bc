// local_tree_store.h - the directory as a tree of folders and plain files.
#ifndef ORV_DIRECTORY_LOCAL_LOCAL_TREE_STORE_H
#define ORV_DIRECTORY_LOCAL_LOCAL_TREE_STORE_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "directory/directory_store.h"

namespace orv {

// The embedded directory in one folder:
//
//   TREE/schema/attributes/<enc(name)>    "flags syntax", e.g. "1 21"
//   TREE/schema/classes/<enc(name)>       one enc(attribute) per line
//   TREE/objects/<enc(name)>/class        the object's class name, as it is
//   TREE/objects/<enc(name)>/readonly     present: the object refuses changes
//   TREE/objects/<enc(name)>/values/<enc(attribute)>   a stream value
//
// enc() is NameCodec::Encode. Schema files and objects appear whole: each is
// built under a temporary name starting with "." (which no encoded name can
// start with) and then linked or renamed into place, so a crash leaves either
// nothing or the whole thing, plus at most a stray temporary that is ignored.
//
// The same tree reads alike on every system. Where the file system ignores
// case (Windows), a name is found only under its exact encoding and a name
// differing only in case from one there is refused (ORVDIR_ERR_BAD_NAME),
// so no name ever reaches another's files.
class LocalTreeStore : public DirectoryStore {
 public:
  static constexpr const char *kSchemaFolder = "schema";
  static constexpr const char *kAttributesFolder = "attributes";
  static constexpr const char *kClassesFolder = "classes";
  static constexpr const char *kObjectsFolder = "objects";
  static constexpr const char *kClassFile = "class";
  static constexpr const char *kReadOnlyFile = "readonly";
  static constexpr const char *kValuesFolder = "values";

  // Opens the tree in folder, creating the folder and its layout when missing;
  // without `create`, a folder that lacks the layout is ORVDIR_ERR_NO_SUCH_TREE
  // and nothing is made.
  static int32_t Open(const std::filesystem::path &folder, std::unique_ptr<LocalTreeStore> *store,
                      bool create = true);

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
  // inotify on Linux (folder_watch_linux.h), ReadDirectoryChangesW on Windows
  // (folder_watch_win32.h); ORVDIR_ERR_NOT_SUPPORTED elsewhere.
  int32_t WatchObject(const std::string &object, std::unique_ptr<ObjectWatch> *watch) override;

 protected:
  explicit LocalTreeStore(std::filesystem::path root);
  // The absolute path of folder once it holds the layout (made when missing
  // and `create` is set); Open's codes otherwise.
  static int32_t PrepareRoot(const std::filesystem::path &folder, bool create,
                             std::filesystem::path *root);

 private:

  std::filesystem::path AttributePath(const std::string &name) const;
  std::filesystem::path ClassPath(const std::string &name) const;
  std::filesystem::path ObjectPath(const std::string &name) const;
  std::filesystem::path ValuePath(const std::string &object, const std::string &attribute) const;
  // A fresh name in folder for a file or folder under construction.
  std::filesystem::path TemporaryPath(const std::filesystem::path &folder);
  // Puts contents at path as one step; replace says whether an existing
  // file gives way (else ORVDIR_ERR_ALREADY_EXISTS).
  int32_t PublishFile(const std::filesystem::path &path, const std::string &contents, bool replace);
  // 0 when the object's folder exists, ORVDIR_ERR_NO_SUCH_OBJECT when not.
  int32_t CheckObject(const std::string &name) const;

  const std::filesystem::path root_;
  std::atomic<uint64_t> temporary_counter_{0};
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_LOCAL_TREE_STORE_H
