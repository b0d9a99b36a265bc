// local_tree_store.cc - the tree's operations with std::filesystem.
#include "directory/local/local_tree_store.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "directory/local/local_files.h"
#include "directory/name_codec.h"
#include "orvdir.h"
#include "tkorv.h"
#if defined(__linux__)
#include "directory/local/folder_watch_linux.h"
#elif defined(_WIN32)
#include "directory/local/folder_watch_win32.h"
#endif

#if defined(_WIN32)
#include <process.h>
#define ORV_PROCESS_ID _getpid
#else
#include <unistd.h>
#define ORV_PROCESS_ID getpid
#endif

namespace fs = std::filesystem;

namespace orv {

namespace {

// The whole of a small file; false when it cannot be read.
bool ReadWholeFile(const fs::path &path, std::string *contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  *contents = text.str();
  return true;
}

// Windows ignores case in file names, so the path of "a" reaches the entry
// of "A". Every name of the tree is therefore looked up and created through
// these two functions: a name is present only when the entry found is spelt
// byte for byte as its encoding, so no lookup reaches another name's data,
// and a name whose entry would fall on such a case twin is refused as one
// the tree cannot hold. On POSIX every entry found is spelt as asked.

// ORVDIR_OK when path is there, missing when it is not, ORVDIR_ERR_IO when
// the file system cannot tell.
int32_t Presence(const fs::path &path, int32_t missing) {
  local_files::Entry entry;
  if (local_files::LookUpEntry(path, &entry) != ORVDIR_OK) return ORVDIR_ERR_IO;
  return entry == local_files::Entry::kExact ? ORVDIR_OK : missing;
}

// Before a name is made at path: ORVDIR_OK when the place is free,
// ORVDIR_ERR_ALREADY_EXISTS when the name is there, ORVDIR_ERR_BAD_NAME when
// a case twin holds the place.
int32_t Vacancy(const fs::path &path) {
  local_files::Entry entry;
  if (local_files::LookUpEntry(path, &entry) != ORVDIR_OK) return ORVDIR_ERR_IO;
  switch (entry) {
    case local_files::Entry::kMissing:
      return ORVDIR_OK;
    case local_files::Entry::kExact:
      return ORVDIR_ERR_ALREADY_EXISTS;
    case local_files::Entry::kOtherCase:
      break;
  }
  return ORVDIR_ERR_BAD_NAME;
}

// The code for a creation at path that the file system refused because
// something is there: a racing twin makes it a name the tree cannot hold.
int32_t TakenCode(const fs::path &path) {
  return Vacancy(path) == ORVDIR_ERR_BAD_NAME ? ORVDIR_ERR_BAD_NAME : ORVDIR_ERR_ALREADY_EXISTS;
}

std::string EncodeDefinition(const DirectoryStore::AttributeDefinition &definition) {
  return std::to_string(definition.flags) + " " + std::to_string(definition.syntax);
}

bool DecodeDefinition(const std::string &text, DirectoryStore::AttributeDefinition *definition) {
  std::istringstream in(text);
  uint64_t flags, syntax;
  if (!(in >> flags >> syntax) || flags > UINT32_MAX || syntax > UINT32_MAX) return false;
  definition->flags = static_cast<uint32_t>(flags);
  definition->syntax = static_cast<uint32_t>(syntax);
  return true;
}

}  // namespace

LocalTreeStore::LocalTreeStore(fs::path root) : root_(std::move(root)) {}

int32_t LocalTreeStore::Open(const fs::path &folder, std::unique_ptr<LocalTreeStore> *store,
                             bool create) {
  fs::path root;
  const int32_t result = PrepareRoot(folder, create, &root);
  if (result != ORVDIR_OK) return result;
  store->reset(new LocalTreeStore(std::move(root)));
  return ORVDIR_OK;
}

int32_t LocalTreeStore::PrepareRoot(const fs::path &folder, bool create, fs::path *root_out) {
  std::error_code error;
  const fs::path root = fs::absolute(folder, error);
  if (error) return ORVDIR_ERR_IO;
  for (const fs::path &part : {root / kSchemaFolder / kAttributesFolder,
                               root / kSchemaFolder / kClassesFolder, root / kObjectsFolder}) {
    if (!create) {
      const fs::file_status status = fs::status(part, error);
      if (status.type() == fs::file_type::not_found) return ORVDIR_ERR_NO_SUCH_TREE;
      if (error) return ORVDIR_ERR_IO;
      if (!fs::is_directory(status)) return ORVDIR_ERR_NO_SUCH_TREE;
      continue;
    }
    fs::create_directories(part, error);
    if (error || !fs::is_directory(part, error)) return ORVDIR_ERR_IO;
  }
  *root_out = root;
  return ORVDIR_OK;
}

fs::path LocalTreeStore::AttributePath(const std::string &name) const {
  return root_ / kSchemaFolder / kAttributesFolder / NameCodec::Encode(name);
}

fs::path LocalTreeStore::ClassPath(const std::string &name) const {
  return root_ / kSchemaFolder / kClassesFolder / NameCodec::Encode(name);
}

fs::path LocalTreeStore::ObjectPath(const std::string &name) const {
  return root_ / kObjectsFolder / NameCodec::Encode(name);
}

fs::path LocalTreeStore::ValuePath(const std::string &object, const std::string &attribute) const {
  return ObjectPath(object) / kValuesFolder / NameCodec::Encode(attribute);
}

fs::path LocalTreeStore::TemporaryPath(const fs::path &folder) {
  return folder / (".tmp-" + std::to_string(ORV_PROCESS_ID()) + "-" +
                   std::to_string(temporary_counter_.fetch_add(1)));
}

int32_t LocalTreeStore::PublishFile(const fs::path &path, const std::string &contents,
                                    bool replace) {
  if (!replace) {
    const int32_t vacant = Vacancy(path);
    if (vacant != ORVDIR_OK) return vacant;
  }
  const fs::path folder = path.parent_path();
  const fs::path temporary = TemporaryPath(folder);
  int32_t result = local_files::CreateDurableFile(temporary, contents);
  if (result != ORVDIR_OK) return ORVDIR_ERR_IO;
  std::error_code error;
  if (replace) {
    fs::rename(temporary, path, error);
  } else {
    // A hard link never replaces an existing file, so of two racing
    // definitions exactly one wins.
    fs::create_hard_link(temporary, path, error);
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error == std::errc::file_exists ? TakenCode(path) : ORVDIR_ERR_IO;
  }
  local_files::SyncFolder(folder);
  return ORVDIR_OK;
}

int32_t LocalTreeStore::DefineAttribute(const std::string &name,
                                        const AttributeDefinition &definition) {
  return PublishFile(AttributePath(name), EncodeDefinition(definition), false);
}

int32_t LocalTreeStore::ReadAttribute(const std::string &name, AttributeDefinition *definition) {
  const fs::path path = AttributePath(name);
  const int32_t present = Presence(path, ORVDIR_ERR_NO_SUCH_ATTRIBUTE);
  if (present != ORVDIR_OK) return present;
  std::string text;
  if (!ReadWholeFile(path, &text) || !DecodeDefinition(text, definition)) return ORVDIR_ERR_IO;
  return ORVDIR_OK;
}

int32_t LocalTreeStore::CreateClass(const std::string &name) {
  return PublishFile(ClassPath(name), "", false);
}

int32_t LocalTreeStore::ReadClass(const std::string &name, std::vector<std::string> *attributes) {
  const fs::path path = ClassPath(name);
  const int32_t present = Presence(path, ORVDIR_ERR_NO_SUCH_CLASS);
  if (present != ORVDIR_OK) return present;
  std::string text;
  if (!ReadWholeFile(path, &text)) return ORVDIR_ERR_IO;
  attributes->clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::optional<std::string> attribute = NameCodec::Decode(line);
    if (!attribute) return ORVDIR_ERR_IO;  // not a line this store wrote
    attributes->push_back(std::move(*attribute));
  }
  return ORVDIR_OK;
}

