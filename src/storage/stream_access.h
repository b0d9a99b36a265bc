// stream_access.h - how a record file reaches its stream attribute.
#ifndef ORV_STORAGE_STREAM_ACCESS_H
#define ORV_STORAGE_STREAM_ACCESS_H

#include <cstdint>
#include <string>

#include "orvdir.h"
#include "platform/winapi.h"
#include "storage/open_status.h"

namespace orv {

inline const StreamHandle kInvalidStream = ORVDIR_INVALID_STREAM;

// Opens the Data or the Index stream of one directory object and moves byte
// ranges at absolute offsets, either straight to the stream (direct mode)
// or through the process-wide BlockCache (cached mode): that choice is all
// a transfer does here. Below it, the cache and direct mode alike go to the
// stream's image (CStreamImage::ReadStream, WriteStream, ResizeStream),
// which reaches the stream through StreamIo. Each instance counts as one
// user of the cache: the first creates it, the last writes it back and
// frees it.
//
// The handle is not kept here; every transfer names it. Offsets and lengths
// are signed 32-bit; a negative one, or a range ending past 2^31 - 1, moves
// nothing.
class CStreamAccess {
 public:
  // Direct transfers go straight to the stream, cached ones through the
  // BlockCache.
  enum class AccessMode : int32_t { kCached = 0, kDirect = 1 };
  using enum AccessMode;

  // The logical names that select a registry's streams.
  static constexpr const char *kDataFileName = "DATA";
  static constexpr const char *kIndexFileName = "INDEX";

  CStreamAccess(ORVDIR_CONTEXT context, const char *object_name, AccessMode access_mode);
  ~CStreamAccess();

  CStreamAccess(const CStreamAccess &) = delete;
  CStreamAccess &operator=(const CStreamAccess &) = delete;

  // The attribute a logical file name selects: the Index stream for "INDEX",
  // the Data stream for any other name.
  static const char *AttributeFor(const char *logical_name);

  // Opens the selected stream for reading and writing. On failure returns
  // kInvalidStream and sets *reason: kNoSuchObject, kNoSuchAttribute,
  // kStreamRefused, kNoValue for no value or an empty stream (which is closed
  // again), and kFailed when the client reported success without a usable
  // handle.
  StreamHandle OpenStream(const char *logical_name, OpenStatus *reason);
  // Writes back and drops the handle's cached ranges (cached mode), then
  // closes it: false when the platform refused to close it.
  bool CloseStream(StreamHandle stream);

  // Bytes delivered / accepted.
  int32_t ReadAt(StreamHandle stream, void *buffer, int32_t offset, int32_t length);
  int32_t WriteAt(StreamHandle stream, const void *buffer, int32_t offset, int32_t length);

  // The `length` bytes at `offset` where they can be read in place: in the
  // block cache (cached mode, with the same effect on it as ReadAt) or in
  // the stream's image (direct mode). Null with *count -1 when they cannot,
  // so the caller reads them with ReadAt; null with *count the bytes the
  // stream gave when it failed to give them all. Good until the next
  // transfer.
  const uint8_t *PeekAt(StreamHandle stream, int32_t offset, int32_t length, int32_t *count);

  // A hint that the bytes at `offset` are read next: the image of the
  // stream, if any, has the processor bring them closer. Changes nothing.
  static void Prefetch(StreamHandle stream, int32_t offset, int32_t length);

  // Writes back every dirty cached range of the handle and keeps it cached
  // as clean; true when every write-back wrote all its bytes.
  bool FlushStream(StreamHandle stream);
  // True once after a write-back of the handle came up short.
  bool TakeWriteBackFailure(StreamHandle stream);
  bool HasWriteBackFailure(StreamHandle stream) const;

  // Gives an attribute without a value its first, empty value with one
  // modification of the object; the directory's code.
  static int32_t AddEmptyValue(ORVDIR_CONTEXT context, const char *object_name,
                               const char *attribute);

  // Opens the attribute's stream for writing, cuts it to nothing and closes
  // it again; the directory's code of the open. *cut, when given, tells
  // whether the platform cut it.
  static int32_t EmptyStream(ORVDIR_CONTEXT context, const char *object_name,
                             const char *attribute, bool *cut = nullptr);

  // Sends every write made through the context's streams since the last
  // commit to the directory, all or none (OrvDirCommitStreams): true when
  // they all arrived. Nothing to do on stores that write through.
  static bool CommitStreams(ORVDIR_CONTEXT context);
  // The same, with the directory's code: ORVDIR_ERR_LOCKED when the commit
  // that was to take a free lock found another holder had taken it first.
  static int32_t CommitStreamsCode(ORVDIR_CONTEXT context);

  // Cuts the stream to `length` bytes. In cached mode the handle's ranges
  // are written back and dropped first, so none outlives the cut. True when
  // the platform cut it and every write-back was whole.
  bool SetLength(StreamHandle stream, int32_t length);

  // Direct transfers, as direct mode makes every one: below the cache,
  // from the stream's image when it has one, else from the stream; a write
  // reaches the stream in this call and the image only once the stream
  // took it (they are CStreamImage's ReadStream and WriteStream).
  static int32_t ReadStream(StreamHandle stream, void *buffer, int32_t offset, int32_t length);
  static int32_t WriteStream(StreamHandle stream, const void *buffer, int32_t offset,
                             int32_t length);
  // Gives an open stream an image of its own (CStreamImage); OpenStream
  // does so by itself while this process holds the object's lock. False
  // when images are off or the stream's size cannot be told.
  static bool AttachImage(StreamHandle stream);

  bool cached() const { return access_mode_ != kDirect; }
  AccessMode access_mode() const { return access_mode_; }
  ORVDIR_CONTEXT context() const { return context_; }
  const std::string &object_name() const { return object_name_; }

 private:
  AccessMode access_mode_;
  ORVDIR_CONTEXT context_;
  std::string object_name_;
};

}  // namespace orv

#endif  // ORV_STORAGE_STREAM_ACCESS_H
