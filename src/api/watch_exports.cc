// watch_exports.cc - the functions of orvwatch.h.
//
// Watches and event lists handed out are kept in tables until they are
// freed, so that a stale or foreign pointer is refused rather than
// followed; a wait under way keeps its watch alive while another thread
// frees it. The same code is liborvdll95's on Linux and ORVWATCH.dll's on
// Windows (see registry_watch.cc).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api/prepared_name.h"
#include "api/registry_watch.h"
#include "orvwatch.h"
#include "platform/live_handles.h"

// Gives C callers a handle-based interface to registry watches. Creating a watch opens the
// directory's notices for an object, builds a RegistryWatch on them and enters the new handle in a
// table; the other calls look the handle up there before touching it. A wait turns the changes it
// took into one heap block of linked C records, which the caller gives back through the matching
// free call. The exported functions do their work inside Guarded, so failures reach the caller as
// return codes.
struct OrvWatch {
  std::shared_ptr<orv::RegistryWatch> watch;
};

namespace {

// C callers cannot handle a C++ exception, so anything thrown by the work ends here as a code. The
// bad_alloc handler has to stand first, because the catch-all would otherwise take it too.
template <typename Work>
int32_t Guarded(Work work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    return ORVDIR_ERR_NO_MEMORY;
  } catch (...) {
    return ORVDIR_ERR_IO;
  }
}

// An event list and the changes it links, freed together.
struct EventsBlock {
  OrvWatchEvents events{};
  std::vector<OrvWatchChange> changes;
};

// Every watch and every event list handed out, so that a handle that is
// not one (or no longer one) is refused.
orv::LiveHandles<OrvWatch *, std::shared_ptr<orv::RegistryWatch>> &LiveWatches() {
  // Allocated once and never deleted, so the table can still be used while static objects are
  // being destroyed at exit.
  static auto *live = new orv::LiveHandles<OrvWatch *, std::shared_ptr<orv::RegistryWatch>>;
  return *live;
}
orv::LiveHandles<OrvWatchEvents *, EventsBlock *> &LiveEvents() {
  static auto *live = new orv::LiveHandles<OrvWatchEvents *, EventsBlock *>;
  return *live;
}

// The switch has no default; a kind outside the enumeration falls through to 0.
int32_t KindOf(orv::RegistryChange::Kind kind) {
  switch (kind) {
    case orv::RegistryChange::kKeyAdded: return ORVWATCH_KEY_ADDED;
    case orv::RegistryChange::kKeyRemoved: return ORVWATCH_KEY_REMOVED;
    case orv::RegistryChange::kValueAdded: return ORVWATCH_VALUE_ADDED;
    case orv::RegistryChange::kValueChanged: return ORVWATCH_VALUE_CHANGED;
    case orv::RegistryChange::kValueRemoved: return ORVWATCH_VALUE_REMOVED;
  }
  return 0;
}

// Cuts a long name to fit and always terminates it: with a size of 8, a 10-byte name keeps 7 bytes
// and the terminator goes to index 7. The size must be at least 1, since size - 1 would wrap at 0.
void CopyName(const std::string &name, char *field, size_t size) {
  const size_t length = std::min(name.size(), size - 1);
  std::memcpy(field, name.data(), length);
  field[length] = '\0';
}

std::unique_ptr<EventsBlock> MakeEvents(const orv::RegistryWatch::Events &from) {
  auto block = std::make_unique<EventsBlock>();
  // Sized once before any address is taken. The next and first pointers point into this vector, so
  // growing it later would leave them dangling.
  block->changes.resize(from.changes.size());
  for (size_t i = 0; i < from.changes.size(); ++i) {
    const orv::RegistryChange &change = from.changes[i];
    OrvWatchChange &out = block->changes[i];
    // Clears the whole record, so the bytes behind short data or a short name reach the caller as
    // zeros.
    std::memset(&out, 0, sizeof out);
    out.kind = KindOf(change.kind);
    out.type = change.type;
    out.sequence = change.sequence;
    // Data longer than the record's field is cut, and length then gives the bytes copied, not the
    // original size.
    out.length = static_cast<uint16_t>(std::min<size_t>(change.data.size(), sizeof out.data));
    std::memcpy(out.data, change.data.data(), out.length);
    CopyName(change.key, out.key, sizeof out.key);
    CopyName(change.value, out.value, sizeof out.value);
    // Three changes link as 0 to 1 to 2 to null; the last one has no successor.
    out.next = i + 1 < from.changes.size() ? &block->changes[i + 1] : nullptr;
  }
  block->events.generation = from.generation;
  block->events.flags = from.reset ? ORVWATCH_RESET : 0u;
  block->events.count = static_cast<uint32_t>(block->changes.size());
  block->events.first = block->changes.empty() ? nullptr : &block->changes.front();
  return block;
}

}  // namespace

