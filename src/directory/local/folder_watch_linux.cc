// folder_watch_linux.cc - inotify on the values folder, an eventfd to cancel.
#include "directory/local/folder_watch_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "orvdir.h"

namespace orv {

namespace {

// Supplies the signs, the cancel and the file read that FolderWatchBase builds on, using two
// descriptors polled together. Inotify events serve only as signs, so Drain discards their
// contents. The eventfd is written by Cancel and not read back, so a cancel is permanent and ends
// later waits as well as the current one.
constexpr uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                             IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

int32_t FolderWatch::Open(const std::filesystem::path &values_folder,
                          const std::filesystem::path &data_file,
                          std::unique_ptr<ObjectWatch> *out) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return ORVDIR_ERR_IO;
  const int cancel = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancel < 0) {
    ::close(inotify);
    return ORVDIR_ERR_IO;
  }
  if (::inotify_add_watch(inotify, values_folder.c_str(), kEvents | IN_ONLYDIR) < 0) {
    // Saved first because the close calls may overwrite errno.
    const int error = errno;
    ::close(inotify);
    ::close(cancel);
    return error == ENOENT ? ORVDIR_ERR_NO_SUCH_OBJECT : ORVDIR_ERR_IO;
  }
  // From here the watch owns both descriptors and its destructor closes them. Events already queue
  // up, so changes made before the first wait are not missed.
  out->reset(new FolderWatch(data_file, inotify, cancel));
  return ORVDIR_OK;
}

FolderWatch::FolderWatch(std::filesystem::path data_file, int inotify, int cancel)
    : FolderWatchBase(std::move(data_file)), inotify_(inotify), cancel_(cancel) {}

FolderWatch::~FolderWatch() {
  ::close(inotify_);
  ::close(cancel_);
}

bool FolderWatch::Cancelled() {
  pollfd one{cancel_, POLLIN, 0};
  return ::poll(&one, 1, 0) == 1;
}

void FolderWatch::Drain() {
  alignas(inotify_event) char buffer[16 * 1024];
  // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of
  // hanging.
  while (::read(inotify_, buffer, sizeof buffer) > 0) {
  }
}

bool FolderWatch::EventWithin(int timeout_ms) {
  pollfd both[2] = {{inotify_, POLLIN, 0}, {cancel_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(both, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // The cancel is tested before the inotify descriptor, so it wins when both are ready.
    if (ready <= 0 || (both[1].revents & POLLIN) != 0) return false;
    return (both[0].revents & POLLIN) != 0;
  }
}

// Throws nothing: a read that fails half-way gives what it read, which the
// caller's check then takes again.
bool FolderWatch::ReadWholeFile(const std::filesystem::path &path, std::vector<uint8_t> *bytes,
                                bool *failed) {
  // The caller reuses one vector across attempts, and the loop below appends.
  bytes->clear();
  *failed = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *failed = errno != ENOENT && errno != ENOTDIR;
    return false;
  }
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      *failed = true;
      break;
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  ::close(fd);
  // True means the file was there; a read error shows only in *failed, which the caller must check
  // too.
  return true;
}

void FolderWatch::Cancel() {
  const uint64_t one = 1;
  (void)!::write(cancel_, &one, sizeof one);
}

}  // namespace orv
