// list_table.h - the lists handed out to callers and not yet given back.
#ifndef ORV_API_LIST_TABLE_H
#define ORV_API_LIST_TABLE_H

#include <unordered_map>

namespace orv {

enum class ListKind { kValueList, kKeyList, kValueInfoList };

// A free function frees a list only when its first node is here under the
// matching kind; anything else (a list of the caller's making, a list freed
// already, a list of another kind) frees nothing. Callers hold the export lock.
class CListTable {
 public:
  static CListTable &Instance();

  // May throw std::bad_alloc; the list is not tracked then.
  void Add(const void *first, ListKind kind);
  // Forgets the list and returns true when it was handed out as that kind.
  bool Take(const void *first, ListKind kind);

 private:
  std::unordered_map<const void *, ListKind> live_;
};

}  // namespace orv

#endif  // ORV_API_LIST_TABLE_H
