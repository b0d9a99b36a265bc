// One open registry per context and object, so a second open of a registry finds the first.
#include "api/open_registries.h"

namespace orv {

// Owns the open registries in a process-wide map: Add takes ownership and returns a plain pointer,
// Find lends that pointer out again, and Remove hands ownership back to the caller.
COpenRegistries &COpenRegistries::Instance() {
  static COpenRegistries tables;
  return tables;
}

COpenRegistry *COpenRegistries::Find(ORVDIR_CONTEXT context, const std::string &object) const {
  auto found = tables_.find(Key(context, object));
  return found == tables_.end() ? nullptr : found->second.get();
}

COpenRegistry *COpenRegistries::Add(std::unique_ptr<COpenRegistry> table) {
  // The pointer and the key are both read before the move below, which leaves `table` null.
  COpenRegistry *added = table.get();
  Key key(table->context(), table->object_name());
  tables_.emplace(std::move(key), std::move(table));
  return added;
}

std::unique_ptr<COpenRegistry> COpenRegistries::Remove(const COpenRegistry *table) {
  if (table == nullptr) return nullptr;
  auto found = tables_.find(Key(table->context(), table->object_name()));
  // A different registry stored under the same key stays in place, since the address must match
  // too.
  if (found == tables_.end() || found->second.get() != table) return nullptr;
  // Moved out before the erase, which would otherwise destroy the registry along with its entry.
  std::unique_ptr<COpenRegistry> owned = std::move(found->second);
  tables_.erase(found);
  return owned;
}

}  // namespace orv