int32_t LocalTreeStore::WriteClass(const std::string &name,
                                   const std::vector<std::string> &attributes) {
  const fs::path path = ClassPath(name);
  const int32_t present = Presence(path, ORVDIR_ERR_NO_SUCH_CLASS);
  if (present != ORVDIR_OK) return present;
  // Encoded lines hold no newline, so no attribute name can break the file.
  std::string text;
  for (const std::string &attribute : attributes) text += NameCodec::Encode(attribute) + "\n";
  return PublishFile(path, text, true);
}

int32_t LocalTreeStore::CheckObject(const std::string &name) const {
  // The folder carries the name; the class file inside marks it whole.
  const fs::path path = ObjectPath(name);
  const int32_t present = Presence(path, ORVDIR_ERR_NO_SUCH_OBJECT);
  if (present != ORVDIR_OK) return present;
  return Presence(path / kClassFile, ORVDIR_ERR_NO_SUCH_OBJECT);
}

int32_t LocalTreeStore::CreateObject(const std::string &name, const std::string &class_name) {
  const fs::path path = ObjectPath(name);
  const int32_t vacant = Vacancy(path);
  if (vacant != ORVDIR_OK) return vacant;

  // The object is built under a temporary name and renamed into place whole.
  const fs::path folder = root_ / kObjectsFolder;
  const fs::path temporary = TemporaryPath(folder);
  std::error_code error;
  // What cannot go now stays as a stray temporary, which nothing reads.
  auto discard = [&temporary] { (void)local_files::RemoveTree(temporary); };
  fs::create_directory(temporary, error);
  if (error) return ORVDIR_ERR_IO;
  fs::create_directory(temporary / kValuesFolder, error);
  if (error || local_files::CreateDurableFile(temporary / kClassFile, class_name) != ORVDIR_OK) {
    discard();
    return ORVDIR_ERR_IO;
  }
  local_files::SyncFolder(temporary);
  // Renaming onto an existing object fails, because its folder is not empty.
  fs::rename(temporary, path, error);
  if (error) {
    discard();
    return error == std::errc::directory_not_empty || error == std::errc::file_exists
               ? TakenCode(path)
               : ORVDIR_ERR_IO;
  }
  local_files::SyncFolder(folder);
  return ORVDIR_OK;
}

