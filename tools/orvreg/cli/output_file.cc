#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/tool_error.h"

namespace orvreg {
namespace {

namespace fs = std::filesystem;

// Linux gives up after 40 links in one lookup; so do we.
constexpr int kMaxLinks = 40;

[[noreturn]] void Fail(const std::string &what, const std::string &path, int error) {
  throw ToolError("cannot write " + path + ": " + what + ": " + std::strerror(error));
}

bool InProc(const std::string &path) { return path.rfind("/proc/", 0) == 0; }

// The path with every symbolic link at its end followed; the folders on the
// way are left to the system. *through_proc tells whether the chain passed
// through /proc, whose links (/dev/stdout, /proc/self/fd/N) name open files
// rather than paths one could rename over.
std::string ResolveLinks(const std::string &path, bool *through_proc) {
  std::string current = path;
  *through_proc = InProc(current);
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (InProc(current)) *through_proc = true;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) Fail("cannot read the link", path, errno);
    const fs::path link_target(std::string(target.data(), static_cast<size_t>(length)));
    current = link_target.is_absolute() ? link_target.string()
                                        : (fs::path(current).parent_path() / link_target).string();
  }
  Fail("following its links", path, ELOOP);
}

void WriteAll(int fd, std::string_view text, const std::string &path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) Fail("write", path, written < 0 ? errno : EIO);
    done += static_cast<size_t>(written);
  }
}

void WriteInPlace(const std::string &target, std::string_view text, const std::string &path,
                  int flags = 0) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | flags);
  if (fd < 0) Fail("open", path, errno);
  try {
    WriteAll(fd, text, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) Fail("close", path, errno);
}

mode_t DefaultMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void WriteWholeFile(const std::string &path, std::string_view text) {
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) Fail("stat", path, errno);
  if (exists && !S_ISREG(st.st_mode)) {
    WriteInPlace(path, text, path);
    return;
  }
  bool through_proc = false;
  const std::string target = ResolveLinks(path, &through_proc);
  if (through_proc) {
    // Standard output sent to a file: the file the shell opened is the one
    // to fill, after what it holds already (nothing, unless it was >>).
    WriteInPlace(path, text, path, exists ? O_APPEND : 0);
    return;
  }
  exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) Fail("stat", path, errno);

  fs::path folder = fs::path(target).parent_path();
  if (folder.empty()) folder = ".";
  // Built by appending: GCC's -Wrestrict misreads "." + name at -O2.
  std::string temporary_name(".");
  temporary_name.append(fs::path(target).filename().string()).append(".XXXXXX");
  std::string temporary = (folder / temporary_name).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) Fail("cannot make a temporary file in " + folder.string(), path, errno);
  try {
    const mode_t mode = exists ? (st.st_mode & 07777) : DefaultMode();
    // Root keeps the old file's owner too, so a private backup stays private.
    if (exists && ::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      Fail("chown", path, errno);
    }
    if (::fchmod(fd, mode) != 0) Fail("chmod", path, errno);
    WriteAll(fd, text, path);
    if (::fsync(fd) != 0) Fail("fsync", path, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail("close", path, error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail("rename", path, error);
  }
  // The rename itself reaches the disk with the folder.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    (void)::fsync(folder_fd);
    ::close(folder_fd);
  }
}

}  // namespace orvreg
