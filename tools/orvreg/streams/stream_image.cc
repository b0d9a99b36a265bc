// Streams are read through a read-only open and emptied by storage's own function.
#include "streams/stream_image.h"

#include <algorithm>

#include "platform/winapi.h"
#include "storage/stream_access.h"
#include "transfer/text_codec.h"
#include "cli/tool_error.h"

namespace orvreg {
namespace {

// Holds an open stream and closes it on every way out.
class OpenStream {
 public:
  OpenStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute,
             uint32_t access)
      : rc_(OrvDirOpenStream(context, object.c_str(), attribute, access, &stream_)) {}
  ~OpenStream() {
    // The handle is closed only after an open that succeeded; after a refusal there is nothing to
    // close.
    if (rc_ == ORVDIR_OK) (void)CloseHandle(stream_);
  }
  OpenStream(const OpenStream &) = delete;
  OpenStream &operator=(const OpenStream &) = delete;

  int32_t rc() const { return rc_; }
  ORVDIR_STREAM stream() const { return stream_; }

 private:
  // Must stay declared before rc_. Members are initialised in this order, and the open that
  // initialises rc_ writes the handle here; the other way round, the default value would overwrite
  // the opened handle.
  ORVDIR_STREAM stream_ = ORVDIR_INVALID_STREAM;
  int32_t rc_;
};

std::string Describe(const std::string &object, const char *attribute) {
  return std::string("the stream \"") + attribute + "\" of " + QuoteName(object);
}

}  // namespace

StreamImage ReadStreamImage(ORVDIR_CONTEXT context, const std::string &object,
                            const char *attribute) {
  StreamImage image;
  OpenStream open(context, object, attribute, ORVDIR_ACCESS_READ);
  // Tested before the general refusal, because a missing value is a normal answer: the image goes
  // back with has_value false and no bytes.
  if (open.rc() == ORVDIR_ERR_NO_SUCH_VALUE) return image;
  if (open.rc() != ORVDIR_OK) {
    throw ToolError::FromCode("cannot open " + Describe(object, attribute), open.rc());
  }
  image.has_value = true;

  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(open.stream(), &info) == 0) {
    throw ToolError("cannot learn the size of " + Describe(object, attribute));
  }
  // A nonzero high word means 4 GiB or more. Past this test the low word alone is the full size.
  if (info.nFileSizeHigh != 0) {
    throw ToolError(Describe(object, attribute) + " is larger than a stream can be (4 GiB)");
  }
  image.bytes.resize(info.nFileSizeLow);
  size_t done = 0;
  while (done < image.bytes.size()) {
    // Each read asks for at most 1 MiB, which also keeps the count within 32 bits. A short read is
    // no fault, as the loop goes on from `done`.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(image.bytes.size() - done, 1 << 20));
    uint32_t got = 0;
    if (ReadFile(open.stream(), image.bytes.data() + done, want, &got, nullptr) == 0) {
      throw ToolError("cannot read " + Describe(object, attribute));
    }
    if (got == 0) break;  // shorter than it said: take what is there
    done += got;
  }
  // Cuts off the zeros left by the first resize when the stream ended early, so that they are not
  // taken for stream content.
  image.bytes.resize(done);
  return image;
}

bool EmptyStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute) {
  bool cut = false;
  // Two answers come back: rc tells whether the stream could be opened, and `cut` whether its end
  // was then moved. Success needs both, so an OK code with `cut` still false throws below.
  const int32_t rc = orv::CStreamAccess::EmptyStream(context, object.c_str(), attribute, &cut);
  if (rc == ORVDIR_ERR_NO_SUCH_VALUE) return false;
  if (rc != ORVDIR_OK) {
    throw ToolError::FromCode("cannot open " + Describe(object, attribute), rc);
  }
  if (!cut) throw ToolError("cannot empty " + Describe(object, attribute));
  return true;
}

void RequireUnlocked(ORVDIR_CONTEXT context, const std::string &object) {
  // A holder on either stream is enough to refuse. The error has the same kInUse status as in
  // HoldLock, so a caller can treat both alike.
  for (const char *attribute : {kDataStream, kIndexStream}) {
    const int32_t locked = OrvDirIsStreamLocked(context, object.c_str(), attribute);
    if (locked == 1) {
      throw ToolError("the registry of " + QuoteName(object) +
                          " is in use by another program; close it first",
                      ToolError::kInUse);
    }
  }
}

void HoldLock(const std::string &object, orv::CStreamLock *lock) {
  // `object` serves only the messages; what is locked was settled when the caller made `lock`.
  // After a normal return the lock is held through the caller's object, which must outlive the
  // work it protects.
  const int32_t rc = lock->Acquire();
  if (rc == ORVDIR_ERR_LOCKED) {
    throw ToolError("the registry of " + QuoteName(object) +
                        " is in use by another program; close it first",
                    ToolError::kInUse);
  }
  if (rc != ORVDIR_OK) {
    throw ToolError::FromCode("cannot take the lock of the registry of " + QuoteName(object), rc);
  }
}

}  // namespace orvreg
