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

// Process-wide table of open streams; a StreamHandle names a slot and the
// slot's generation. Thread-safe.
//
// A slot's generation moves on each time it is freed and freed slots are
// reused oldest first, so a stale handle does not reach the stream that later
// takes its slot; a closed or unknown handle is refused. How a (slot,
// generation) pair is written into a handle is HandleFor/SlotOf below, and
// nowhere else.
class StreamTable {
 public:
  static constexpr int kSlotBits = 16;
  static constexpr uint32_t kMaxSlots = 1u << kSlotBits;
#if defined(_WIN32)
  // On Windows the table's handles travel beside kernel32's own HANDLEs, so
  // they are kTag | generation << 18 | slot << 2: a multiple of 4 (as
  // kernel32 handles are) with bit 30 set, far above any handle the system
  // gives a process, so that the system refuses one with
  // ERROR_INVALID_HANDLE; and below 2^31, never one of the negative
  // pseudo-handles (-1 .. -6).
  static constexpr uintptr_t kTag = uintptr_t{1} << 30;
  static constexpr int kSlotShift = 2;
  static constexpr uint32_t kGenerationMask = (1u << 12) - 1;
#else
  // Elsewhere a handle is generation << kSlotBits | slot: a small positive
  // integer, never -1 and never 0.
  static constexpr uintptr_t kTag = 0;
  static constexpr int kSlotShift = 0;
  static constexpr uint32_t kGenerationMask = (1u << 15) - 1;  // keeps handles below 2^31
#endif
  static constexpr int kGenerationShift = kSlotBits + kSlotShift;

  // The handle of slot at generation (1 .. kGenerationMask).
  static StreamHandle HandleFor(uint32_t slot, uint32_t generation);
  // True when handle has the form of one of this table's handles, open or
  // not, with its slot and generation; false for anything else (on Windows,
  // a kernel32 HANDLE).
  static bool SlotOf(StreamHandle handle, uint32_t *slot, uint32_t *generation);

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
