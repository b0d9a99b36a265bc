// The handle is opened and closed through the exports, each failure turned into a ToolError.
#include "streams/registry_session.h"

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/text_codec.h"
#include "common/tool_error.h"
#include "platform/winapi.h"
#include "storage/coding.h"
#include "storage/format.h"
#include "streams/stream_bytes.h"
#include "table/registry_scan.h"

namespace orvreg {
namespace {

namespace format = orv::format;

constexpr int32_t kDataSlotSize = orv::CRegistryScan::kDataSlotSize;

// The slot size a stream's header gives, or nullopt when it has none.
std::optional<int16_t> HeaderSlotSize(ORVDIR_CONTEXT context, const std::string &object,
                                      const char *attribute) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  // Any refusal gives nullopt, whether the stream has no value or could not be opened for another
  // reason.
  if (OrvDirOpenStream(context, object.c_str(), attribute, ORVDIR_ACCESS_READ, &stream) !=
      ORVDIR_OK) {
    return std::nullopt;
  }
  uint8_t header[format::kSlotSizeWidth] = {};
  uint32_t got = 0;
  const bool read = ReadFile(stream, header, sizeof header, &got, nullptr) != 0;
  (void)CloseHandle(stream);
  // ReadFile also succeeds at the end of a stream with fewer bytes than asked for. Without the
  // count, the zeros the array started with would be decoded as part of the slot size.
  if (!read || got != sizeof header) return std::nullopt;
  return orv::DecodeSigned16(header);
}

// The directory's answer to opening the stream for writing.
int32_t WritableOpen(ORVDIR_CONTEXT context, const std::string &object, const char *attribute) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  const int32_t rc =
      OrvDirOpenStream(context, object.c_str(), attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
  // The open is only a probe: nothing is written, and the handle is closed at once so that only
  // the result code remains.
  if (rc == ORVDIR_OK) (void)CloseHandle(stream);
  return rc;
}

// The length and the header fields of a stream, as the coming open will
// find them.
struct StreamShape {
  // False after any failed open for reading, not only when the stream has no value.
  bool present = false;
  int64_t size = 0;
  uint8_t header[format::kIndexHeaderEnd] = {};
  // How much of the header was really read; the bytes after it are still the initial zeros and
  // must not be taken for stream content.
  size_t header_bytes = 0;
  std::vector<uint8_t> first_leaf;  // the Index stream's, when it holds it whole

  // The span is cut to the bytes read and points into this object's own array, so the shape must
  // outlive its use.
  orv::CRegistryScan::StreamHead head() const {
    return {present, size, std::span<const uint8_t>(header, header_bytes), first_leaf};
  }
};

// Never reports a failure: a step that does not succeed leaves its fields at their defaults, and
// the recovery decision is made from what was learned.
StreamShape ShapeOf(ORVDIR_CONTEXT context, const std::string &object, const char *attribute) {
  StreamShape shape;
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  if (OrvDirOpenStream(context, object.c_str(), attribute, ORVDIR_ACCESS_READ, &stream) !=
      ORVDIR_OK) {
    return shape;
  }
  shape.present = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(stream, &info) != 0) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    shape.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  uint32_t got = 0;
  if (ReadFile(stream, shape.header, sizeof shape.header, &got, nullptr) != 0) {
    shape.header_bytes = got;
  }
  const int64_t leaf = orv::CRegistryScan::FirstLeafOffset(
      std::span<const uint8_t>(shape.header, shape.header_bytes));
  const bool is_index = std::strcmp(attribute, kIndexStream) == 0;
  // The leaf is read only when the header gives a usable offset and the whole slot lies within the
  // stream's size; a leaf cut off by the end of the stream stays empty.
  if (is_index && leaf >= 0 && leaf + format::kIndexSlotSize <= shape.size) {
    shape.first_leaf.resize(format::kIndexSlotSize);
    got = 0;
    // The header read has moved the file pointer, so the leaf needs a seek of its own. The chain
    // stops at the first failure, and a short read counts as one.
    const bool whole =
        SetFilePointer(stream, static_cast<int32_t>(leaf), nullptr, FILE_BEGIN) !=
            INVALID_SET_FILE_POINTER &&
        ReadFile(stream, shape.first_leaf.data(), format::kIndexSlotSize, &got, nullptr) != 0 &&
        got == static_cast<uint32_t>(format::kIndexSlotSize);
    // The vector was sized before the read, so a failed one would leave a slot that looks filled;
    // empty is the sign for a leaf not held whole.
    if (!whole) shape.first_leaf.clear();
  }
  (void)CloseHandle(stream);
  return shape;
}

