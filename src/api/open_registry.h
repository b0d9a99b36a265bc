// open_registry.h - one open registry object of this process.
#ifndef ORV_API_OPEN_REGISTRY_H
#define ORV_API_OPEN_REGISTRY_H

#include <cstdint>
#include <memory>
#include <string>

#include "orvdir.h"
#include "storage/stream_lock.h"
#include "table/registry_table.h"

namespace orv {

// The table that every handle on one registry object of this process works
// on, the lock on the object's Index stream that keeps every other holder
// out while it is open, and the count of handles that share it.
//
// Between exports both streams hold every change an export acknowledged:
// each export settles by writing the dirty index blocks back and then
// committing the export's writes to the directory as one (on an LDAP tree,
// one transaction; elsewhere they are in the files already). While the
// table is open the Index stream's open mark is set, so a process that dies
// leaves a registry that the next open recovers.
//
// Once a transfer has failed the table is failed: it refuses all work until
// its last handle closes, and the close leaves the open mark set.
class COpenRegistry {
 public:
  ~COpenRegistry();

  COpenRegistry(const COpenRegistry &) = delete;
  COpenRegistry &operator=(const COpenRegistry &) = delete;

  // Opens the registry of `object`: takes the lock (before any stream is
  // written, as far as the attribute has a value to lock), builds the
  // table, and then either recovers the streams, when the open mark says
  // the last user stopped without closing, or sets the mark. Returns the
  // export's result: 0 with *out set, the stream codes of the table's
  // construction, TKORV_ERR_STREAM_REFUSED when another holder has the
  // lock, TKORV_ERR_FAILED for anything else. Nothing is left open on
  // failure.
  static int32_t Open(ORVDIR_CONTEXT context, const char *object,
                      std::unique_ptr<COpenRegistry> *out);

  CRegistryTable &table() { return *table_; }
  ORVDIR_CONTEXT context() const { return context_; }
  const std::string &object_name() const { return object_name_; }

  bool failed() const { return failed_; }
  // What an export that worked on the table reports: `result`, once the
  // index blocks it dirtied have reached their stream and no transfer it
  // needed failed; otherwise -1, and the table is failed from then on.
  int32_t Settle(int32_t result);
  // Takes note of a failure (also one that left no trace in the files, an
  // exception in the middle of a change): the table is failed and the
  // images of its streams are dropped.
  void Fail();
  // Drops the images of the table's streams; later reads go to the streams
  // until they are opened again. For anything that learns the streams may
  // no longer hold what they accepted (a store whose commit failed).
  void DropImages();

  void AddHandle() { ++handles_; }
  // The count of handles left.
  int32_t RemoveHandle() { return --handles_; }

  // For the last handle: a table that has not failed writes back, then
  // clears the open mark; the streams close and the lock goes. 0, or -1
  // when a write of this close failed (the mark then stays set).
  int32_t Close();

 private:
  // One attempt of Open; *raced when the open's first commit found that
  // another process had committed the lock first.
  static int32_t OpenOnce(ORVDIR_CONTEXT context, const char *object,
                          std::unique_ptr<COpenRegistry> *out, bool *raced);

  COpenRegistry(ORVDIR_CONTEXT context, const char *object);
  template <typename Visit>
  void ForEachStream(Visit visit);

  ORVDIR_CONTEXT context_;
  std::string object_name_;
  CStreamLock lock_;
  std::unique_ptr<CRegistryTable> table_;
  int32_t handles_ = 0;
  bool failed_ = false;
};

}  // namespace orv

#endif  // ORV_API_OPEN_REGISTRY_H
