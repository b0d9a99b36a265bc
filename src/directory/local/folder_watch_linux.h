// folder_watch_linux.h - a watch of one object of the local tree, by inotify.
#ifndef ORV_DIRECTORY_LOCAL_FOLDER_WATCH_LINUX_H
#define ORV_DIRECTORY_LOCAL_FOLDER_WATCH_LINUX_H

#include <filesystem>
#include <memory>
#include <vector>

#include "directory/local/folder_watch_base.h"

namespace orv {

// Watches the object's values folder with inotify, under FolderWatchBase's
// quiet-spell rule; an eventfd ends a wait under way.
class FolderWatch : public FolderWatchBase {
 public:
  // ORVDIR_ERR_NO_SUCH_OBJECT when the folder is missing, ORVDIR_ERR_IO
  // when inotify refuses (out of watches, say).
  static int32_t Open(const std::filesystem::path &values_folder,
                      const std::filesystem::path &data_file, std::unique_ptr<ObjectWatch> *out);
  ~FolderWatch() override;
  FolderWatch(const FolderWatch &) = delete;
  FolderWatch &operator=(const FolderWatch &) = delete;

  void Cancel() override;

 private:
  FolderWatch(std::filesystem::path data_file, int inotify, int cancel);
  bool EventWithin(int timeout_ms) override;
  void Drain() override;
  bool Cancelled() override;
  bool ReadWholeFile(const std::filesystem::path &path, std::vector<uint8_t> *bytes,
                     bool *failed) override;

  const int inotify_;
  const int cancel_;  // an eventfd, readable once cancelled
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_FOLDER_WATCH_LINUX_H
