// local_files.h - the few file operations of the local tree that depend on
// the operating system: durable whole-file writes, exclusive creation, value
// files opened as streams, and the lock that belongs to one open stream.
#ifndef ORV_DIRECTORY_LOCAL_FILES_H
#define ORV_DIRECTORY_LOCAL_FILES_H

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

}  // namespace orv::local_files

#endif  // ORV_DIRECTORY_LOCAL_FILES_H
