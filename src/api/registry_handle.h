// registry_handle.h - the object a registry handle addresses.
#ifndef ORV_API_REGISTRY_HANDLE_H
#define ORV_API_REGISTRY_HANDLE_H

#include <memory>

#include "table/registry_table.h"

namespace orv {

// One per successful TKORVOpen. It carries the handle's own multi-value mode
// and the table it works on; handles are told apart by this object, so two
// handles may one day share a table while keeping their modes.
class CRegistryHandle {
 public:
  CRegistryHandle(std::unique_ptr<CRegistryTable> table, bool multi_value)
      : table_(std::move(table)), multi_value_(multi_value) {}

  CRegistryTable &table() { return *table_; }
  bool multi_value() const { return multi_value_; }

 private:
  std::unique_ptr<CRegistryTable> table_;
  bool multi_value_;
};

}  // namespace orv

#endif  // ORV_API_REGISTRY_HANDLE_H
