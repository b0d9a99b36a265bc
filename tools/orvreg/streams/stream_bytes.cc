// Streams are read through a read-only open and emptied by storage's own function.
#include "streams/stream_bytes.h"

#include <algorithm>

#include "platform/winapi.h"
#include "storage/format.h"
#include "storage/stream_access.h"
#include "table/registry_scan.h"
#include "common/text_codec.h"
#include "common/tool_error.h"

namespace orvreg {
namespace {

// Holds an open stream and closes it on every way out.
class OpenStream {
 public:
  OpenStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute,
             uint32_t access)
      : rc_(OrvDirOpenStream(context, object.c_str(), attribute, access, &stream_)) {}
  ~OpenStream() {
    // Only a successful open leaves a handle to close; rc_ decides, not the value of stream_.
    if (rc_ == ORVDIR_OK) (void)CloseHandle(stream_);
  }
  // A copy would close the same handle a second time.
  OpenStream(const OpenStream &) = delete;
  OpenStream &operator=(const OpenStream &) = delete;

  int32_t rc() const { return rc_; }
  ORVDIR_STREAM stream() const { return stream_; }

 private:
  // Must stay declared before rc_. Members are initialized in this order, and the open that sets
  // rc_ also writes stream_; the other way round, the default value would overwrite the opened
  // handle.
  ORVDIR_STREAM stream_ = ORVDIR_INVALID_STREAM;
  int32_t rc_;
};

std::string Describe(const std::string &object, const char *attribute) {
  return std::string("the stream \"") + attribute + "\" of " + QuoteName(object);
}

}  // namespace

// Damage inside the stream does not throw: a range that cannot be read is zeroed in the copy and
// listed in unreadable. Only a failure to open the stream or learn its size, or a size of 4 GiB or
// more, does.
StreamBytes ReadStreamBytes(ORVDIR_CONTEXT context, const std::string &object,
                            const char *attribute) {
  StreamBytes copy;
  OpenStream open(context, object, attribute, ORVDIR_ACCESS_READ);
  // Returned with has_value unset, which keeps a missing value apart from a stream that is there
  // but empty.
  if (open.rc() == ORVDIR_ERR_NO_SUCH_VALUE) return copy;
  if (open.rc() != ORVDIR_OK) {
    throw ToolError::FromCode("cannot open " + Describe(object, attribute), open.rc());
  }
  copy.has_value = true;

  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(open.stream(), &info) == 0) {
    throw ToolError("cannot learn the size of " + Describe(object, attribute));
  }
  if (info.nFileSizeHigh != 0) {
    throw ToolError(Describe(object, attribute) + " is larger than a stream can be (4 GiB)");
  }
  copy.bytes.resize(info.nFileSizeLow);
  // Large reads while they succeed; a read that fails is made again in
  // small pieces, so that only what the store cannot give is lost.
  constexpr uint32_t kLarge = 1 << 20;
  constexpr uint32_t kSmall = 4096;
  size_t done = 0;
  uint32_t piece = kLarge;
  // End of the large piece that failed. If the first 1 MiB read fails, this becomes 1048576; reads
  // of 4096 bytes go up to there, and then large ones are tried again.
  size_t small_until = 0;
  while (done < copy.bytes.size()) {
    if (done >= small_until) piece = kLarge;
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(copy.bytes.size() - done, piece));
    uint32_t got = 0;
    (void)SetFilePointer(open.stream(), static_cast<int32_t>(done), nullptr, FILE_BEGIN);
    if (ReadFile(open.stream(), copy.bytes.data() + done, want, &got, nullptr) == 0) {
      // A large piece is retried in small ones from the same offset. A remainder of 4096 bytes or
      // less would not be split any further, so it is given up at once.
      if (piece == kLarge && want > kSmall) {
        piece = kSmall;
        small_until = done + want;
        continue;
      }
      // A failed read may have left some bytes in the buffer; zeroing gives the lost range a fixed
      // content.
      std::fill(copy.bytes.begin() + static_cast<std::ptrdiff_t>(done),
                copy.bytes.begin() + static_cast<std::ptrdiff_t>(done + want), 0);
      // Adjoining losses are merged: 0 to 4096 followed by 4096 to 8192 becomes the one range 0 to
      // 8192, with the end exclusive.
      if (!copy.unreadable.empty() && copy.unreadable.back().second == done) {
        copy.unreadable.back().second = done + want;
      } else {
        copy.unreadable.emplace_back(done, done + want);
      }
      // Steps over the lost piece; without it the loop would ask for the same bytes forever.
      done += want;
      continue;
    }
    if (got == 0) break;  // shorter than it said: take what is there
    done += got;
  }
  // Drops the tail that was never filled when the stream ended before its stated size.
  copy.bytes.resize(done);
  return copy;
}

