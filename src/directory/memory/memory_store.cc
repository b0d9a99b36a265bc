// memory_store.cc - maps under one mutex; values shared with their streams.
#include "directory/memory/memory_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "orvdir.h"
#include "tkorv.h"

namespace orv {

namespace {

// A stream over one in-memory value.
class MemoryStream : public Stream {
 public:
  MemoryStream(std::shared_ptr<MemoryStore::Value> value, bool writable)
      : value_(std::move(value)), writable_(writable) {}
  // Close and the destructor both come here. A second Release is harmless: by then the lock is no
  // longer this stream's and wrote_ is false.
  ~MemoryStream() override { Release(); }

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override {
    std::lock_guard<std::mutex> lock(value_->mutex);
    const uint64_t size = value_->bytes.size();
    // Reading at or past the end yields 0, not an error. This also keeps size - offset below from
    // wrapping.
    if (offset >= size) return 0;
    // A read near the end is cut short: with 10 bytes, offset 8 and count 5 copy 2 bytes and
    // return 2.
    const uint64_t take = std::min<uint64_t>(count, size - offset);
    std::memcpy(buffer, value_->bytes.data() + offset, take);
    return static_cast<int64_t>(take);
  }

  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override {
    if (!writable_) return -1;
    // The offset is tested first so that the subtraction cannot wrap; adding offset and count
    // instead could overflow for a huge offset. At 10 bytes below the limit, a count of 20 is
    // refused whole, not shortened.
    if (offset > MemoryStore::kMaxValueSize || count > MemoryStore::kMaxValueSize - offset) {
      return -1;
    }
    std::lock_guard<std::mutex> lock(value_->mutex);
    try {
      // A write past the end fills the gap with zeros: 4 bytes held, offset 10 and count 2 give 12
      // bytes, with bytes 4 to 9 zero. A count of 0 at offset 10 still grows the value to 10. If
      // the allocation fails, the old bytes stay and nothing is marked pending.
      if (value_->bytes.size() < offset + count) value_->bytes.resize(offset + count, 0);
    } catch (const std::bad_alloc &) {
      return -1;
    }
    if (count > 0) std::memcpy(value_->bytes.data() + offset, buffer, count);
    MarkPending();
    return count;
  }

  int64_t Size() override {
    std::lock_guard<std::mutex> lock(value_->mutex);
    return static_cast<int64_t>(value_->bytes.size());
  }

  bool Truncate(uint64_t size) override {
    if (!writable_ || size > MemoryStore::kMaxValueSize) return false;
    std::lock_guard<std::mutex> lock(value_->mutex);
    try {
      // This grows as well as shrinks, and added bytes are zero. Even an unchanged size counts as
      // a write and becomes pending.
      value_->bytes.resize(size, 0);
    } catch (const std::bad_alloc &) {
      return false;
    }
    MarkPending();
    return true;
  }

  // Never waits: a lock held by another stream gives ORVDIR_ERR_LOCKED at once, and locking again
  // from the holder succeeds. Reads and writes do not test the lock.
  int32_t Lock() override {
    std::lock_guard<std::mutex> lock(value_->mutex);
    if (value_->lock_holder != nullptr && value_->lock_holder != this) return ORVDIR_ERR_LOCKED;
    value_->lock_holder = this;
    return ORVDIR_OK;
  }

  bool Close() override {
    Release();
    return true;
  }

 private:
  // Called with the value's mutex held.
  void MarkPending() {
    // Because the caller changes the bytes and sets pending under one hold of the value's mutex,
    // MemoryWatch::Read, which takes both mutexes, cannot see new bytes that still look committed.
    wrote_ = true;
    std::lock_guard<std::mutex> lock(value_->commits->mutex);
    value_->commits->pending = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(value_->mutex);
    // The holder is known only by its address, so it must be cleared before the stream is freed;
    // otherwise the value would stay locked, or a later stream at the same address would pass for
    // the holder.
    if (value_->lock_holder == this) value_->lock_holder = nullptr;
    // A stream written outside an export (a registry emptied in place)
    // ends its writes with its close.
    if (wrote_) value_->commits->Commit();
    wrote_ = false;
  }

  std::shared_ptr<MemoryStore::Value> value_;
  const bool writable_;
  bool wrote_ = false;
};

// A watch of one object: waits on its commits, reads its Data value when no
// write is pending.
class MemoryWatch : public ObjectWatch {
 public:
  explicit MemoryWatch(std::shared_ptr<MemoryStore::ObjectCommits> commits)
      : commits_(std::move(commits)) {
    // The state at creation is the baseline, so Wait reports only commits and a removal that come
    // after it.
    std::lock_guard<std::mutex> lock(commits_->mutex);
    seen_generation_ = commits_->generation;
    seen_removed_ = commits_->removed;
  }

