// registry_watch.h - one watch of a registry below a key.
#ifndef ORV_API_REGISTRY_WATCH_H
#define ORV_API_REGISTRY_WATCH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvdir.h"
#include "orvwatch.h"
#include "table/registry_changes.h"

namespace orv {

// Follows the directory's notices of one object on a thread of its own:
// after each, it reads the Data stream as one commit left it (OrvDirWatch*,
// never the registry's lock) and keeps the newest contents. A caller's
// Wait gives the changes from the contents it was last given to the newest
// ones, below the key, so several commits between two waits come as their
// net changes. The descriptor (an eventfd on Linux, a manual-reset event on
// Windows) is signalled exactly while Wait would return at once.
//
// A read that fails (a server gone) keeps the contents last read and is
// made again every kRetry, so that once the directory answers again the
// caller learns everything since the last generation it was given. A
// generation lower than the one last read means that state is gone: the
// next Wait reports the whole state, flagged as a reset.
class RegistryWatch {
 public:
  static constexpr std::chrono::milliseconds kRetry{250};
  static constexpr std::chrono::milliseconds kNoticeWait{1000};

  struct Events {
    uint64_t generation = 0;
    bool reset = false;
    std::vector<RegistryChange> changes;
  };
  enum class Outcome { kChanged, kTimedOut, kCancelled };

  // Takes over `notices` (freed with the watch). `key` is upper-cased
  // already. The registry is read once here: a directory code when it
  // cannot be.
  static int32_t Create(ORVDIR_WATCH notices, std::string key,
                        std::unique_ptr<RegistryWatch> *out);
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch &) = delete;
  RegistryWatch &operator=(const RegistryWatch &) = delete;

  // timeout_ms < 0: no limit.
  Outcome Wait(int32_t timeout_ms, Events *events);
  void Cancel();
  ORVWATCH_DESCRIPTOR descriptor() const { return ready_.descriptor(); }

 private:
  // What a caller of the system's own wait sees: set while a change or the
  // cancel waits, clear otherwise.
  class ReadySignal {
   public:
    ReadySignal();
    ~ReadySignal();
    ReadySignal(const ReadySignal &) = delete;
    ReadySignal &operator=(const ReadySignal &) = delete;
    bool valid() const;
    void Set();
    void Clear();
    ORVWATCH_DESCRIPTOR descriptor() const { return descriptor_; }

   private:
    ORVWATCH_DESCRIPTOR descriptor_;
  };

  RegistryWatch(ORVDIR_WATCH notices, std::string key);
  // Reads the registry into *contents: a directory code.
  int32_t ReadNow(RegistryContents *contents, uint64_t *generation, bool *exists);
  void Run();
  // Called with mutex_ held: the descriptor readable while a wait would
  // return at once.
  void UpdateDescriptor();
  bool PendingLocked() const;

  ORVDIR_WATCH notices_;
  const std::string key_;
  ReadySignal ready_;

  std::mutex mutex_;
  std::condition_variable changed_;
  RegistryContents reported_;
  RegistryContents latest_;
  uint64_t latest_generation_ = 0;
  bool reset_ = false;
  bool cancelled_ = false;
  bool stopping_ = false;
  bool signalled_ = false;
  std::thread thread_;
};

}  // namespace orv

#endif  // ORV_API_REGISTRY_WATCH_H
