// temporary_tree_store_win32.cc - a local tree in a folder made for one context.
#include "directory/local/temporary_tree_store_win32.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <vector>

#include "orvdir.h"

namespace fs = std::filesystem;

namespace orv {

namespace {

// "orv-memory-<process>-<tick>-<counter>": CreateDirectoryW fails on a name
// that exists, so two contexts, or two processes, never share a folder.
int32_t MakePrivateFolder(fs::path *folder) {
  static std::atomic<uint32_t> counter{0};
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return ORVDIR_ERR_IO;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / ("orv-memory-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount()) + "-" + std::to_string(counter.fetch_add(1)));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      *folder = candidate;
      return ORVDIR_OK;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return ORVDIR_ERR_IO;
  }
  return ORVDIR_ERR_IO;
}

// Removes what can be removed under folder, each entry tried once: a file
// still open elsewhere stays, and so do the folders above it.
void RemoveTree(const fs::path &folder) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  for (const fs::path &entry : entries) {
    if (fs::is_directory(fs::symlink_status(entry, error))) {
      RemoveTree(entry);
    } else {
      fs::remove(entry, error);
    }
  }
  fs::remove(folder, error);
}

}  // namespace

TemporaryTreeStore::TemporaryTreeStore(fs::path folder, std::unique_ptr<LocalTreeStore> tree)
    : folder_(std::move(folder)), tree_(std::move(tree)) {}

int32_t TemporaryTreeStore::Open(std::unique_ptr<TemporaryTreeStore> *store) {
  fs::path folder;
  int32_t result = MakePrivateFolder(&folder);
  if (result != ORVDIR_OK) return result;
  std::unique_ptr<LocalTreeStore> tree;
  result = LocalTreeStore::Open(folder, &tree);
  if (result != ORVDIR_OK) {
    RemoveTree(folder);
    return result;
  }
  store->reset(new TemporaryTreeStore(std::move(folder), std::move(tree)));
  return ORVDIR_OK;
}

TemporaryTreeStore::~TemporaryTreeStore() {
  tree_.reset();
  RemoveTree(folder_);
}

int32_t TemporaryTreeStore::DefineAttribute(const std::string &name,
                                            const AttributeDefinition &definition) {
  return tree_->DefineAttribute(name, definition);
}

int32_t TemporaryTreeStore::ReadAttribute(const std::string &name,
                                          AttributeDefinition *definition) {
  return tree_->ReadAttribute(name, definition);
}

int32_t TemporaryTreeStore::CreateClass(const std::string &name) {
  return tree_->CreateClass(name);
}

int32_t TemporaryTreeStore::ReadClass(const std::string &name,
                                      std::vector<std::string> *attributes) {
  return tree_->ReadClass(name, attributes);
}

int32_t TemporaryTreeStore::WriteClass(const std::string &name,
                                       const std::vector<std::string> &attributes) {
  return tree_->WriteClass(name, attributes);
}

int32_t TemporaryTreeStore::CreateObject(const std::string &name, const std::string &class_name) {
  return tree_->CreateObject(name, class_name);
}

int32_t TemporaryTreeStore::RemoveObject(const std::string &name) {
  return tree_->RemoveObject(name);
}

int32_t TemporaryTreeStore::ReadObject(const std::string &name, ObjectState *state) {
  return tree_->ReadObject(name, state);
}

int32_t TemporaryTreeStore::SetReadOnly(const std::string &name, bool read_only) {
  return tree_->SetReadOnly(name, read_only);
}

int32_t TemporaryTreeStore::ListObjects(std::vector<ObjectEntry> *objects) {
  return tree_->ListObjects(objects);
}

int32_t TemporaryTreeStore::HasValue(const std::string &object, const std::string &attribute) {
  return tree_->HasValue(object, attribute);
}

int32_t TemporaryTreeStore::CreateEmptyValue(const std::string &object,
                                             const std::string &attribute) {
  return tree_->CreateEmptyValue(object, attribute);
}

int32_t TemporaryTreeStore::OpenValue(const std::string &object, const std::string &attribute,
                                      bool writable, std::unique_ptr<Stream> *stream) {
  return tree_->OpenValue(object, attribute, writable, stream);
}

int32_t TemporaryTreeStore::IsValueLocked(const std::string &object,
                                          const std::string &attribute) {
  return tree_->IsValueLocked(object, attribute);
}

}  // namespace orv
