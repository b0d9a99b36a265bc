// object_watch.h - change notices for one registry object's stream values.
#ifndef ORV_DIRECTORY_OBJECT_WATCH_H
#define ORV_DIRECTORY_OBJECT_WATCH_H

#include <cstdint>
#include <vector>

namespace orv {

// What a store tells a watcher of one object: that its stream values may
// have changed (Wait), and what the Data stream held at one commit (Read).
// Neither takes the registry's lock nor writes anything, so a watcher never
// holds up the registry's holder. How each store keeps a read to one commit:
//
// - memory: the writes of an export are counted until its commit; a read
//   copies the bytes only when none is outstanding;
// - a folder: inotify; a read follows a quiet spell of the folder's events
//   and is taken again when an event arrives meanwhile;
// - LDAP: the commit entry is read whole (generation and stream map in one
//   entry), then the segments that map names.
//
// One thread at a time calls Wait and Read; Cancel may come from any thread.
class ObjectWatch {
 public:
  struct Snapshot {
    // False when the object, or its Data value, is not there.
    bool exists = false;
    // The store's count of the object's commits; on a folder, which keeps
    // none, the watch's own count of the different states it has read.
    uint64_t generation = 0;
    std::vector<uint8_t> data;
  };

  virtual ~ObjectWatch() = default;

  // Waits at most timeout_ms for a sign that the values changed since the
  // last Wait: 1 when there is one (which may turn out to be no change), 0
  // when the time ran out or the watch was cancelled.
  virtual int32_t Wait(int32_t timeout_ms) = 0;
  // The Data stream as one commit left it: 0, or a directory code (the
  // server could not be reached, say); a missing object gives 0 with
  // exists false.
  virtual int32_t Read(Snapshot *snapshot) = 0;
  // Ends a Wait under way and makes every later one return 0 at once.
  virtual void Cancel() = 0;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_OBJECT_WATCH_H
