// folder_watch_base.h - the quiet-spell rule of a watch of one object of the
// local tree, shared by the watch over inotify (Linux) and the one over
// ReadDirectoryChangesW (Windows).
#ifndef ORV_DIRECTORY_LOCAL_FOLDER_WATCH_BASE_H
#define ORV_DIRECTORY_LOCAL_FOLDER_WATCH_BASE_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "directory/object_watch.h"

namespace orv {

// Every write to one of the object's value files, and every file that comes
// or goes there, is a sign of change, which the system's own notices give.
// A folder keeps no commit of its own, so a read waits for a quiet spell
// (kQuiet without a sign: an export's writes follow one another within
// microseconds) and is taken again when a sign arrives while it reads; a
// holder that never pauses for kQuiet is read once kLongestSettle has gone
// by, and a read that stays disturbed kMaxReads times fails (ORVDIR_ERR_IO)
// for the caller to try again. The generation is this watch's count of the
// different states it has read.
//
// A system's watch gives the signs, the cancel and the file read below.
class FolderWatchBase : public ObjectWatch {
 public:
  static constexpr std::chrono::milliseconds kQuiet{15};
  static constexpr std::chrono::milliseconds kLongestSettle{2000};
  static constexpr int kMaxReads = 20;

  int32_t Wait(int32_t timeout_ms) final;
  int32_t Read(Snapshot *snapshot) final;

 protected:
  explicit FolderWatchBase(std::filesystem::path data_file);

  // Whether a sign is queued now, or comes within timeout_ms; false too
  // once cancelled.
  virtual bool EventWithin(int timeout_ms) = 0;
  // Takes every sign queued.
  virtual void Drain() = 0;
  virtual bool Cancelled() = 0;
  // The whole file at path into *bytes; false when it is not there.
  // *failed when it is there but could not be read (whatever was read then
  // stays in *bytes).
  virtual bool ReadWholeFile(const std::filesystem::path &path, std::vector<uint8_t> *bytes,
                             bool *failed) = 0;

 private:
  // Waits until no sign has come for kQuiet (at most kLongestSettle).
  void Settle();

  const std::filesystem::path data_file_;
  bool read_once_ = false;
  bool last_exists_ = false;
  std::vector<uint8_t> last_bytes_;
  uint64_t generation_ = 0;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_FOLDER_WATCH_BASE_H
