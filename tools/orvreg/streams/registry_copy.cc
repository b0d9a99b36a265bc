// The copy is made through the directory client's and the module's own
// functions: an open sets the streams up, the Data stream is overwritten and
// the Index stream emptied, and the second open fills the index.
#include "streams/registry_copy.h"

#include <vector>

#include "common/tool_error.h"
#include "platform/winapi.h"
#include "storage/coding.h"
#include "storage/format.h"
#include "table/registry_scan.h"

namespace orvreg {
namespace {

constexpr const char *kCopyClass = "RegistryCopy";
constexpr const char *kCopyObject = "copy";

void Require(int32_t rc, const char *step) {
  if (rc != 0) throw ToolError::FromCode(std::string("cannot make a copy of the records: ") + step, rc);
}

}  // namespace

RegistryCopy::RegistryCopy(const StreamBytes &data, RegistrySession::Mode mode) {
  RequireRecordHeader(data);
  // Slots that could not be read hold no records anyone can read back.
  std::vector<uint8_t> bytes = data.bytes;
  const int32_t slots = orv::CRegistryScan::WholeSlots(static_cast<int64_t>(bytes.size()),
                                                       orv::CRegistryScan::kDataSlotSize);
  for (int32_t slot = 0; slot < slots; ++slot) {
    if (DataSlotReadable(data, slot)) continue;
    orv::EncodeSigned16(bytes.data() +
                            orv::format::SlotOffset(slot, orv::CRegistryScan::kDataSlotSize) +
                            orv::format::kSlotStateOffset,
                        orv::format::kSlotFree);
  }

  Require(OrvDirCreateContext(ORVDIR_MEMORY_TREE, &context_), "a directory in memory");
  try {
    Require(OrvDirCreateClass(context_, kCopyClass), "its class");
    Require(TKORVUpdateSchemaClass(context_, kCopyClass), "its class's streams");
    Require(OrvDirCreateObject(context_, kCopyObject, kCopyClass), "its object");
    // The first open gives both streams their values and headers.
    RegistrySession(context_, kCopyObject, mode).Close();
    if (!bytes.empty()) {
      ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
      Require(OrvDirOpenStream(context_, kCopyObject, kDataStream, ORVDIR_ACCESS_READ_WRITE, &stream),
              "its Data stream");
      uint32_t written = 0;
      const bool whole = WriteFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   &written, nullptr) != 0 &&
                         written == bytes.size() &&
                         SetFilePointer(stream, static_cast<int32_t>(bytes.size()), nullptr,
                                        FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                         SetEndOfFile(stream) != 0;
      (void)CloseHandle(stream);
      if (!whole) throw ToolError("cannot make a copy of the records: writing its Data stream");
      EmptyStream(context_, kCopyObject, kIndexStream);
    }
    session_ = std::make_unique<RegistrySession>(context_, kCopyObject, mode);
  } catch (...) {
    session_.reset();
    (void)OrvDirFreeContext(context_);
    throw;
  }
}

RegistryCopy::~RegistryCopy() {
  session_.reset();
  (void)OrvDirFreeContext(context_);
}

}  // namespace orvreg
