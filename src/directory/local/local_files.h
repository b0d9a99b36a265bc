// local_files.h - the few file operations of the local tree that depend on
// the operating system: durable whole-file writes, exclusive creation, value
// files opened as streams, and the lock that belongs to one open stream.
#ifndef ORV_DIRECTORY_LOCAL_LOCAL_FILES_H
#define ORV_DIRECTORY_LOCAL_LOCAL_FILES_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace orv::local_files {

// Creates path, which must not exist, with contents and flushes it to the
// device: ORVDIR_ERR_ALREADY_EXISTS when it exists, ORVDIR_ERR_IO otherwise.
int32_t CreateDurableFile(const std::filesystem::path &path, const std::string &contents);

// Flushes a folder's entries after a rename into it; failures are ignored
// because the rename itself has already succeeded.
void SyncFolder(const std::filesystem::path &folder);

// Creates an empty file: ORVDIR_ERR_VALUE_EXISTS when it exists,
// ORVDIR_ERR_NO_SUCH_OBJECT when its folder is missing.
int32_t CreateEmptyFile(const std::filesystem::path &path);

// Opens a value file as a stream (writes refused unless writable):
// ORVDIR_ERR_NO_SUCH_VALUE when it is missing.
int32_t OpenValueFile(const std::filesystem::path &path, bool writable,
                      std::unique_ptr<Stream> *stream);

// 1 when some open stream, in any process, holds the value file's lock, 0
// when none does; holds nothing afterwards. ORVDIR_ERR_NO_SUCH_VALUE.
int32_t ProbeValueLock(const std::filesystem::path &path);

// What a folder holds under the last component of a path.
enum class Entry {
  kMissing,
  kExact,      // an entry spelt byte for byte as asked
  kOtherCase,  // a file system that ignores case found an entry spelt otherwise
};
// ORVDIR_OK with *entry set, or ORVDIR_ERR_IO when the file system cannot tell.
int32_t LookUpEntry(const std::filesystem::path &path, Entry *entry);

// RemoveTree's result when some entries went and the system then refused one.
constexpr int32_t kRemovedInPart = 1;

// Removes folder with everything in it, visiting each entry once, so that an
// entry the system will not let go ends the removal rather than stalling it.
// Every entry is first claimed in a way that can be undone (renamed, or held
// open alone on Windows, so no other program has it open); a claim that fails
// undoes the others and gives ORVDIR_ERR_IO with nothing removed. ORVDIR_OK
// when all is gone; kRemovedInPart when the system refused an entry after
// others had gone. Symbolic links and junctions are removed, not followed.
int32_t RemoveTree(const std::filesystem::path &folder);

}  // namespace orv::local_files

#endif  // ORV_DIRECTORY_LOCAL_LOCAL_FILES_H
