// temporary_folder.h - a fresh folder for one test, removed afterwards.
#ifndef ORV_TESTS_SUPPORT_TEMPORARY_FOLDER_H
#define ORV_TESTS_SUPPORT_TEMPORARY_FOLDER_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orv::test_support {

// Ties a uniquely named directory under the system's temporary path to the object's lifetime, so
// paths built from path() are good only while it lives.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvtest-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // With an error_code, a failed removal is not thrown from the destructor, which would
    // terminate the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder &operator=(const TemporaryFolder &) = delete;

  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_TEMPORARY_FOLDER_H
