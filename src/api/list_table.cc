// Lists are remembered by their first node and kind until the matching free function takes them.
#include "api/list_table.h"

namespace orv {

CListTable &CListTable::Instance() {
  static CListTable table;
  return table;
}

void CListTable::Add(const void *first, ListKind kind) { live_.emplace(first, kind); }

bool CListTable::Take(const void *first, ListKind kind) {
  auto it = live_.find(first);
  if (it == live_.end() || it->second != kind) return false;
  live_.erase(it);
  return true;
}

}  // namespace orv
