// stream_access.cc - cached transfers go to the BlockCache, direct ones (and
// cached ones while it has no table) below it, to the stream's image.
#include "storage/stream_access.h"

#include "storage/block_cache.h"
#include "storage/open_status.h"
#include "storage/stream_image.h"
#include "storage/stream_io.h"
#include "storage/stream_lock.h"
// Only for the names of the two stream attributes, whose home is the
// public header.
#include "tkorv.h"

namespace orv {

namespace {

// The sum is taken in 64 bits because two large 32-bit values would overflow before the
// comparison. The end may equal INT32_MAX: offset 2147483640 with length 7 passes, with length 8
// it does not. A length of zero is refused as well, so an empty transfer counts as no transfer.
bool RangeIsValid(int32_t offset, int32_t length) {
  return offset >= 0 && length > 0 &&
         static_cast<int64_t>(offset) + length <= static_cast<int64_t>(INT32_MAX);
}

}  // namespace

CStreamAccess::CStreamAccess(ORVDIR_CONTEXT context, const char *object_name,
                             AccessMode access_mode)
    : access_mode_(access_mode), context_(context), object_name_(object_name ? object_name : "") {
  // Runs in direct mode too, and the destructor detaches without looking at the mode. Copying is
  // deleted, so each Attach keeps exactly one Detach.
  BlockCache::Attach();
}

CStreamAccess::~CStreamAccess() { BlockCache::Detach(); }

const char *CStreamAccess::AttributeFor(const char *logical_name) {
  // Null is tested before the comparison, and falls through to the Data attribute like any unknown
  // name.
  if (logical_name != nullptr && OrvDirCompareStrings(logical_name, kIndexFileName) == 0) {
    return TKORV_INDEX_ATTRIBUTE;
  }
  return TKORV_DATA_ATTRIBUTE;
}

// The returned handle alone tells success: *reason starts as kFailed and still holds it when a
// stream is returned.
StreamHandle CStreamAccess::OpenStream(const char *logical_name, OpenStatus *reason) {
  OpenStatus unused_reason = OpenStatus::kFailed;
  if (reason == nullptr) reason = &unused_reason;
  *reason = OpenStatus::kFailed;
  StreamHandle stream = kInvalidStream;
  const int32_t result = OrvDirOpenStream(context_, object_name_.c_str(), AttributeFor(logical_name),
                                          ORVDIR_ACCESS_READ_WRITE, &stream);
  if (result != ORVDIR_OK) {
    switch (result) {
      case ORVDIR_ERR_NO_SUCH_ATTRIBUTE: *reason = OpenStatus::kNoSuchAttribute; break;
      case ORVDIR_ERR_NO_SUCH_OBJECT: *reason = OpenStatus::kNoSuchObject; break;
      case ORVDIR_ERR_REFUSED: *reason = OpenStatus::kStreamRefused; break;
      // Every other code becomes kNoValue, not just a missing value. CStreamFile::Open answers
      // that with Initialize, which opens the stream again, judges the code itself and writes a
      // header only when the size is 0.
      default: *reason = OpenStatus::kNoValue; break;
    }
    return kInvalidStream;
  }
  if (stream == kInvalidStream) return kInvalidStream;  // success without a handle: no reason
  const int64_t size = StreamIo::Size(stream);
  // A size that cannot be told does not fail the open, but the stream gets no image here.
  // CStreamFile::CountSlots asks for the size again and records the failure.
  if (size < 0) return stream;
  if (size == 0) {
    // An empty stream counts as one without a value; the record file then
    // gives it a fresh header.
    CloseStream(stream);
    *reason = OpenStatus::kNoValue;
    return kInvalidStream;
  }
  // Only the holder of the object's lock may trust what it read to stay true.
  if (CStreamLock::HeldFor(context_, object_name_)) AttachImage(stream);
  return stream;
}

bool CStreamAccess::AttachImage(StreamHandle stream) {
  return CStreamImage::Attach(stream) != nullptr;
}

bool CStreamAccess::CloseStream(StreamHandle stream) {
  // The cache goes first, since writing back its dirty ranges needs the handle still open.
  if (cached()) {
    if (BlockCache *cache = BlockCache::Instance()) cache->DropStream(stream);
  }
  CStreamImage::Detach(stream);
  return StreamIo::Close(stream);
}

int32_t CStreamAccess::ReadAt(StreamHandle stream, void *buffer, int32_t offset, int32_t length) {
  // Returning 0 makes a bad range look like a short transfer, which CStreamFile::ReadBytes marks
  // as a failure because the count differs from the length asked for.
  if (!RangeIsValid(offset, length)) return 0;
  if (cached()) {
    if (BlockCache *cache = BlockCache::Instance()) return cache->Read(stream, buffer, offset, length);
  }
  return ReadStream(stream, buffer, offset, length);
}

int32_t CStreamAccess::WriteAt(StreamHandle stream, const void *buffer, int32_t offset,
                               int32_t length) {
  if (!RangeIsValid(offset, length)) return 0;
  if (cached()) {
    if (BlockCache *cache = BlockCache::Instance()) {
      return cache->Write(stream, buffer, offset, length);
    }
  }
  return WriteStream(stream, buffer, offset, length);
}

const uint8_t *CStreamAccess::PeekAt(StreamHandle stream, int32_t offset, int32_t length,
                                     int32_t *count) {
  *count = -1;
  // With *count already -1, a bad range reads as "cannot be read in place". CStreamFile::ReadSlot
  // then falls back to ReadAt, which refuses the same range with 0; a count of 0 or more makes it
  // give up without a second read.
  if (!RangeIsValid(offset, length)) return nullptr;
  if (cached()) {
    BlockCache *cache = BlockCache::Instance();
    // Without a table this does not turn to the image as ReadAt does; the caller's fallback to
    // ReadAt gets there instead.
    return cache != nullptr ? cache->Peek(stream, offset, length, count) : nullptr;
  }
  return CStreamImage::PeekStream(stream, offset, length, count);
}

void CStreamAccess::Prefetch(StreamHandle stream, int32_t offset, int32_t length) {
  if (const CStreamImage *image = CStreamImage::For(stream)) image->Prefetch(offset, length);
}

bool CStreamAccess::FlushStream(StreamHandle stream) {
  BlockCache *cache = BlockCache::Instance();
  // Without a cache no write is being held back, so there is nothing that could have failed.
  return cache == nullptr || cache->FlushStream(stream);
}

bool CStreamAccess::TakeWriteBackFailure(StreamHandle stream) {
  BlockCache *cache = BlockCache::Instance();
  // Taking clears the failure, so CStreamFile moves it into its own flags after each transfer;
  // HasWriteBackFailure leaves it in place for const queries.
  return cache != nullptr && cache->TakeWriteBackFailure(stream);
}

bool CStreamAccess::HasWriteBackFailure(StreamHandle stream) const {
  const BlockCache *cache = BlockCache::Instance();
  return cache != nullptr && cache->HasWriteBackFailure(stream);
}

int32_t CStreamAccess::ReadStream(StreamHandle stream, void *buffer, int32_t offset,
                                  int32_t length) {
  return CStreamImage::ReadStream(stream, buffer, offset, length);
}

int32_t CStreamAccess::WriteStream(StreamHandle stream, const void *buffer, int32_t offset,
                                   int32_t length) {
  return CStreamImage::WriteStream(stream, buffer, offset, length);
}

bool CStreamAccess::CommitStreams(ORVDIR_CONTEXT context) {
  return OrvDirCommitStreams(context) == ORVDIR_OK;
}

int32_t CStreamAccess::CommitStreamsCode(ORVDIR_CONTEXT context) {
  return OrvDirCommitStreams(context);
}

int32_t CStreamAccess::AddEmptyValue(ORVDIR_CONTEXT context, const char *object_name,
                                     const char *attribute) {
  ORVDIR_REQUEST request = nullptr;
  const uint8_t empty_value[ORVDIR_STREAM_VALUE_SIZE] = {};
  int32_t result = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
  if (result != ORVDIR_OK) return result;
  result = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_OBJECT, request);
  // Each step runs only if the one before succeeded, so the first failing code is the one
  // returned, and the buffer is freed on either path. CStreamFile::Initialize picks
  // ORVDIR_ERR_NO_ACCESS out of it.
  if (result == ORVDIR_OK) result = OrvDirPutChange(context, request, ORVDIR_CHANGE_ADD_VALUE, attribute);
  if (result == ORVDIR_OK) result = OrvDirPutValue(context, request, ORVDIR_SYNTAX_STREAM, empty_value);
  if (result == ORVDIR_OK) result = OrvDirModifyObject(context, object_name, 0, 0, request);
  OrvDirFreeRequestBuffer(request);
  return result;
}

