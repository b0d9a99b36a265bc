// stream_access.cc - direct transfers call the platform file functions; cached
// ones go to the BlockCache, or directly while it has no table.
#include "storage/stream_access.h"

#include "storage/block_cache.h"
#include "storage/open_status.h"
#include "storage/stream_image.h"
#include "storage/stream_lock.h"
// Only for the names of the two stream attributes, whose home is the
// public header.
#include "tkorv.h"

namespace orv {

namespace {

#if defined(_WIN32)
using TransferCount = DWORD;
#else
using TransferCount = uint32_t;
#endif

bool RangeIsValid(int32_t offset, int32_t length) {
  return offset >= 0 && length > 0 &&
         static_cast<int64_t>(offset) + length <= static_cast<int64_t>(INT32_MAX);
}

}  // namespace

CStreamAccess::CStreamAccess(ORVDIR_CONTEXT context, const char *object_name,
                             AccessMode access_mode)
    : access_mode_(access_mode), context_(context), object_name_(object_name ? object_name : "") {
  BlockCache::Attach();
}

CStreamAccess::~CStreamAccess() { BlockCache::Detach(); }

const char *CStreamAccess::AttributeFor(const char *logical_name) {
  if (logical_name != nullptr && OrvDirCompareStrings(logical_name, kIndexFileName) == 0) {
    return TKORV_INDEX_ATTRIBUTE;
  }
  return TKORV_DATA_ATTRIBUTE;
}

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
      default: *reason = OpenStatus::kNoValue; break;
    }
    return kInvalidStream;
  }
  if (stream == kInvalidStream) return kInvalidStream;  // success without a handle: no reason
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(stream, &info) == 0) return stream;
  if (info.nFileSizeLow == 0) {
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
  if (cached()) {
    if (BlockCache *cache = BlockCache::Instance()) cache->DropStream(stream);
  }
  CStreamImage::Detach(stream);
  return CloseHandle(stream) != 0;
}

int32_t CStreamAccess::ReadAt(StreamHandle stream, void *buffer, int32_t offset, int32_t length) {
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
  if (!RangeIsValid(offset, length)) return nullptr;
  if (cached()) {
    BlockCache *cache = BlockCache::Instance();
    return cache != nullptr ? cache->Peek(stream, offset, length, count) : nullptr;
  }
  CStreamImage *image = CStreamImage::For(stream);
  if (image == nullptr) return nullptr;
  bool failed = false;
  const uint8_t *bytes = image->Peek(offset, length, &failed);
  if (failed) *count = 0;
  return bytes;
}

void CStreamAccess::Prefetch(StreamHandle stream, int32_t offset, int32_t length) {
  if (const CStreamImage *image = CStreamImage::For(stream)) image->Prefetch(offset, length);
}

bool CStreamAccess::FlushStream(StreamHandle stream) {
  BlockCache *cache = BlockCache::Instance();
  return cache == nullptr || cache->FlushStream(stream);
}

bool CStreamAccess::TakeWriteBackFailure(StreamHandle stream) {
  BlockCache *cache = BlockCache::Instance();
  return cache != nullptr && cache->TakeWriteBackFailure(stream);
}

bool CStreamAccess::HasWriteBackFailure(StreamHandle stream) const {
  const BlockCache *cache = BlockCache::Instance();
  return cache != nullptr && cache->HasWriteBackFailure(stream);
}

int32_t CStreamAccess::ReadStream(StreamHandle stream, void *buffer, int32_t offset,
                                  int32_t length) {
  if (CStreamImage *image = CStreamImage::For(stream)) return image->Read(buffer, offset, length);
  SeekTo(stream, offset);
  return RawRead(stream, buffer, length);
}

int32_t CStreamAccess::WriteStream(StreamHandle stream, const void *buffer, int32_t offset,
                                   int32_t length) {
  SeekTo(stream, offset);
  const int32_t written = RawWrite(stream, buffer, length);
  CStreamImage::AfterWrite(stream, offset, buffer, length, written);
  return written;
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
  // A fresh stream stands at byte 0, so the end goes there.
  const bool was_cut = SetEndOfFile(stream) != 0;
  if (cut != nullptr) *cut = was_cut;
  (void)CloseHandle(stream);
  return result;
}

int64_t CStreamAccess::StreamSize(StreamHandle stream) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(stream, &info) == 0) return -1;
  return (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool CStreamAccess::SetLength(StreamHandle stream, int32_t length) {
  if (length < 0) return false;
  bool whole = true;
  if (cached()) {
    if (BlockCache *cache = BlockCache::Instance()) {
      whole = cache->FlushStream(stream);
      cache->DropStream(stream);
    }
  }
  CStreamImage::BeforeResize(stream);
  SeekTo(stream, length);
  const bool cut = SetEndOfFile(stream) != 0;
  CStreamImage::AfterResize(stream, length, cut);
  return cut && whole;
}

void CStreamAccess::SeekTo(StreamHandle stream, int32_t offset) {
  SetFilePointer(stream, offset, nullptr, FILE_BEGIN);
}

int32_t CStreamAccess::RawRead(StreamHandle stream, void *buffer, int32_t length) {
  if (length <= 0) return 0;
  TransferCount read = 0;
  if (ReadFile(stream, buffer, static_cast<TransferCount>(length), &read, nullptr) == 0) return 0;
  return read > static_cast<TransferCount>(length) ? length : static_cast<int32_t>(read);
}

int32_t CStreamAccess::RawWrite(StreamHandle stream, const void *buffer, int32_t length) {
  if (length <= 0) return 0;
  TransferCount written = 0;
  if (WriteFile(stream, buffer, static_cast<TransferCount>(length), &written, nullptr) == 0) {
    return 0;
  }
  return written > static_cast<TransferCount>(length) ? length : static_cast<int32_t>(written);
}

}  // namespace orv
