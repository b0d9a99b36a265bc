// folder_watch_win32.h - a watch of one object of the local tree, by
// ReadDirectoryChangesW.
#ifndef ORV_DIRECTORY_LOCAL_FOLDER_WATCH_WIN32_H
#define ORV_DIRECTORY_LOCAL_FOLDER_WATCH_WIN32_H

#include <windows.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "directory/local/folder_watch_base.h"

namespace orv {

// Watches the object's values folder under FolderWatchBase's quiet-spell
// rule, with one overlapped ReadDirectoryChangesW always under way (the
// system keeps the notices that come between two reads on the handle, so
// none is lost) and an event that ends a wait under way.
//
// The directory handle is open on the values folder for as long as the
// watch lives, and a folder's removal claims every entry without sharing
// (local_files::RemoveTree): while a watch of the object is open, in any
// process, OrvDirRemoveObject of it fails with ORVDIR_ERR_IO and removes
// nothing. (A watch of the objects folder's subtree would stay out of the
// way, but wine does not report changes in folders that were there before
// such a watch began, so nothing could test it.)
class FolderWatch : public FolderWatchBase {
 public:
  // ORVDIR_ERR_NO_SUCH_OBJECT when the folder is missing, ORVDIR_ERR_IO
  // when the system refuses the watch.
  static int32_t Open(const std::filesystem::path &values_folder,
                      const std::filesystem::path &data_file, std::unique_ptr<ObjectWatch> *out);
  ~FolderWatch() override;
  FolderWatch(const FolderWatch &) = delete;
  FolderWatch &operator=(const FolderWatch &) = delete;

  void Cancel() override;

 private:
  FolderWatch(std::filesystem::path data_file, HANDLE folder, HANDLE done, HANDLE cancel);
  bool EventWithin(int timeout_ms) override;
  void Drain() override;
  bool Cancelled() override;
  bool ReadWholeFile(const std::filesystem::path &path, std::vector<uint8_t> *bytes,
                     bool *failed) override;

  // Puts a read of the folder's notices under way unless one is; false
  // when the system refuses it (the folder is gone), which makes the watch
  // quiet for good.
  bool Arm();
  // Takes the read that completed, which queues a sign.
  void TakeCompletion();

  const HANDLE folder_;              // the values folder, opened for overlapped reads
  const HANDLE cancel_;              // manual-reset event, set once cancelled
  OVERLAPPED overlapped_;            // its event is set when the read completes
  std::vector<DWORD> buffer_;        // notices, DWORD-aligned as the system requires
  bool armed_ = false;               // a read is under way
  bool queued_ = false;              // a sign has come that Drain has not taken
  bool broken_ = false;              // the system refused a read
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_FOLDER_WATCH_WIN32_H
