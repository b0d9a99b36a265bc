// context_table.h - the process's directory contexts.
#ifndef ORV_DIRECTORY_CONTEXT_TABLE_H
#define ORV_DIRECTORY_CONTEXT_TABLE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "directory/directory_client.h"
#include "orvdir.h"

namespace orv {

// Maps context numbers to clients. Numbers start at 1 and are never handed
// out twice in a process, so a freed context stays unknown. Thread-safe; a
// client found here stays usable for its caller even if the context is freed
// meanwhile.
class ContextTable {
 public:
  static ContextTable &Instance();

  // ORVDIR_ERR_NO_MEMORY once every number has been used.
  int32_t Add(std::shared_ptr<DirectoryClient> client, ORVDIR_CONTEXT *context);
  std::shared_ptr<DirectoryClient> Find(ORVDIR_CONTEXT context) const;
  // false for an unknown context.
  bool Remove(ORVDIR_CONTEXT context);

 private:
  ContextTable() = default;

  mutable std::mutex mutex_;
  std::map<ORVDIR_CONTEXT, std::shared_ptr<DirectoryClient>> clients_;
  uint64_t next_ = 1;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_CONTEXT_TABLE_H
