// folder_watch_linux.h - a watch of one object of the local tree, by inotify.
#ifndef ORV_DIRECTORY_LOCAL_FOLDER_WATCH_LINUX_H
#define ORV_DIRECTORY_LOCAL_FOLDER_WATCH_LINUX_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "directory/object_watch.h"

namespace orv {

// Watches the object's values folder with inotify: every write to a value
// file, and every file that comes or goes there, is a sign of change. A
// folder keeps no commit of its own, so a read waits for a quiet spell
// (kQuiet without an event: an export's writes follow one another within
// microseconds) and is taken again when an event arrives while it reads;
// a holder that never pauses for kQuiet is read once it has, and a read
// that stays disturbed kMaxReads times fails (ORVDIR_ERR_IO) for the caller
// to try again. The generation is this watch's count of the different
// states it has read.
class FolderWatch : public ObjectWatch {
 public:
  static constexpr std::chrono::milliseconds kQuiet{15};
  static constexpr std::chrono::milliseconds kLongestSettle{2000};
  static constexpr int kMaxReads = 20;

  // ORVDIR_ERR_IO when inotify refuses (out of watches, say).
  static int32_t Open(const std::filesystem::path &values_folder,
                      const std::filesystem::path &data_file, std::unique_ptr<ObjectWatch> *out);
  ~FolderWatch() override;
  FolderWatch(const FolderWatch &) = delete;
  FolderWatch &operator=(const FolderWatch &) = delete;

  int32_t Wait(int32_t timeout_ms) override;
  int32_t Read(Snapshot *snapshot) override;
  void Cancel() override;

 private:
  FolderWatch(std::filesystem::path data_file, int inotify, int cancel);
  // Reads every queued event; true when there was one.
  bool Drain();
  // Waits until no event has come for kQuiet (at most kLongestSettle).
  void Settle();
  // Whether an event is queued now, or comes within timeout_ms; false too
  // once cancelled.
  bool EventWithin(int timeout_ms);
  bool cancelled() const;

  const std::filesystem::path data_file_;
  const int inotify_;
  const int cancel_;  // an eventfd, readable once cancelled
  bool read_once_ = false;
  bool last_exists_ = false;
  std::vector<uint8_t> last_bytes_;
  uint64_t generation_ = 0;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_FOLDER_WATCH_LINUX_H
