// stream_table.cc - slots, generations and the wrapper hook.
#include "platform/stream_table.h"

#include <utility>

namespace orv {

namespace {

// Keeps open streams in numbered slots and gives callers integer-like handles that pack a slot
// with its generation. Add stores a stream and encodes its handle; Find decodes the handle and
// checks it against the slot, and Close builds on Find before it retires the generation. One mutex
// guards the slots, while a second one in each open stream covers its use and closing. A separate
// mutex guards the replaceable wrapper function.
std::mutex &WrapperMutex() {
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}

StreamWrapper &InstalledWrapper() {
  static StreamWrapper *wrapper = new StreamWrapper;
  return *wrapper;
}

}  // namespace

// Slot 3 at generation 2 gives 0x20003 where the tag and slot shift are 0, and 0x4008000C on
// Windows.
StreamHandle StreamTable::HandleFor(uint32_t slot, uint32_t generation) {
  const uintptr_t value = kTag | (static_cast<uintptr_t>(generation) << kGenerationShift) |
                          (static_cast<uintptr_t>(slot) << kSlotShift);
#if defined(_WIN32)
  return reinterpret_cast<StreamHandle>(value);
#else
  return static_cast<StreamHandle>(value);
#endif
}

bool StreamTable::SlotOf(StreamHandle handle, uint32_t *slot, uint32_t *generation) {
#if defined(_WIN32)
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
#else
  if (handle <= 0) return false;
  const uintptr_t value = static_cast<uintptr_t>(handle);
#endif
  constexpr uintptr_t kSlotMask = uintptr_t{kMaxSlots - 1} << kSlotShift;
  constexpr uintptr_t kAllBits = kTag | (uintptr_t{kGenerationMask} << kGenerationShift) | kSlotMask;
  // A stray bit or missing tag is refused rather than masked off, so no two handle values decode
  // to the same pair.
  if ((value & ~kAllBits) != 0 || (value & kTag) != kTag) return false;
  const uintptr_t generation_bits = (value >> kGenerationShift) & kGenerationMask;
  if (generation_bits == 0) return false;
  *slot = static_cast<uint32_t>((value & kSlotMask) >> kSlotShift);
  *generation = static_cast<uint32_t>(generation_bits);
  return true;
}

StreamTable &StreamTable::Instance() {
  // Never destroyed: streams may still be open while static objects go away.
  static StreamTable *table = new StreamTable;
  return *table;
}

StreamHandle StreamTable::Add(std::unique_ptr<Stream> stream) {
  if (!stream) return ORVDIR_INVALID_STREAM;
  auto open = std::make_shared<OpenStream>();
  open->stream = std::move(stream);
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.front();
    free_slots_.pop_front();
  } else if (slots_.size() < kMaxSlots) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    // Locals go in reverse order, so the lock is released before the rejected stream is destroyed.
    return ORVDIR_INVALID_STREAM;
  }
  slots_[slot].open = std::move(open);
  ++open_count_;
  return HandleFor(slot, slots_[slot].generation);
}

std::shared_ptr<StreamTable::OpenStream> StreamTable::Find(StreamHandle handle) const {
  uint32_t slot = 0;
  uint32_t generation = 0;
  if (!SlotOf(handle, &slot, &generation)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= slots_.size()) return nullptr;
  const Slot &entry = slots_[slot];
  // The second test matters for a free slot, whose generation has already moved on to the one its
  // next handle will carry.
  if (entry.generation != generation || !entry.open) return nullptr;
  return entry.open;
}

bool StreamTable::Close(StreamHandle handle) {
  std::shared_ptr<OpenStream> open = Find(handle);
  if (!open) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t slot = 0;
    uint32_t generation = 0;
    SlotOf(handle, &slot, &generation);
    Slot &entry = slots_[slot];
    // Holding the shared pointer keeps its address from being reused, so comparing pointers is
    // reliable.
    if (entry.open != open) return false;  // another thread closed it first
    entry.open.reset();
    // The generation wraps from kGenerationMask to 1, skipping 0, which SlotOf refuses.
    entry.generation = (entry.generation + 1) & kGenerationMask;
    if (entry.generation == 0) entry.generation = 1;
    free_slots_.push_back(slot);
    --open_count_;
  }
  // Waits for whoever holds this stream's mutex, with the table already unlocked so that other
  // handles stay usable. Anyone who got the stream from Find earlier then sees closed set.
  std::lock_guard<std::mutex> lock(open->mutex);
  open->closed = true;
  const bool closed = open->stream->Close();
  open->stream.reset();
  return closed;
}

size_t StreamTable::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_count_;
}


void SetStreamWrapper(StreamWrapper wrapper) {
  std::lock_guard<std::mutex> lock(WrapperMutex());
  InstalledWrapper() = std::move(wrapper);
}

std::unique_ptr<Stream> ApplyStreamWrapper(std::unique_ptr<Stream> opened,
                                           const std::string &object,
                                           const std::string &attribute) {
  StreamWrapper wrapper;
  {
    std::lock_guard<std::mutex> lock(WrapperMutex());
    // The copy lets the wrapper run unlocked, so it may itself call SetStreamWrapper without
    // deadlock.
    wrapper = InstalledWrapper();
  }
  if (!wrapper) return opened;
  return wrapper(std::move(opened), object, attribute);
}

}  // namespace orv
