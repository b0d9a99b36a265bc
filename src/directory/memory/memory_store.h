// memory_store.h - a private directory kept in memory.
#ifndef ORV_DIRECTORY_MEMORY_MEMORY_STORE_H
#define ORV_DIRECTORY_MEMORY_MEMORY_STORE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/directory_store.h"

namespace orv {

// The ":memory:" directory: the same schema, objects and values as the local
// tree, held by this object alone, for tests. Values are byte buffers that
// open streams share; a removed object's values live on in the streams still
// open on them, as an unlinked file does. Locks follow the local tree's rule
// within the process: one open stream holds a value's lock at a time.
class MemoryStore : public DirectoryStore {
 public:
  // The largest value a memory stream grows to; writes beyond it fail.
  static constexpr uint64_t kMaxValueSize = uint64_t{1} << 30;

  MemoryStore() = default;

  int32_t DefineAttribute(const std::string &name, const AttributeDefinition &definition) override;
  int32_t ReadAttribute(const std::string &name, AttributeDefinition *definition) override;
  int32_t CreateClass(const std::string &name) override;
  int32_t ReadClass(const std::string &name, std::vector<std::string> *attributes) override;
  int32_t WriteClass(const std::string &name, const std::vector<std::string> &attributes) override;
  int32_t CreateObject(const std::string &name, const std::string &class_name) override;
  int32_t RemoveObject(const std::string &name) override;
  int32_t ReadObject(const std::string &name, ObjectState *state) override;
  int32_t SetReadOnly(const std::string &name, bool read_only) override;
  int32_t ListObjects(std::vector<ObjectEntry> *objects) override;
  int32_t HasValue(const std::string &object, const std::string &attribute) override;
  int32_t CreateEmptyValue(const std::string &object, const std::string &attribute) override;
  int32_t OpenValue(const std::string &object, const std::string &attribute, bool writable,
                    std::unique_ptr<Stream> *stream) override;
  int32_t IsValueLocked(const std::string &object, const std::string &attribute) override;
  // Ends the export under way of every object written since the last
  // commit: its generation goes up and its watches are told.
  int32_t CommitStreams() override;
  int32_t WatchObject(const std::string &object, std::unique_ptr<ObjectWatch> *watch) override;

  // The commits of one object, for its watches: writes to its values since
  // the last commit are pending, and a read waits for them to be committed.
  // Locked after a Value's mutex, never before.
  struct ObjectCommits;
  // The bytes and lock of one value; shared by the streams open on it.
  struct Value {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    const void *lock_holder = nullptr;
    std::shared_ptr<ObjectCommits> commits;
  };
  struct ObjectCommits {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t generation = 0;
    bool pending = false;
    bool removed = false;
    std::weak_ptr<Value> data;  // the Data value, once there is one (it owns us)
    // A writer's commit: the pending writes become the next generation.
    void Commit();
  };

 private:
  struct Object {
    std::string class_name;
    bool read_only = false;
    std::map<std::string, std::shared_ptr<Value>> values;
    std::shared_ptr<ObjectCommits> commits = std::make_shared<ObjectCommits>();
  };

  std::mutex mutex_;
  std::map<std::string, AttributeDefinition> attributes_;
  std::map<std::string, std::vector<std::string>> classes_;
  std::map<std::string, Object> objects_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_MEMORY_MEMORY_STORE_H