  int32_t Wait(int32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(commits_->mutex);
    // The condition is tested before sleeping, so a commit made between two calls is reported at
    // once. Several commits fold into one report: going from generation 3 to 5 returns 1 once. A
    // timeout returns 0, as does a cancelled watch, whatever else changed.
    const bool changed = commits_->changed.wait_for(
        lock, std::chrono::milliseconds(timeout_ms), [&] {
          return cancelled_ || commits_->generation != seen_generation_ ||
                 commits_->removed != seen_removed_;
        });
    if (cancelled_ || !changed) return 0;
    seen_generation_ = commits_->generation;
    seen_removed_ = commits_->removed;
    return 1;
  }

  int32_t Read(Snapshot *snapshot) override {
    // An export's writes are all pending until its commit; a holder that
    // never commits them (one that failed) leaves the last commit's bytes
    // unreadable here, so the wait for it is bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // Declared ahead of both locks so that it is destroyed after them: this may be the last
      // reference to the value, whose mutex must be unlocked before it goes.
      std::shared_ptr<MemoryStore::Value> data;
      {
        std::lock_guard<std::mutex> lock(commits_->mutex);
        data = commits_->data.lock();
        // Removal is tested separately because a stream still open on the value keeps it alive, so
        // the weak pointer alone would not show that the object is gone.
        if (commits_->removed || data == nullptr) {
          snapshot->exists = false;
          snapshot->generation = commits_->generation;
          snapshot->data.clear();
          return ORVDIR_OK;
        }
      }
      // The commits mutex was dropped above so that the two can be taken in the required order,
      // value first. Holding both makes the bytes and the generation in the snapshot belong
      // together.
      std::unique_lock<std::mutex> value_lock(data->mutex);
      std::unique_lock<std::mutex> lock(commits_->mutex);
      if (!commits_->pending) {
        snapshot->exists = true;
        snapshot->generation = commits_->generation;
        snapshot->data = data->bytes;
        return ORVDIR_OK;
      }
      // A writer needs the value's mutex to write or close, so sleeping with it held would block
      // the very close that commits. The commits mutex stays held until the wait begins, so no
      // commit slips by unnoticed.
      value_lock.unlock();
      // Comparing generations catches a commit that is followed at once by new writes: pending is
      // true again, but the generation has moved, so the loop retries. The deadline is fixed
      // before the loop, so retries share the same 5 seconds.
      const uint64_t generation = commits_->generation;
      if (!commits_->changed.wait_until(lock, give_up, [&] {
            return cancelled_ || commits_->generation != generation || !commits_->pending;
          })) {
        return ORVDIR_ERR_IO;
      }
      if (cancelled_) return ORVDIR_ERR_IO;
    }
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(commits_->mutex);
    // Never reset: later calls to Wait return 0 at once, and a Read that would have to wait for a
    // commit fails.
    cancelled_ = true;
    commits_->changed.notify_all();
  }

 private:
  std::shared_ptr<MemoryStore::ObjectCommits> commits_;
  uint64_t seen_generation_ = 0;
  bool seen_removed_ = false;
  bool cancelled_ = false;  // under commits_->mutex
};

}  // namespace

void MemoryStore::ObjectCommits::Commit() {
  std::lock_guard<std::mutex> lock(mutex);
  // Any number of writes since the last commit make one generation. With nothing pending this does
  // nothing, so closing a stream after CommitStreams does not raise the generation again.
  if (!pending) return;
  pending = false;
  ++generation;
  changed.notify_all();
}

int32_t MemoryStore::CommitStreams() {
  std::vector<std::shared_ptr<ObjectCommits>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared pointers are copied so that the commits run without mutex_, and they stay valid
    // if an object is removed meanwhile. Removed objects are not in the map; their pending writes
    // are committed when the writing stream closes.
    for (auto &[name, object] : objects_) all.push_back(object.commits);
  }
  for (const auto &commits : all) commits->Commit();
  return ORVDIR_OK;
}

int32_t MemoryStore::WatchObject(const std::string &object, std::unique_ptr<ObjectWatch> *watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(object);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  *watch = std::make_unique<MemoryWatch>(found->second.commits);
  return ORVDIR_OK;
}

int32_t MemoryStore::DefineAttribute(const std::string &name,
                                     const AttributeDefinition &definition) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry untouched, so a duplicate name never alters the first
  // definition.
  return attributes_.emplace(name, definition).second ? ORVDIR_OK : ORVDIR_ERR_ALREADY_EXISTS;
}