// A missing or empty Data stream passes, as it has no header to be wrong. Callers that need
// records must test for that themselves.
void RequireRecordHeader(const StreamBytes &data) {
  if (!data.has_value || data.bytes.empty()) return;
  if (!data.Readable(0, orv::format::kHeaderSize)) {
    throw ToolError("the Data stream's header could not be read");
  }
  if (data.bytes.size() < static_cast<size_t>(orv::format::kFirstSubclassHeaderOffset)) {
    throw ToolError("the Data stream is " + std::to_string(data.bytes.size()) +
                    " bytes long, too short for its header");
  }
  // Starts at 0 because the result of the decoding is ignored; the comparison below decides alone.
  int16_t slot_size = 0;
  (void)orv::CRegistryScan::HeaderSlotSize(data.bytes, &slot_size);
  constexpr int32_t kSlotSize = orv::CRegistryScan::kDataSlotSize;
  if (slot_size != kSlotSize) {
    throw ToolError("the Data stream's header gives slot size " + std::to_string(slot_size) +
                    ", not " + std::to_string(kSlotSize) + ": it holds no registry records");
  }
}

bool DataSlotReadable(const StreamBytes &data, int32_t slot) {
  constexpr int32_t kSlotSize = orv::CRegistryScan::kDataSlotSize;
  const int64_t offset = orv::format::SlotOffset(slot, kSlotSize);
  return data.Readable(static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + kSlotSize));
}

// A partial slot at the end is not counted, since WholeSlots leaves it out.
int32_t CountLiveRecords(const StreamBytes &data) {
  using orv::CRegistryScan;
  const int32_t slots = CRegistryScan::WholeSlots(static_cast<int64_t>(data.bytes.size()),
                                                  CRegistryScan::kDataSlotSize);
  int32_t live = 0;
  orv::RegistryRecord record;
  for (int32_t slot = 0; slot < slots; ++slot) {
    // Readability is tested first, because the zeros that stand in for lost bytes would otherwise
    // be judged as a record's content.
    if (DataSlotReadable(data, slot) && CRegistryScan::ReadSlot(data.bytes, slot, &record)) {
      ++live;
    }
  }
  return live;
}

// Does not throw when the open fails; the code is kept in rc_, and the handle is held for the
// object's lifetime.
SnapshotHold::SnapshotHold(ORVDIR_CONTEXT context, const std::string &object)
    : rc_(OrvDirOpenStream(context, object.c_str(), kIndexStream, ORVDIR_ACCESS_READ, &stream_)) {
  if (rc_ != ORVDIR_OK) stream_ = ORVDIR_INVALID_STREAM;
}

SnapshotHold::~SnapshotHold() {
  if (stream_ != ORVDIR_INVALID_STREAM) (void)CloseHandle(stream_);
}

std::vector<std::string> StoreProblems(ORVDIR_CONTEXT context, const std::string &object) {
  std::vector<std::string> problems;
  auto visit = [](const char *problem, void *user) -> int32_t {
    static_cast<std::vector<std::string> *>(user)->push_back(problem);
    return 0;
  };
  const int32_t rc = OrvDirCheckObject(context, object.c_str(), visit, &problems);
  // A directory that does not support the check adds no problem; any other failure is listed as
  // one, after those already collected.
  if (rc != ORVDIR_OK && rc != ORVDIR_ERR_NOT_SUPPORTED) {
    problems.push_back("the directory could not check the object's entries: " +
                       std::to_string(rc));
  }
  return problems;
}

// False means there was no value to empty, which callers that only need the stream to hold nothing
// can ignore.
bool EmptyStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute) {
  bool cut = false;
  const int32_t rc = orv::CStreamAccess::EmptyStream(context, object.c_str(), attribute, &cut);
  if (rc == ORVDIR_ERR_NO_SUCH_VALUE) return false;
  if (rc != ORVDIR_OK) {
    throw ToolError::FromCode("cannot open " + Describe(object, attribute), rc);
  }
  // A good code alone does not show that the stream was emptied; cut tells that separately.
  if (!cut) throw ToolError("cannot empty " + Describe(object, attribute));
  return true;
}

}  // namespace orvreg
