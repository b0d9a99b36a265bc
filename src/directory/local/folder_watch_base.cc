// folder_watch_base.cc - when a watched folder is read, and what it read.
#include "directory/local/folder_watch_base.h"

#include <utility>

#include "orvdir.h"

namespace orv {

// Decides when the folder is calm enough to read and whether a read differs from the one before.
// Wait and Read both drain a sign and then settle; Read also looks for signs after loading the
// file, since one arriving meanwhile may mean the bytes mix two states.
FolderWatchBase::FolderWatchBase(std::filesystem::path data_file)
    : data_file_(std::move(data_file)) {}

void FolderWatchBase::Settle() {
  const auto until = std::chrono::steady_clock::now() + kLongestSettle;
  while (EventWithin(static_cast<int>(kQuiet.count()))) {
    Drain();
    if (std::chrono::steady_clock::now() >= until) break;
  }
}

int32_t FolderWatchBase::Wait(int32_t timeout_ms) {
  if (!EventWithin(timeout_ms)) return 0;
  Drain();
  Settle();
  // A cancel that lands while settling is reported as no change.
  return Cancelled() ? 0 : 1;
}

int32_t FolderWatchBase::Read(Snapshot *snapshot) {
  std::vector<uint8_t> bytes;
  bool exists = false;
  bool settled = false;
  for (int attempt = 0; attempt < kMaxReads && !settled; ++attempt) {
    bool failed = false;
    exists = ReadWholeFile(data_file_, &bytes, &failed);
    if (failed) return ORVDIR_ERR_IO;
    if (EventWithin(0)) {
      Drain();
      Settle();
      continue;
    }
    settled = true;
  }
  if (!settled) return ORVDIR_ERR_IO;
  if (!read_once_ || exists != last_exists_ || bytes != last_bytes_) {
    // The first read keeps generation 0; only later differences count.
    if (read_once_) ++generation_;
    read_once_ = true;
    last_exists_ = exists;
    last_bytes_ = bytes;
  }
  snapshot->exists = exists;
  snapshot->generation = generation_;
  snapshot->data = std::move(bytes);
  return ORVDIR_OK;
}

}  // namespace orv