int32_t CStreamAccess::EmptyStream(ORVDIR_CONTEXT context, const char *object_name,
                                   const char *attribute, bool *cut) {
  if (cut != nullptr) *cut = false;
  StreamHandle stream = kInvalidStream;
  const int32_t result =
      OrvDirOpenStream(context, object_name, attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
  if (result != ORVDIR_OK) return result;
  // A failed cut does not change the returned code, which stays ORVDIR_OK from the open; only *cut
  // shows it.
  const bool was_cut = StreamIo::Truncate(stream, 0);
  if (cut != nullptr) *cut = was_cut;
  (void)StreamIo::Close(stream);
  return result;
}

bool CStreamAccess::SetLength(StreamHandle stream, int32_t length) {
  if (length < 0) return false;
  bool whole = true;
  if (cached()) {
    if (BlockCache *cache = BlockCache::Instance()) {
      // A short write-back is remembered but does not stop the cut. The ranges are dropped even
      // then, or a later write-back could lengthen the stream again.
      whole = cache->FlushStream(stream);
      cache->DropStream(stream);
    }
  }
  // The resize stands left of && so that it runs even when whole is false. CStreamFile::Initialize
  // relies on this when it cuts a half-written header back to length 0 after a failed flush.
  return CStreamImage::ResizeStream(stream, length) && whole;
}

}  // namespace orv
