// live_registry_handles.h - the registry handles that are live.
#ifndef ORV_API_LIVE_REGISTRY_HANDLES_H
#define ORV_API_LIVE_REGISTRY_HANDLES_H

#include <unordered_set>

#include "api/registry_handle.h"

namespace orv {

// The handle check: a handle passes only while it is in this table, from the
// TKORVOpen that handed it out until its TKORVClose. A value is looked up
// before anything is read through it, so null, made-up and closed handles
// are refused without being touched. Callers hold the export lock.
class CLiveRegistryHandles {
 public:
  static CLiveRegistryHandles &Instance();

  // May throw std::bad_alloc; the handle is not live then.
  void Add(CRegistryHandle *handle);
  // The handle object behind a live handle, else null.
  CRegistryHandle *Find(const void *handle) const;
  // The same for a handle whose table still accepts work (it has not
  // failed), else null.
  CRegistryHandle *FindUsable(const void *handle) const;
  // Forgets a live handle; false when it was not live.
  bool Remove(const CRegistryHandle *handle);

 private:
  std::unordered_set<const void *> live_;
};

}  // namespace orv

#endif  // ORV_API_LIVE_REGISTRY_HANDLES_H
