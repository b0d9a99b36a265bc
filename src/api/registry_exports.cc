// Opening and closing a registry.
#include <memory>
#include <new>

#include "api/export_frame.h"
#include "api/handle_table.h"
#include "api/registry_handle.h"
#include "tkorv.h"

namespace orv {
namespace {

constexpr const char *kDataFileName = "DATA";
constexpr const char *kIndexFileName = "INDEX";
constexpr uint32_t kMultiValueBits = 0xFFFFu;

// The result of an open from the table's status: the stream codes pass
// through, everything else is a failure without a code of its own.
int32_t OpenResult(int32_t status) {
  switch (status) {
    case CStreamFile::kStatusOpened:
      return TKORV_OK;
    case TKORV_ERR_NO_SUCH_OBJECT:
    case TKORV_ERR_NO_SUCH_ATTRIBUTE:
    case TKORV_ERR_BAD_STREAM:
    case TKORV_ERR_NO_ACCESS:
    case TKORV_ERR_STREAM_REFUSED:
      return status;
    default:
      return TKORV_ERR_FAILED;
  }
}

}  // namespace
}  // namespace orv

extern "C" {

TKORV_EXPORT int32_t TKORV_API TKORVOpen(ORVDIR_CONTEXT context, const char *object,
                                         TKORV_HANDLE *handle, uint32_t flags) {
  return orv::RunExport([&]() -> int32_t {
    if (handle == nullptr) return TKORV_ERR_FAILED;
    *handle = nullptr;
    bool multi_value = (flags & orv::kMultiValueBits) != 0;
    // A table that cannot be built whole (no memory, a stream that did not
    // open) is destroyed again, which closes whatever it had opened.
    std::unique_ptr<orv::CRegistryTable> table(new (std::nothrow) orv::CRegistryTable(
        context, object, orv::kDataFileName, orv::kIndexFileName, multi_value));
    if (table == nullptr) return TKORV_ERR_FAILED;
    int32_t result = orv::OpenResult(table->open_status());
    if (result != TKORV_OK) return result;
    auto registry = std::make_unique<orv::CRegistryHandle>(std::move(table), multi_value);
    orv::CHandleTable::Instance().Add(registry.get());
    *handle = reinterpret_cast<TKORV_HANDLE>(registry.release());
    return TKORV_OK;
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVClose(TKORV_HANDLE h) {
  return orv::RunExport([&]() -> int32_t {
    orv::CRegistryHandle *registry = orv::CHandleTable::Instance().Find(h);
    if (registry == nullptr) return TKORV_ERR_FAILED;
    orv::CHandleTable::Instance().Remove(registry);
    registry->table().CloseFiles();
    delete registry;
    return TKORV_OK;
  });
}

}  // extern "C"
