// A set of live handle addresses: a handle is looked up, never dereferenced, before it is trusted.
#include "api/handle_table.h"

namespace orv {

CHandleTable &CHandleTable::Instance() {
  static CHandleTable table;
  return table;
}

void CHandleTable::Add(CRegistryHandle *handle) { live_.insert(handle); }

CRegistryHandle *CHandleTable::Find(const void *handle) const {
  if (handle == nullptr || live_.count(handle) == 0) return nullptr;
  return static_cast<CRegistryHandle *>(const_cast<void *>(handle));
}

CRegistryHandle *CHandleTable::FindUsable(const void *handle) const {
  CRegistryHandle *registry = Find(handle);
  return registry != nullptr && !registry->shared().failed() ? registry : nullptr;
}

bool CHandleTable::Remove(const CRegistryHandle *handle) { return live_.erase(handle) == 1; }

}  // namespace orv