extern "C" {

TKORV_EXPORT int32_t TKORV_API OrvWatchCreate(ORVDIR_CONTEXT context, const char *object,
                                              const char *key, uint32_t flags,
                                              ORVWATCH_HANDLE *watch) {
  if (watch == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  *watch = nullptr;
  if (object == nullptr || flags != 0) return ORVDIR_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    orv::PreparedName key_name;
    // The key name is checked before the notices are opened, so a bad name opens nothing.
    if (!key_name.Prepare(key, TKORV_MAX_KEY_NAME)) return ORVDIR_ERR_BAD_NAME;
    ORVDIR_WATCH notices = nullptr;
    const int32_t opened = OrvDirWatchObject(context, object, &notices);
    if (opened != ORVDIR_OK) return opened;
    std::unique_ptr<orv::RegistryWatch> made;
    const int32_t created = orv::RegistryWatch::Create(notices, key_name.c_str(), &made);
    if (created != ORVDIR_OK) return created;
    auto handle = std::make_unique<OrvWatch>();
    handle->watch = std::move(made);
    // Entered in the table while the unique_ptr still owns the handle: if Add throws, the handle
    // is freed and the caller's pointer stays null.
    LiveWatches().Add(handle.get(), handle->watch);
    *watch = handle.release();
    return ORVDIR_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API OrvWatchWait(ORVWATCH_HANDLE watch, int32_t timeoutMs,
                                            OrvWatchEvents **events) {
  // ORVWATCH_FOREVER is the lowest timeout accepted.
  if (events == nullptr || timeoutMs < ORVWATCH_FOREVER) return ORVDIR_ERR_BAD_ARGUMENT;
  *events = nullptr;
  return Guarded([&]() -> int32_t {
    // This shared reference keeps the watch alive for the whole wait, even if OrvWatchFree drops
    // the table's and the handle's references meanwhile.
    std::shared_ptr<orv::RegistryWatch> found = LiveWatches().Find(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    orv::RegistryWatch::Events taken;
    switch (found->Wait(timeoutMs, &taken)) {
      case orv::RegistryWatch::Outcome::kTimedOut: return ORVWATCH_TIMED_OUT;
      case orv::RegistryWatch::Outcome::kCancelled: return ORVWATCH_CANCELLED;
      case orv::RegistryWatch::Outcome::kChanged: break;
    }
    std::unique_ptr<EventsBlock> block = MakeEvents(taken);
    // The table is keyed by the address the caller receives and holds the block around it, so
    // freeing needs no cast from the list back to its block.
    LiveEvents().Add(&block->events, block.get());
    *events = &block.release()->events;
    return ORVDIR_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API OrvWatchDescriptor(ORVWATCH_HANDLE watch,
                                                  ORVWATCH_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
#if defined(_WIN32)
  *descriptor = nullptr;
#else
  *descriptor = -1;
#endif
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::RegistryWatch> found = LiveWatches().Find(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    *descriptor = found->descriptor();
    return ORVDIR_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API OrvWatchCancel(ORVWATCH_HANDLE watch) {
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::RegistryWatch> found = LiveWatches().Find(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    // The handle stays in the table after a cancel and still has to be freed.
    found->Cancel();
    return ORVDIR_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API OrvWatchFreeEvents(OrvWatchEvents *events) {
  return Guarded([&]() -> int32_t {
    // Deleting the block also ends every change record linked from the list, so the caller must
    // not keep pointers to them.
    EventsBlock *block = LiveEvents().Remove(events);
    if (block == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    delete block;
    return ORVDIR_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API OrvWatchFree(ORVWATCH_HANDLE watch) {
  return Guarded([&]() -> int32_t {
    // Taking the handle out of the table comes first: later lookups of it fail, and the delete
    // below is reached only for a pointer that was registered.
    std::shared_ptr<orv::RegistryWatch> found = LiveWatches().Remove(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    // A wait under way in another thread ends now; the watch goes with the
    // last of its holders.
    found->Cancel();
    delete watch;
    return ORVDIR_OK;
  });
}

}  // extern "C"
