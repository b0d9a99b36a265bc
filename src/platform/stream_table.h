// stream_table.h - the process-wide table of open streams.
#ifndef ORV_PLATFORM_STREAM_TABLE_H
#define ORV_PLATFORM_STREAM_TABLE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "platform/winapi.h"

namespace orv {

// Process-wide table of open streams; a StreamHandle is a slot number. Thread-safe.
//
// A handle is (generation << kSlotBits) | slot: a small non-negative integer,
// never -1 and never 0. A slot's generation moves on each time it is freed and
// freed slots are reused oldest first, so a stale handle does not reach the
// stream that later takes its slot; a closed or unknown handle is refused.
class StreamTable {
 public:
  static constexpr int kSlotBits = 16;
  static constexpr uint32_t kMaxSlots = 1u << kSlotBits;
  static constexpr uint32_t kGenerationMask = (1u << 15) - 1;  // keeps handles below 2^31

  // One open handle: its stream and its position. The mutex serialises the
  // transfers of this handle; closed is set once the stream has been closed.
  struct OpenStream {
    std::mutex mutex;
    std::unique_ptr<Stream> stream;
    uint64_t position = 0;
    bool closed = false;
  };

  static StreamTable &Instance();

  // A new handle standing at byte 0, or ORVDIR_INVALID_STREAM when the stream
  // is null or the table is full.
  StreamHandle Add(std::unique_ptr<Stream> stream);

  // The open stream of handle, or null for an unknown or closed handle. The
  // caller locks OpenStream::mutex and checks closed before using it.
  std::shared_ptr<OpenStream> Find(StreamHandle handle) const;

  // Frees the slot and closes the stream; false for an unknown handle or when
  // the stream's Close failed (the slot is freed either way).
  bool Close(StreamHandle handle);

  size_t OpenCount() const;

 private:
  struct Slot {
    uint32_t generation = 1;
    std::shared_ptr<OpenStream> open;
  };

  StreamTable() = default;

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::deque<uint32_t> free_slots_;
  size_t open_count_ = 0;
};

// Test hook: every stream the client opens from now on passes through wrapper, which
// may return a stream that counts, fails on purpose or stops writing. Empty = none.
using StreamWrapper = std::function<std::unique_ptr<Stream>(
    std::unique_ptr<Stream> opened, const std::string &object, const std::string &attribute)>;
void SetStreamWrapper(StreamWrapper wrapper);

// Passes a freshly opened stream through the installed wrapper, if any.
std::unique_ptr<Stream> ApplyStreamWrapper(std::unique_ptr<Stream> opened,
                                           const std::string &object,
                                           const std::string &attribute);

}  // namespace orv

#endif  // ORV_PLATFORM_STREAM_TABLE_H