// Why the coming open will rebuild the registry, by the open's own rule;
// null when it will not.
const char *RecoveryReason(const StreamShape &data, const StreamShape &index) {
  using Reason = orv::RecoveryReason;
  const Reason reason = orv::CRegistryScan::DecideRecovery(
      orv::CRegistryScan::FindingsOf(data.head(), index.head()));
  switch (reason) {
    case Reason::kNone:
      return nullptr;
    case Reason::kDataLostEnd:
      return "had lost the end of its Data stream";
    case Reason::kDamageFound:
      // One reason gets two wordings. Below kIndexHeaderEnd bytes the header itself is incomplete;
      // from that length on, the first leaf is named.
      return index.size < format::kIndexHeaderEnd
                 ? "had an Index stream cut short"
                 : "had an Index stream whose first leaf could not be read";
    case Reason::kIndexLostEnd:
      return "had lost the end of its Index stream";
    case Reason::kLeftOpen:
      return "was not closed cleanly (a program stopped while it had it open)";
    case Reason::kStreamsApart:
      return "had streams that do not match (the Data stream lost its end, or the Index stream "
             "is from another moment)";
  }
  return nullptr;
}

}  // namespace

// Works after the failed open by asking the directory again, so it describes the state at the time
// of this call. Its probes write nothing to the streams.
std::string DescribeOpenFailure(ORVDIR_CONTEXT context, const std::string &object, int32_t rc) {
  const std::string registry = "the registry of " + QuoteName(object);
  const std::string prefix = "cannot open " + registry + ": " + NameOfCode(rc) + ": ";
  switch (rc) {
    case TKORV_ERR_BAD_STREAM: {
      const std::optional<int16_t> data = HeaderSlotSize(context, object, kDataStream);
      // The Data stream is looked at first, since a rebuilt index needs its records. Only a slot
      // size that was read and differs ends here; otherwise the message turns to the Index stream.
      if (data && *data != kDataSlotSize) {
        return prefix + "the Data stream's header gives slot size " + std::to_string(*data) +
               ", not " + std::to_string(kDataSlotSize) + "; it holds no registry this tool can read";
      }
      const std::optional<int16_t> index = HeaderSlotSize(context, object, kIndexStream);
      return prefix + "the Index stream's header gives slot size " +
             (index ? std::to_string(*index) : std::string("(unreadable)")) + ", not " +
             std::to_string(format::kIndexSlotSize) +
             "; the records are untouched: run orvreg -o " + object + " rebuild-index";
    }
    case TKORV_ERR_STREAM_REFUSED:
      for (const char *attribute : {kIndexStream, kDataStream}) {
        // The same code covers a lock and a read-only object, so the lock is asked about first.
        // Only the answer 1 counts as locked; an error code from the query does not.
        if (OrvDirIsStreamLocked(context, object.c_str(), attribute) == 1) {
          return prefix + registry + " is in use by another program";
        }
      }
      return prefix + "the object is read-only (orvreg object readonly " + object +
             " --off makes it writable)";
    case TKORV_ERR_NO_SUCH_ATTRIBUTE: {
      // The callback is a plain function pointer and cannot capture, so the name sought and the
      // class found travel through the user pointer. "CLASS" remains as a placeholder in the
      // suggested command when no object matches.
      struct Search {
        const std::string *object;
        std::string class_name;
      } search{&object, "CLASS"};
      auto visit = [](const char *name, const char *class_name, void *user) -> int32_t {
        auto *s = static_cast<Search *>(user);
        // The comparison is exact, so a name that differs only in case does not match.
        if (*s->object != name) return 0;
        s->class_name = class_name;
        return 1;
      };
      (void)OrvDirListObjects(context, visit, &search);
      return prefix + "the object's class has no registry streams; add them with: orvreg class "
                      "add-registry " +
             search.class_name;
    }
    case TKORV_ERR_FAILED:
      for (const char *attribute : {kDataStream, kIndexStream}) {
        const int32_t writable = WritableOpen(context, object, attribute);
        // A stream without a value is no reason for the failure, as registries start out that way,
        // so the search goes on to the other stream.
        if (writable != ORVDIR_OK && writable != ORVDIR_ERR_NO_SUCH_VALUE) {
          return prefix + "the stream \"" + attribute + "\" cannot be opened for writing: " +
                 NameOfCode(writable) + ": " + MeaningOfCode(writable);
        }
      }
      return prefix + "the streams could not be opened or set up (orvreg -o " + object +
             " check tells what is wrong with them)";
    default:
      return prefix + MeaningOfCode(rc);
  }
}


