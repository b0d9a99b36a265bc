// folder_watch_win32.cc - ReadDirectoryChangesW on the values folder, an
// event to cancel.
#include "directory/local/folder_watch_win32.h"

#include <chrono>
#include <utility>

#include "orvdir.h"

namespace orv {

namespace {

// Names that come or go, and writes (a write changes the size or the time
// of the last write, whichever the file system reports first).
constexpr DWORD kNotices = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Notices are only counted, never read: a read that completes is a sign,
// whatever it holds (one the system could not fit completes empty).
constexpr size_t kBufferWords = 1024;
// Every open shares everything, so that the watch never stands in the way
// of the holder's writes, nor of files coming and going in the folder.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void CloseIfOpen(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace

int32_t FolderWatch::Open(const std::filesystem::path &values_folder,
                          const std::filesystem::path &data_file,
                          std::unique_ptr<ObjectWatch> *out) {
  const HANDLE folder =
      CreateFileW(values_folder.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ORVDIR_ERR_NO_SUCH_OBJECT
               : ORVDIR_ERR_IO;
  }
  const HANDLE done = CreateEventW(nullptr, /*manual reset=*/TRUE, FALSE, nullptr);
  const HANDLE cancel = CreateEventW(nullptr, /*manual reset=*/TRUE, FALSE, nullptr);
  if (done == nullptr || cancel == nullptr) {
    CloseIfOpen(done);
    CloseIfOpen(cancel);
    CloseHandle(folder);
    return ORVDIR_ERR_IO;
  }
  std::unique_ptr<FolderWatch> watch(new FolderWatch(data_file, folder, done, cancel));
  // The first read goes under way now, so that what changes from here on
  // is seen even before the first wait.
  if (!watch->Arm()) return ORVDIR_ERR_IO;
  *out = std::move(watch);
  return ORVDIR_OK;
}

FolderWatch::FolderWatch(std::filesystem::path data_file, HANDLE folder, HANDLE done,
                         HANDLE cancel)
    : FolderWatchBase(std::move(data_file)),
      folder_(folder),
      cancel_(cancel),
      overlapped_(),
      buffer_(kBufferWords) {
  overlapped_.hEvent = done;
}

FolderWatch::~FolderWatch() {
  if (armed_) {
    // The system writes into the buffer until the read is over.
    (void)CancelIoEx(folder_, &overlapped_);
    DWORD ignored = 0;
    (void)GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
  }
  CloseHandle(folder_);
  CloseHandle(overlapped_.hEvent);
  CloseHandle(cancel_);
}

bool FolderWatch::Arm() {
  if (armed_) return true;
  if (broken_) return false;
  (void)ResetEvent(overlapped_.hEvent);
  if (!ReadDirectoryChangesW(folder_, buffer_.data(),
                             static_cast<DWORD>(buffer_.size() * sizeof(DWORD)),
                             /*watch subtree=*/FALSE, kNotices, nullptr, &overlapped_, nullptr)) {
    broken_ = true;
    return false;
  }
  armed_ = true;
  return true;
}

void FolderWatch::TakeCompletion() {
  DWORD bytes = 0;
  const bool completed = GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE) != 0;
  armed_ = false;
  queued_ = true;
  // Notices lost to a full buffer are only that; any other failure means
  // the folder can no longer be watched, and a read again would fail at once.
  if (!completed && GetLastError() != ERROR_NOTIFY_ENUM_DIR) broken_ = true;
}

bool FolderWatch::Cancelled() { return WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0; }

bool FolderWatch::EventWithin(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Cancelled()) return false;
    if (queued_) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    if (!Arm()) {
      // Nothing more will come: the watch is quiet until it is cancelled.
      (void)WaitForSingleObject(cancel_, wait);
      return false;
    }
    const HANDLE both[2] = {cancel_, overlapped_.hEvent};
    const DWORD woke = WaitForMultipleObjects(2, both, FALSE, wait);
    if (woke != WAIT_OBJECT_0 + 1) return false;  // cancelled, timed out or failed
    TakeCompletion();
  }
}

void FolderWatch::Drain() {
  for (;;) {
    queued_ = false;
    if (!Arm() || WaitForSingleObject(overlapped_.hEvent, 0) != WAIT_OBJECT_0) return;
    TakeCompletion();
  }
}

bool FolderWatch::ReadWholeFile(const std::filesystem::path &path, std::vector<uint8_t> *bytes,
                                bool *failed) {
  bytes->clear();
  *failed = false;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A file being removed (the object's removal holds it a moment) or
    // refused otherwise is read again after the caller's pause.
    const DWORD error = GetLastError();
    *failed = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    return false;
  }
  uint8_t buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      *failed = true;
      break;
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  CloseHandle(file);
  return true;
}

void FolderWatch::Cancel() { (void)SetEvent(cancel_); }

}  // namespace orv
