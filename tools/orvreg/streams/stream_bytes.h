// stream_bytes.h - the bytes of one stream value of a registry object, copied
// whole through the directory client.
#ifndef ORVREG_STREAM_BYTES_H
#define ORVREG_STREAM_BYTES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvdir.h"
#include "tkorv.h"

namespace orvreg {

inline constexpr const char *kDataStream = TKORV_DATA_ATTRIBUTE;
inline constexpr const char *kIndexStream = TKORV_INDEX_ATTRIBUTE;

struct StreamBytes {
  bool has_value = false;  // false: the attribute has no value yet
  std::vector<uint8_t> bytes;
  // Byte ranges [first, end) the store could not give (damage it names,
  // such as a missing chunk): zeros in `bytes`, never taken for records.
  std::vector<std::pair<uint64_t, uint64_t>> unreadable;
  bool Readable(uint64_t first, uint64_t end) const {
    for (const auto &[from, to] : unreadable) {
      if (first < to && from < end) return false;
    }
    return true;
  }
};

// Reads the whole stream through the directory client, opened for reading
// only, so that nothing about the object changes. A stream without a value
// gives has_value false; any other refusal throws ToolError. A part the
// store cannot read is left as zeros and listed in `unreadable`, so that
// everything around it is still read.
StreamBytes ReadStreamBytes(ORVDIR_CONTEXT context, const std::string &object,
                            const char *attribute);

// Throws ToolError naming the Data stream when its bytes cannot hold the
// registry's records: a header that could not be read or is cut short, or
// one of another slot size. A stream without a value, or an empty one,
// passes (it holds no records).
void RequireRecordHeader(const StreamBytes &data);

// Whether slot `slot` of the Data stream lies in bytes the store could give.
bool DataSlotReadable(const StreamBytes &data, int32_t slot);

// The live records of a Data stream that passed RequireRecordHeader, not
// counting slots the store could not give.
int32_t CountLiveRecords(const StreamBytes &data);

// Keeps the object's Index stream open for reading while it lives, so that
// on a directory server every stream read meanwhile comes from one commit.
class SnapshotHold {
 public:
  SnapshotHold(ORVDIR_CONTEXT context, const std::string &object);
  ~SnapshotHold();
  SnapshotHold(const SnapshotHold &) = delete;
  SnapshotHold &operator=(const SnapshotHold &) = delete;
  // The directory's answer to the open.
  int32_t rc() const { return rc_; }

 private:
  ORVDIR_STREAM stream_ = ORVDIR_INVALID_STREAM;
  int32_t rc_ = ORVDIR_OK;
};

// What the directory's store finds wrong with the object's values beside
// their bytes (on a server: its commit entry and chunk entries), one line
// each; empty where the store keeps nothing of its own (a folder, memory).
std::vector<std::string> StoreProblems(ORVDIR_CONTEXT context, const std::string &object);

// Sets the end of the stream at byte 0, as TKORVZero does for one stream.
// A stream without a value is left as it is (false); a refusal throws.
bool EmptyStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute);

}  // namespace orvreg

#endif  // ORVREG_STREAM_BYTES_H
