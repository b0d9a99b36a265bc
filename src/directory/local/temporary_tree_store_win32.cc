// temporary_tree_store_win32.cc - a local tree in a folder made for one context.
#include "directory/local/temporary_tree_store_win32.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <utility>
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

TemporaryTreeStore::TemporaryTreeStore(fs::path folder)
    : LocalTreeStore(folder), folder_(std::move(folder)) {}

int32_t TemporaryTreeStore::Open(std::unique_ptr<TemporaryTreeStore> *store) {
  fs::path folder;
  int32_t result = MakePrivateFolder(&folder);
  if (result != ORVDIR_OK) return result;
  fs::path root;
  result = PrepareRoot(folder, /*create=*/true, &root);
  if (result != ORVDIR_OK) {
    RemoveTree(folder);
    return result;
  }
  store->reset(new TemporaryTreeStore(std::move(root)));
  return ORVDIR_OK;
}

// The tree keeps nothing open, so its folder can go before it does.
TemporaryTreeStore::~TemporaryTreeStore() { RemoveTree(folder_); }

}  // namespace orv
