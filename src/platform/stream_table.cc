// stream_table.cc - slots, generations and the wrapper hook.
#include "platform/stream_table.h"

#include <utility>

namespace orv {

namespace {

// Handles carry the generation above the slot number.
StreamHandle MakeHandle(uint32_t slot, uint32_t generation) {
  return static_cast<StreamHandle>((static_cast<intptr_t>(generation) << StreamTable::kSlotBits) |
                                   static_cast<intptr_t>(slot));
}

std::mutex &WrapperMutex() {
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}

StreamWrapper &InstalledWrapper() {
  static StreamWrapper *wrapper = new StreamWrapper;
  return *wrapper;
}

}  // namespace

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
    return ORVDIR_INVALID_STREAM;
  }
  slots_[slot].open = std::move(open);
  ++open_count_;
  return MakeHandle(slot, slots_[slot].generation);
}

std::shared_ptr<StreamTable::OpenStream> StreamTable::Find(StreamHandle handle) const {
  const intptr_t value = static_cast<intptr_t>(handle);
  if (value <= 0) return nullptr;
  const uint32_t slot = static_cast<uint32_t>(value & (kMaxSlots - 1));
  const intptr_t generation = value >> kSlotBits;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= slots_.size()) return nullptr;
  const Slot &entry = slots_[slot];
  if (entry.generation != generation || !entry.open) return nullptr;
  return entry.open;
}

bool StreamTable::Close(StreamHandle handle) {
  std::shared_ptr<OpenStream> open = Find(handle);
  if (!open) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t slot = static_cast<uint32_t>(static_cast<intptr_t>(handle) & (kMaxSlots - 1));
    Slot &entry = slots_[slot];
    if (entry.open != open) return false;  // another thread closed it first
    entry.open.reset();
    entry.generation = (entry.generation + 1) & kGenerationMask;
    if (entry.generation == 0) entry.generation = 1;
    free_slots_.push_back(slot);
    --open_count_;
  }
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
    wrapper = InstalledWrapper();
  }
  if (!wrapper) return opened;
  return wrapper(std::move(opened), object, attribute);
}

}  // namespace orv
