// local_files_posix.cc - value files and their locks on POSIX.
//
// The lock is an open file description lock (F_OFD_SETLK) over the whole file:
// it belongs to the one open() behind a stream, so it conflicts with every
// other open of the file, in this process or another, and the system drops it
// when the last descriptor of that open goes, including when the process dies.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "directory/local/local_files.h"
#include "orvdir.h"

namespace orv::local_files {

namespace {

int32_t CodeForOpenError(int error, int32_t missing) {
  if (error == ENOENT || error == ENOTDIR) return missing;
  if (error == ENOMEM) return ORVDIR_ERR_NO_MEMORY;
  return ORVDIR_ERR_IO;
}

bool WriteAll(int fd, const char *data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, data, size, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

struct flock WholeFileLock(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  lock.l_pid = 0;  // required for open file description locks
  return lock;
}

// A stream over one open value file.
class FileStream : public Stream {
 public:
  // lockable: the file is open for writing underneath, as a write lock needs.
  FileStream(int fd, bool writable, bool lockable)
      : fd_(fd), writable_(writable), lockable_(lockable) {}
  ~FileStream() override { Close(); }

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override {
    if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    auto *out = static_cast<char *>(buffer);
    uint32_t total = 0;
    while (total < count) {
      const ssize_t got = ::pread(fd_, out + total, count - total,
                                  static_cast<off_t>(offset + total));
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (got == 0) break;  // the end of the file
      total += static_cast<uint32_t>(got);
    }
    return total;
  }

  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override {
    if (fd_ < 0 || !writable_ || offset > static_cast<uint64_t>(INT64_MAX) - count) return -1;
    if (!WriteAll(fd_, static_cast<const char *>(buffer), count, static_cast<off_t>(offset))) {
      return -1;
    }
    return count;
  }

  int64_t Size() override {
    struct stat info;
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return -1;
    return info.st_size;
  }

  bool Truncate(uint64_t size) override {
    if (fd_ < 0 || !writable_ || size > static_cast<uint64_t>(INT64_MAX)) return false;
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  int32_t Lock() override {
    if (fd_ < 0) return ORVDIR_ERR_IO;
    // A file the process may only read cannot carry an exclusive lock.
    if (!lockable_) return ORVDIR_ERR_REFUSED;
    struct flock lock = WholeFileLock(F_WRLCK);
    if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) return ORVDIR_OK;
    if (errno == EAGAIN || errno == EACCES) return ORVDIR_ERR_LOCKED;
    return ORVDIR_ERR_IO;
  }

  void *MapView(uint64_t length) override {
    if (fd_ < 0 || length == 0 || length > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    void *view = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
    return view == MAP_FAILED ? nullptr : view;
  }

  void ReleaseView(void *view, uint64_t length) override {
    if (view != nullptr) ::munmap(view, static_cast<size_t>(length));
  }

  bool Close() override {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);  // drops the lock with the open
    fd_ = -1;
    return result == 0 || errno == EINTR;
  }

 private:
  int fd_;
  const bool writable_;
  const bool lockable_;
};

struct TreeEntry {
  std::filesystem::path path;
  bool is_folder;
};

// Everything under folder and folder itself, children before their folder.
// Links are entries of their own: nothing outside the tree is reached.
bool ListTree(const std::filesystem::path &folder, std::vector<TreeEntry> *entries) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error) return false;
    if (status.type() == std::filesystem::file_type::directory) {
      if (!ListTree(it->path(), entries)) return false;
    } else {
      entries->push_back({it->path(), false});
    }
  }
  if (error) return false;
  entries->push_back({folder, true});
  return true;
}

}  // namespace

int32_t CreateDurableFile(const std::filesystem::path &path, const std::string &contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? ORVDIR_ERR_ALREADY_EXISTS : ORVDIR_ERR_IO;
  const bool written = WriteAll(fd, contents.data(), contents.size(), 0) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(path.c_str());
    return ORVDIR_ERR_IO;
  }
  return ORVDIR_OK;
}

void SyncFolder(const std::filesystem::path &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

int32_t CreateEmptyFile(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return ORVDIR_ERR_VALUE_EXISTS;
    return CodeForOpenError(errno, ORVDIR_ERR_NO_SUCH_OBJECT);
  }
  ::close(fd);
  SyncFolder(path.parent_path());
  return ORVDIR_OK;
}

int32_t OpenValueFile(const std::filesystem::path &path, bool writable,
                      std::unique_ptr<Stream> *stream) {
  // A plain read-only open could only hold a shared lock, so a reader opens
  // read-write where the file allows it and the stream refuses its writes.
  bool lockable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && !writable && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    lockable = false;
  }
  if (fd < 0) return CodeForOpenError(errno, ORVDIR_ERR_NO_SUCH_VALUE);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ORVDIR_ERR_IO;
  }
  *stream = std::make_unique<FileStream>(fd, writable, lockable);
  return ORVDIR_OK;
}

int32_t ProbeValueLock(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CodeForOpenError(errno, ORVDIR_ERR_NO_SUCH_VALUE);
  struct flock lock = WholeFileLock(F_WRLCK);
  const int result = ::fcntl(fd, F_OFD_GETLK, &lock);
  ::close(fd);
  if (result != 0) return ORVDIR_ERR_IO;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

int32_t LookUpEntry(const std::filesystem::path &path, Entry *entry) {
  // POSIX names are case-sensitive: what is found is spelt as asked.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    *entry = Entry::kMissing;
    return ORVDIR_OK;
  }
  if (error) return ORVDIR_ERR_IO;
  *entry = Entry::kExact;
  return ORVDIR_OK;
}

int32_t RemoveTree(const std::filesystem::path &folder) {
  std::vector<TreeEntry> entries;
  if (!ListTree(folder, &entries)) return ORVDIR_ERR_IO;

  // A file is claimed by renaming it within its folder: the rename needs
  // what its removal needs (a writable folder, a file that is not immutable)
  // and, unlike the removal, can be undone.
  std::vector<std::filesystem::path> claimed(entries.size());
  auto undo_claims = [&](size_t count) {
    for (size_t i = count; i-- > 0;) {
      if (!claimed[i].empty()) (void)::rename(claimed[i].c_str(), entries[i].path.c_str());
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_folder) continue;
    const std::filesystem::path to =
        entries[i].path.parent_path() / (".removing-" + std::to_string(i));
    struct stat taken;
    if (::lstat(to.c_str(), &taken) == 0 || errno != ENOENT ||
        ::rename(entries[i].path.c_str(), to.c_str()) != 0) {
      undo_claims(i);
      return ORVDIR_ERR_IO;
    }
    claimed[i] = to;
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const bool removed = entries[i].is_folder ? ::rmdir(entries[i].path.c_str()) == 0
                                              : ::unlink(claimed[i].c_str()) == 0;
    if (removed) continue;
    if (i > 0) return kRemovedInPart;
    undo_claims(entries.size());
    return ORVDIR_ERR_IO;
  }
  return ORVDIR_OK;
}

}  // namespace orv::local_files