int32_t LocalTreeStore::RemoveObject(const std::string &name) {
  const int32_t present = CheckObject(name);
  if (present != ORVDIR_OK) return present;
  // Renamed aside first, so the object vanishes in one step even if the
  // removal of its files is cut short.
  const fs::path folder = root_ / kObjectsFolder;
  const fs::path path = ObjectPath(name);
  const fs::path aside = TemporaryPath(folder);
  std::error_code error;
  fs::rename(path, aside, error);
  if (error) {
    return error == std::errc::no_such_file_or_directory ? ORVDIR_ERR_NO_SUCH_OBJECT
                                                          : ORVDIR_ERR_IO;
  }
  // Each entry is visited once: a file that another program holds open must
  // not keep the removal going round. When nothing could be removed the
  // object goes back whole; once part of it is gone it stays gone, and what
  // the system kept is a stray temporary that no lookup or listing sees.
  const int32_t removed = local_files::RemoveTree(aside);
  if (removed == ORVDIR_ERR_IO) {
    fs::rename(aside, path, error);
    return ORVDIR_ERR_IO;
  }
  local_files::SyncFolder(folder);
  return ORVDIR_OK;
}

int32_t LocalTreeStore::ReadObject(const std::string &name, ObjectState *state) {
  const fs::path path = ObjectPath(name);
  const int32_t present = CheckObject(name);
  if (present != ORVDIR_OK) return present;
  if (!ReadWholeFile(path / kClassFile, &state->class_name)) return ORVDIR_ERR_IO;
  constexpr int32_t kMissing = 1;
  const int32_t read_only = Presence(path / kReadOnlyFile, kMissing);
  if (read_only != ORVDIR_OK && read_only != kMissing) return read_only;
  state->read_only = read_only == ORVDIR_OK;
  return ORVDIR_OK;
}