int32_t MemoryStore::ReadAttribute(const std::string &name, AttributeDefinition *definition) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = attributes_.find(name);
  if (found == attributes_.end()) return ORVDIR_ERR_NO_SUCH_ATTRIBUTE;
  *definition = found->second;
  return ORVDIR_OK;
}

int32_t MemoryStore::CreateClass(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return classes_.emplace(name, std::vector<std::string>{}).second ? ORVDIR_OK
                                                                    : ORVDIR_ERR_ALREADY_EXISTS;
}

int32_t MemoryStore::ReadClass(const std::string &name, std::vector<std::string> *attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = classes_.find(name);
  if (found == classes_.end()) return ORVDIR_ERR_NO_SUCH_CLASS;
  *attributes = found->second;
  return ORVDIR_OK;
}

int32_t MemoryStore::WriteClass(const std::string &name,
                                const std::vector<std::string> &attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = classes_.find(name);
  if (found == classes_.end()) return ORVDIR_ERR_NO_SUCH_CLASS;
  // Replaces the whole list; nothing is merged with the old one.
  found->second = attributes;
  return ORVDIR_OK;
}

int32_t MemoryStore::CreateObject(const std::string &name, const std::string &class_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each object starts with its own ObjectCommits. One created again under a removed name
  // therefore shares nothing with watches of the old one, which go on seeing it as removed.
  Object object;
  object.class_name = class_name;
  return objects_.emplace(name, std::move(object)).second ? ORVDIR_OK : ORVDIR_ERR_ALREADY_EXISTS;
}

int32_t MemoryStore::RemoveObject(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(name);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  {
    // The inner block releases this mutex before the erase, which may drop the last reference to
    // the commits and destroy the mutex with them.
    ObjectCommits &commits = *found->second.commits;
    std::lock_guard<std::mutex> commits_lock(commits.mutex);
    commits.removed = true;
    commits.changed.notify_all();
  }
  objects_.erase(found);
  return ORVDIR_OK;
}

int32_t MemoryStore::ReadObject(const std::string &name, ObjectState *state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(name);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  state->class_name = found->second.class_name;
  state->read_only = found->second.read_only;
  return ORVDIR_OK;
}

int32_t MemoryStore::SetReadOnly(const std::string &name, bool read_only) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(name);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  // The flag is only stored for ReadObject to report; no operation of this store consults it.
  found->second.read_only = read_only;
  return ORVDIR_OK;
}

int32_t MemoryStore::ListObjects(std::vector<ObjectEntry> *objects) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects->clear();
  for (const auto &[name, object] : objects_) objects->push_back({name, object.class_name});
  return ORVDIR_OK;
}

int32_t MemoryStore::HasValue(const std::string &object, const std::string &attribute) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(object);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  // The result is three-way: 1, 0 or an error code, so it cannot be used as a plain boolean.
  return found->second.values.count(attribute) == 1 ? 1 : 0;
}

int32_t MemoryStore::CreateEmptyValue(const std::string &object, const std::string &attribute) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(object);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  auto value = std::make_shared<Value>();
  // All values of an object share its commits, so a write to any of them makes the whole object
  // pending.
  value->commits = found->second.commits;
  if (!found->second.values.emplace(attribute, value).second) return ORVDIR_ERR_VALUE_EXISTS;
  // Only this value is what watches read. It is linked after the emplace, so a refused duplicate
  // cannot replace the real one. Creating it is no commit: the generation stays and no watch is
  // woken.
  if (attribute == TKORV_DATA_ATTRIBUTE) {
    std::lock_guard<std::mutex> commits_lock(value->commits->mutex);
    value->commits->data = value;
  }
  return ORVDIR_OK;
}

int32_t MemoryStore::OpenValue(const std::string &object, const std::string &attribute,
                               bool writable, std::unique_ptr<Stream> *stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(object);
  if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
  auto value = found->second.values.find(attribute);
  if (value == found->second.values.end()) return ORVDIR_ERR_NO_SUCH_VALUE;
  *stream = std::make_unique<MemoryStream>(value->second, writable);
  return ORVDIR_OK;
}

int32_t MemoryStore::IsValueLocked(const std::string &object, const std::string &attribute) {
  std::shared_ptr<Value> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(object);
    if (found == objects_.end()) return ORVDIR_ERR_NO_SUCH_OBJECT;
    auto value = found->second.values.find(attribute);
    if (value == found->second.values.end()) return ORVDIR_ERR_NO_SUCH_VALUE;
    held = value->second;
  }
  // mutex_ is released first, so a long copy under the value's mutex does not hold up the whole
  // store. The answer may be out of date as soon as it is returned.
  std::lock_guard<std::mutex> lock(held->mutex);
  return held->lock_holder != nullptr ? 1 : 0;
}

}  // namespace orv
