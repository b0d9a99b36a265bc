// Opening and closing a registry.
#include <memory>
#include <new>

#include "api/export_frame.h"
#include "api/live_registry_handles.h"
#include "api/open_registries.h"
#include "api/registry_handle.h"
#include "tkorv.h"

namespace orv {
namespace {

// Only the low 16 bits choose the mode: flags of 0x0002 turn multi-value on, 0x10000 leaves it
// off.
constexpr uint32_t kMultiValueBits = 0xFFFFu;

// Closes the table once its last handle is gone and forgets it.
int32_t ReleaseTable(COpenRegistry *shared) {
  if (shared->RemoveHandle() > 0) return TKORV_OK;
  // Ownership leaves the map before the close, so Find can't return a table that is closing; the
  // object itself is destroyed on return, after Close has given its result.
  std::unique_ptr<COpenRegistry> owned = COpenRegistries::Instance().Remove(shared);
  return owned != nullptr ? owned->Close() : TKORV_ERR_FAILED;
}

}  // namespace
}  // namespace orv

extern "C" {

TKORV_EXPORT int32_t TKORV_API TKORVOpen(ORVDIR_CONTEXT context, const char *object,
                                         TKORV_HANDLE *handle, uint32_t flags) {
  return orv::RunExport([&]() -> int32_t {
    if (handle == nullptr) return TKORV_ERR_FAILED;
    *handle = nullptr;
    const bool multi_value = (flags & orv::kMultiValueBits) != 0;
    orv::COpenRegistries &tables = orv::COpenRegistries::Instance();
    // A null object is looked up as the empty name, which is also how COpenRegistry stores it, so
    // both give the same key.
    orv::COpenRegistry *shared = tables.Find(context, object != nullptr ? object : "");
    if (shared == nullptr) {
      std::unique_ptr<orv::COpenRegistry> opened;
      const int32_t result = orv::COpenRegistry::Open(context, object, &opened);
      if (result != TKORV_OK) return result;
      shared = tables.Add(std::move(opened));
    } else if (shared->failed()) {
      // A table that failed takes no new work until its last handle closes.
      return TKORV_ERR_FAILED;
    }
    // Counted before the handle exists, so the catch below can undo it through ReleaseTable: a new
    // table goes 0, 1, 0 and closes, one already shared by two handles goes 2, 3, 2 and stays
    // open.
    shared->AddHandle();
    auto registry = std::unique_ptr<orv::CRegistryHandle>(
        new (std::nothrow) orv::CRegistryHandle(shared, multi_value));
    try {
      if (registry == nullptr) throw std::bad_alloc();
      orv::CLiveRegistryHandles::Instance().Add(registry.get());
    } catch (...) {
      (void)orv::ReleaseTable(shared);
      return TKORV_ERR_FAILED;
    }
    *handle = reinterpret_cast<TKORV_HANDLE>(registry.release());
    return TKORV_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVClose(TKORV_HANDLE h) {
  return orv::RunExport([&]() -> int32_t {
    orv::CRegistryHandle *registry = orv::CLiveRegistryHandles::Instance().Find(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    // Unlisted before the delete, so a second close with the same value finds nothing and fails.
    orv::CLiveRegistryHandles::Instance().Remove(registry);
    orv::COpenRegistry *shared = &registry->shared();
    delete registry;
    return orv::ReleaseTable(shared);
  });
}

}  // extern "C"