RegistrySession::RegistrySession(ORVDIR_CONTEXT context, std::string object, Mode mode,
                                 std::ostream *notes)
    : context_(context), object_(std::move(object)), notes_(notes), mode_(mode) {
  // Both shapes are taken before Open, because a recovering open changes the streams and with them
  // the signs that it was needed.
  const StreamShape data = ShapeOf(context_, object_, kDataStream);
  const StreamShape index = ShapeOf(context_, object_, kIndexStream);
  const char *recovery = RecoveryReason(data, index);
  Open(mode);
  // The second look at the Data stream and the count of its records are made only when there is a
  // recovery to report and somewhere to report it.
  if (recovery == nullptr || notes_ == nullptr) return;
  const StreamShape after = ShapeOf(context_, object_, kDataStream);
  const int32_t live = CountLiveRecords(ReadStreamBytes(context_, object_, kDataStream));
  *notes_ << "orvreg: note: the registry of " << QuoteName(object_) << " " << recovery
          << "; the open rebuilt its index from the records: " << live
          << " records kept";
  // Recovery can shorten the Data stream: 1000 bytes before and 960 after are reported as 40 bytes
  // dropped.
  if (data.size > after.size) {
    *notes_ << ", " << data.size - after.size
            << " bytes of a slot cut short at the end of the Data stream dropped";
  }
  *notes_ << '\n';
}

RegistrySession::~RegistrySession() { Close(); }

// Expects no handle to be held, since handle_ is overwritten without being closed; Reopen
// therefore calls Close first.
void RegistrySession::Open(Mode mode) {
  const uint32_t flags = mode == Mode::kMultiValue ? TKORV_OPEN_MULTI_VALUE : 0;
  const int32_t rc = TKORVOpen(context_, object_.c_str(), &handle_, flags);
  if (rc != TKORV_OK) {
    // Keeps a later Close, and the destructor, from passing on a handle from a failed open.
    handle_ = nullptr;
    // Refused because another program holds it (not because the object is
    // read-only): in use, status 3, whatever the command.
    bool in_use = false;
    if (rc == TKORV_ERR_STREAM_REFUSED) {
      for (const char *attribute : {kIndexStream, kDataStream}) {
        if (OrvDirIsStreamLocked(context_, object_.c_str(), attribute) == 1) in_use = true;
      }
    }
    // The error carries two numbers: the engine's code for callers that tell failures apart, and
    // the tool's status, which is kInUse only when a lock was found.
    throw OpenError(DescribeOpenFailure(context_, object_, rc), rc,
                    in_use ? ToolError::kInUse : ToolError::kFailed);
  }
  // Recorded only after success, so when Reopen fails the session is closed and mode() still gives
  // the earlier mode.
  mode_ = mode;
}

void RegistrySession::Reopen(Mode mode) {
  // The mode alone is not enough: after Close it still matches, but the registry has to be opened
  // again.
  if (handle_ != nullptr && mode == mode_) return;
  Close();
  Open(mode);
}

void RegistrySession::Close() {
  // Makes Close repeatable, so the destructor may follow an explicit Close.
  if (handle_ == nullptr) return;
  (void)TKORVClose(handle_);
  handle_ = nullptr;
}

}  // namespace orvreg
