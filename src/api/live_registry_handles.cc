// A set of live handle addresses: a handle is looked up, never dereferenced, before it is trusted.
#include "api/live_registry_handles.h"

namespace orv {

CLiveRegistryHandles &CLiveRegistryHandles::Instance() {
  static CLiveRegistryHandles table;
  return table;
}

void CLiveRegistryHandles::Add(CRegistryHandle *handle) { live_.insert(handle); }

CRegistryHandle *CLiveRegistryHandles::Find(const void *handle) const {
  if (handle == nullptr || live_.count(handle) == 0) return nullptr;
  return static_cast<CRegistryHandle *>(const_cast<void *>(handle));
}

CRegistryHandle *CLiveRegistryHandles::FindUsable(const void *handle) const {
  CRegistryHandle *registry = Find(handle);
  return registry != nullptr && !registry->shared().failed() ? registry : nullptr;
}

bool CLiveRegistryHandles::Remove(const CRegistryHandle *handle) { return live_.erase(handle) == 1; }

}  // namespace orv
