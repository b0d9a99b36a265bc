// registry_handle.h - the object a registry handle addresses.
#ifndef ORV_API_REGISTRY_HANDLE_H
#define ORV_API_REGISTRY_HANDLE_H

#include <cstdint>

#include "api/open_registry.h"
#include "table/registry_table.h"
#include "tkorv.h"

namespace orv {

// One per successful TKORVOpen. It carries the handle's own multi-value mode
// and the table it works on, which every handle on the same object in this
// process shares; handles are told apart by this object.
class CRegistryHandle {
 public:
  CRegistryHandle(COpenRegistry *shared, bool multi_value)
      : shared_(shared), multi_value_(multi_value) {}

  COpenRegistry &shared() { return *shared_; }
  CRegistryTable &table() { return shared_->table(); }
  bool multi_value() const { return multi_value_; }

 private:
  COpenRegistry *shared_;
  bool multi_value_;
};

// Runs an export's work on the handle's table and settles it: the work's
// result when every transfer it needed succeeded, else -1. An exception in
// the middle of the work fails the table as a failed transfer would.
template <class Work>
int32_t WorkOnTable(CRegistryHandle &registry, Work &&work) {
  COpenRegistry &shared = registry.shared();
  int32_t result = TKORV_ERR_FAILED;
  try {
    result = work();
  } catch (...) {
    shared.Fail();
  }
  return shared.Settle(result);
}

}  // namespace orv

#endif  // ORV_API_REGISTRY_HANDLE_H
