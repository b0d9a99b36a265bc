// live_handles.h - the handles a library gave its callers, and what each
// stands for.
#ifndef ORV_PLATFORM_LIVE_HANDLES_H
#define ORV_PLATFORM_LIVE_HANDLES_H

#include <map>
#include <mutex>
#include <utility>

namespace orv {

// A handle is looked up before it is used, so that one the library never
// gave out, or one already freed, is refused instead of followed. Value is
// a pointer (raw or shared); a handle not in the map finds Value{}.
template <typename Handle, typename Value>
class LiveHandles {
 public:
  void Add(Handle handle, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[handle] = std::move(value);
  }
  Value Find(Handle handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(handle);
    return found == values_.end() ? Value{} : found->second;
  }
  // Takes the handle out and gives back what it stood for.
  Value Remove(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(handle);
    if (found == values_.end()) return Value{};
    Value value = std::move(found->second);
    values_.erase(found);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Handle, Value> values_;
};

}  // namespace orv

#endif  // ORV_PLATFORM_LIVE_HANDLES_H