int32_t LocalTreeStore::SetReadOnly(const std::string &name, bool read_only) {
  const int32_t present = CheckObject(name);
  if (present != ORVDIR_OK) return present;
  const fs::path mark = ObjectPath(name) / kReadOnlyFile;
  if (read_only) {
    const int32_t result = local_files::CreateDurableFile(mark, "");
    if (result == ORVDIR_OK || result == ORVDIR_ERR_ALREADY_EXISTS) return ORVDIR_OK;
    // The object may have been removed meanwhile.
    return CheckObject(name) == ORVDIR_OK ? ORVDIR_ERR_IO : ORVDIR_ERR_NO_SUCH_OBJECT;
  }
  std::error_code error;
  fs::remove(mark, error);
  if (error) return ORVDIR_ERR_IO;
  local_files::SyncFolder(mark.parent_path());
  return ORVDIR_OK;
}

int32_t LocalTreeStore::ListObjects(std::vector<ObjectEntry> *objects) {
  objects->clear();
  std::error_code error;
  fs::directory_iterator entries(root_ / kObjectsFolder, error);
  if (error) return ORVDIR_ERR_IO;
  for (const fs::directory_entry &entry : entries) {
    // Temporaries and anything else that is no encoded name are not objects.
    std::optional<std::string> name = NameCodec::Decode(entry.path().filename().string());
    if (!name || name->empty()) continue;
    std::string class_name;
    if (!ReadWholeFile(entry.path() / kClassFile, &class_name)) continue;
    objects->push_back({std::move(*name), std::move(class_name)});
  }
  std::sort(objects->begin(), objects->end(),
            [](const ObjectEntry &a, const ObjectEntry &b) { return a.name < b.name; });
  return ORVDIR_OK;
}

int32_t LocalTreeStore::HasValue(const std::string &object, const std::string &attribute) {
  const int32_t present = CheckObject(object);
  if (present != ORVDIR_OK) return present;
  switch (Vacancy(ValuePath(object, attribute))) {
    case ORVDIR_OK:
      return 0;
    case ORVDIR_ERR_ALREADY_EXISTS:
      return 1;
    case ORVDIR_ERR_BAD_NAME:
      return ORVDIR_ERR_BAD_NAME;
    default:
      return ORVDIR_ERR_IO;
  }
}

int32_t LocalTreeStore::CreateEmptyValue(const std::string &object, const std::string &attribute) {
  const int32_t present = CheckObject(object);
  if (present != ORVDIR_OK) return present;
  const fs::path path = ValuePath(object, attribute);
  const int32_t result = local_files::CreateEmptyFile(path);
  if (result == ORVDIR_ERR_VALUE_EXISTS && TakenCode(path) == ORVDIR_ERR_BAD_NAME) {
    return ORVDIR_ERR_BAD_NAME;
  }
  return result;
}

int32_t LocalTreeStore::OpenValue(const std::string &object, const std::string &attribute,
                                  bool writable, std::unique_ptr<Stream> *stream) {
  const int32_t present = CheckObject(object);
  if (present != ORVDIR_OK) return present;
  const fs::path path = ValuePath(object, attribute);
  const int32_t value = Presence(path, ORVDIR_ERR_NO_SUCH_VALUE);
  if (value != ORVDIR_OK) return value;
  return local_files::OpenValueFile(path, writable, stream);
}

int32_t LocalTreeStore::IsValueLocked(const std::string &object, const std::string &attribute) {
  const int32_t present = CheckObject(object);
  if (present != ORVDIR_OK) return present;
  const fs::path path = ValuePath(object, attribute);
  const int32_t value = Presence(path, ORVDIR_ERR_NO_SUCH_VALUE);
  if (value != ORVDIR_OK) return value;
  return local_files::ProbeValueLock(path);
}

int32_t LocalTreeStore::WatchObject(const std::string &object,
                                    std::unique_ptr<ObjectWatch> *watch) {
  const int32_t present = CheckObject(object);
  if (present != ORVDIR_OK) return present;
#if defined(__linux__) || defined(_WIN32)
  return FolderWatch::Open(ObjectPath(object) / kValuesFolder,
                           ValuePath(object, TKORV_DATA_ATTRIBUTE), watch);
#else
  (void)watch;
  return ORVDIR_ERR_NOT_SUPPORTED;
#endif
}

}  // namespace orv
