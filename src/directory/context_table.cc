// context_table.cc - context numbers under one mutex.
#include "directory/context_table.h"

namespace orv {

ContextTable &ContextTable::Instance() {
  // Never destroyed, so contexts stay valid while static objects go away.
  static ContextTable *table = new ContextTable;
  return *table;
}

int32_t ContextTable::Add(std::shared_ptr<DirectoryClient> client, ORVDIR_CONTEXT *context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (next_ > UINT32_MAX) return ORVDIR_ERR_NO_MEMORY;
  const auto number = static_cast<ORVDIR_CONTEXT>(next_++);
  clients_.emplace(number, std::move(client));
  *context = number;
  return ORVDIR_OK;
}

std::shared_ptr<DirectoryClient> ContextTable::Find(ORVDIR_CONTEXT context) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = clients_.find(context);
  return found == clients_.end() ? nullptr : found->second;
}

bool ContextTable::Remove(ORVDIR_CONTEXT context) {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.erase(context) == 1;
}

}  // namespace orv
