// One shared table per context and object, so a second open of a registry finds the first.
#include "api/open_tables.h"

namespace orv {

COpenTables &COpenTables::Instance() {
  static COpenTables tables;
  return tables;
}

CSharedTable *COpenTables::Find(ORVDIR_CONTEXT context, const std::string &object) const {
  auto found = tables_.find(Key(context, object));
  return found == tables_.end() ? nullptr : found->second.get();
}

CSharedTable *COpenTables::Add(std::unique_ptr<CSharedTable> table) {
  CSharedTable *added = table.get();
  Key key(table->context(), table->object_name());
  tables_.emplace(std::move(key), std::move(table));
  return added;
}

std::unique_ptr<CSharedTable> COpenTables::Remove(const CSharedTable *table) {
  if (table == nullptr) return nullptr;
  auto found = tables_.find(Key(table->context(), table->object_name()));
  if (found == tables_.end() || found->second.get() != table) return nullptr;
  std::unique_ptr<CSharedTable> owned = std::move(found->second);
  tables_.erase(found);
  return owned;
}

}  // namespace orv
