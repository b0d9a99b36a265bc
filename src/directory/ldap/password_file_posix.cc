// password_file_posix.cc - a password file on POSIX: a regular file whose
// mode gives its group and others nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "directory/ldap/password_file_platform.h"

namespace orv::password_file_platform {

bool ReadPrivateFile(const std::string &path, const std::string &file, size_t limit,
                     std::string *text, std::string *problem) {
  // O_NONBLOCK: a FIFO must not hold the open up; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    *problem = error == ENOENT ? file + " does not exist"
                               : file + " cannot be opened: " + std::strerror(error);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    *problem = file + " cannot be read: " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *problem = file + " is a directory, not a file";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    // The password is read again at every reconnect, which a pipe cannot give.
    *problem = file + " is not a regular file";
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *problem = file + " may be read by others than its owner (mode " + mode + "): chmod 600 " + path;
    return false;
  }
  // A longer file is read no further than limit, whatever its size.
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = file + " cannot be read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  *text = std::move(bytes);
  return true;
}

}  // namespace orv::password_file_platform
