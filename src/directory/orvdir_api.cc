// orvdir_api.cc - the exported C functions of the directory client.
//
// Each checks its pointers and context, then hands over to the context's
// DirectoryClient. No exception leaves this file: running out of memory gives
// ORVDIR_ERR_NO_MEMORY and any other failure ORVDIR_ERR_IO.
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "directory/context_table.h"
#include "directory/directory_client.h"
#include "directory/last_error.h"
#include "directory/request_buffer.h"
#include "orvdir.h"
#include "platform/stream_table.h"

#if defined(_WIN32)
#include "directory/local/file_handle_stream_win32.h"
#endif

// The object behind an ORVDIR_REQUEST. C callers hold its address as an opaque handle, while the
// code here reaches the wrapped RequestBuffer through WithRequest. The capacity is fixed at
// construction; OrvDirAllocRequestBuffer checks its range first.
struct OrvDirRequest {
  explicit OrvDirRequest(size_t capacity) : buffer(capacity) {}
  orv::RequestBuffer buffer;
};

namespace {

using orv::ContextTable;
using orv::DirectoryClient;

// Runs work and turns whatever leaves it into a result code. The serial taken before the call
// tells whether work noted a reason: with serial 7 before and a negative result, 7 afterwards
// means the stored text belongs to an earlier failure and is cleared, while any other serial means
// the text is fresh and stays.
template <typename Work>
int32_t Guarded(Work work) {
  // A failure that noted no reason of its own must not be read with the
  // reason of an earlier one (OrvDirLastErrorText).
  const uint64_t noted = orv::LastError::Serial();
  int32_t result;
  try {
    result = work();
  } catch (const std::bad_alloc &) {
    result = ORVDIR_ERR_NO_MEMORY;
  } catch (...) {
    result = ORVDIR_ERR_IO;
  }
  // Only negative results count as failures. A zero or positive result, such as a visitor's
  // positive stop value, leaves the noted text as it was.
  if (result < 0 && orv::LastError::Serial() == noted) orv::LastError::Clear();
  return result;
}

// Runs work with the context's client, or gives ORVDIR_ERR_BAD_CONTEXT.
template <typename Work>
int32_t WithClient(ORVDIR_CONTEXT context, Work work) {
  // The local shared_ptr keeps the client alive until work returns, even if another thread frees
  // the context meanwhile. Since the lookup comes before work's own argument checks, a call with
  // both a bad context and a null name reports ORVDIR_ERR_BAD_CONTEXT.
  return Guarded([&]() -> int32_t {
    std::shared_ptr<DirectoryClient> client = ContextTable::Instance().Find(context);
    if (!client) return ORVDIR_ERR_BAD_CONTEXT;
    return work(*client);
  });
}

// The request buffers handed out and not yet freed: anything else passed as
// a buffer is refused rather than followed.
class LiveRequests {
 public:
  static LiveRequests &Instance() {
    // Created once, on first use, and never deleted. No destructor runs for it at process exit, so
    // a call made that late, from another static's destructor for instance, still finds the mutex
    // and the set.
    static LiveRequests *live = new LiveRequests;
    return *live;
  }
  void Add(OrvDirRequest *request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.insert(request);
  }
  // Compares the address only and never reads through it, so a pointer whose buffer is already
  // gone can be asked about. The lock is released on return; what keeps the buffer alive during
  // the work that follows is the rule of one caller at a time.
  bool Contains(OrvDirRequest *request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.count(request) == 1;
  }
  // Looks up and erases under one lock, so when two threads free the same buffer just one of them
  // gets true and goes on to delete it.
  bool Remove(OrvDirRequest *request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.erase(request) == 1;
  }

 private:
  mutable std::mutex mutex_;
  std::set<OrvDirRequest *> requests_;
};

// A request buffer is used by one caller at a time, like the client's other
// handles; the check only keeps stale or foreign pointers out.
template <typename Work>
int32_t WithRequest(ORVDIR_CONTEXT context, ORVDIR_REQUEST request, Work work) {
  // The context is resolved first, then the buffer. Callers that only fill the buffer ignore the
  // client they are given, but they still need a valid context to get this far.
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (request == nullptr || !LiveRequests::Instance().Contains(request)) {
      return ORVDIR_ERR_BAD_ARGUMENT;
    }
    return work(client, request->buffer);
  });
}

// Runs `call` on the open stream of the table's handle, under that entry's
// mutex; ORVDIR_ERR_BAD_ARGUMENT for a handle that is not open.
template <typename Call>
int32_t WithOpenStream(ORVDIR_STREAM stream, Call call) {
  return Guarded([&]() -> int32_t {
    auto open = orv::StreamTable::Instance().Find(stream);
    if (!open) return ORVDIR_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(open->mutex);
    // Tested only once the mutex is held: another thread may close the stream between Find and the
    // lock, and a test made before locking would miss that. The mutex stays held for the whole
    // call, so a call that waits holds up others on the same handle.
    if (open->closed) return ORVDIR_ERR_BAD_ARGUMENT;
    return call(*open->stream);
  });
}

#if defined(_WIN32)
// A stream is a handle of the table or, for a value file of the local tree,
// the file's own HANDLE (see DirectoryClient::OpenStream).
bool IsTableHandle(ORVDIR_STREAM stream) {
  // Only the yes or no matters here. The slot and generation are dropped, because WithOpenStream
  // looks the handle up again through Find.
  uint32_t slot = 0;
  uint32_t generation = 0;
  return orv::StreamTable::SlotOf(stream, &slot, &generation);
}
#endif

}  // namespace

extern "C" {

// Both arguments are ignored, so null will do. The work runs under Guarded because creating a
// table allocates memory; if creating LiveRequests throws, its static stays uninitialised and the
// next use tries again.
int32_t OrvDirInitializeClient(void *reserved1, void *reserved2) {
  (void)reserved1;
  (void)reserved2;
  // The process-wide tables come into being on first use; creating them here
  // only moves that moment earlier, so calling this is optional and repeatable.
  return Guarded([] {
    (void)ContextTable::Instance();
    (void)orv::StreamTable::Instance();
    (void)LiveRequests::Instance();
    return ORVDIR_OK;
  });
}

// Opens the tree's client and gives it to the context table, which writes the handle to *context.
// When Open fails the table is not reached and *context keeps its old value. The null checks stand
// outside Guarded, so they leave the last error text alone.
int32_t OrvDirCreateContext(const char *tree, ORVDIR_CONTEXT *context) {
  if (tree == nullptr || context == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::shared_ptr<DirectoryClient> client;
    const int32_t result = DirectoryClient::Open(tree, &client);
    if (result != ORVDIR_OK) return result;
    return ContextTable::Instance().Add(std::move(client), context);
  });
}

// Takes the same path as OrvDirCreateContext but passes create as false, where that one leaves the
// parameter at its default.
int32_t OrvDirOpenContext(const char *tree, ORVDIR_CONTEXT *context) {
  if (tree == nullptr || context == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::shared_ptr<DirectoryClient> client;
    const int32_t result = DirectoryClient::Open(tree, &client, /*create=*/false);
    if (result != ORVDIR_OK) return result;
    return ContextTable::Instance().Add(std::move(client), context);
  });
}

// Takes the context out of the table. Calls already running hold their own shared_ptr from
// WithClient, so they finish on a live client.
int32_t OrvDirFreeContext(ORVDIR_CONTEXT context) {
  return Guarded([&] {
    return ContextTable::Instance().Remove(context) ? ORVDIR_OK : ORVDIR_ERR_BAD_CONTEXT;
  });
}

int32_t OrvDirCreateClass(ORVDIR_CONTEXT context, const char *className) {
  return WithClient(context, [&](DirectoryClient &client) {
    return className == nullptr ? ORVDIR_ERR_BAD_ARGUMENT : client.CreateClass(className);
  });
}

int32_t OrvDirCreateObject(ORVDIR_CONTEXT context, const char *objectName, const char *className) {
  return WithClient(context, [&](DirectoryClient &client) {
    if (objectName == nullptr || className == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.CreateObject(objectName, className);
  });
}

int32_t OrvDirRemoveObject(ORVDIR_CONTEXT context, const char *objectName) {
  return WithClient(context, [&](DirectoryClient &client) {
    return objectName == nullptr ? ORVDIR_ERR_BAD_ARGUMENT : client.RemoveObject(objectName);
  });
}

int32_t OrvDirSetReadOnly(ORVDIR_CONTEXT context, const char *objectName, int32_t readOnly) {
  return WithClient(context, [&](DirectoryClient &client) {
    // Exactly 0 or 1 is accepted; 2 or -1 is refused rather than read as true.
    if (objectName == nullptr || (readOnly != 0 && readOnly != 1)) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.SetReadOnly(objectName, readOnly == 1);
  });
}

int32_t OrvDirSetSizeLimit(ORVDIR_CONTEXT context, const char *objectName, uint64_t bytes) {
  return WithClient(context, [&](DirectoryClient &client) {
    // The limit goes to the client unchecked, 0 included.
    return objectName == nullptr ? ORVDIR_ERR_BAD_ARGUMENT : client.SetSizeLimit(objectName, bytes);
  });
}

int32_t OrvDirListObjects(ORVDIR_CONTEXT context, ORVDIR_OBJECT_VISITOR visit, void *user) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    // The visitor runs on a snapshot, so it may call back into the client.
    std::vector<orv::DirectoryStore::ObjectEntry> objects;
    const int32_t result = client.ListObjects(&objects);
    if (result != ORVDIR_OK) return result;
    for (const auto &object : objects) {
      // A nonzero return ends the listing and becomes the function's result: with three objects
      // and a visitor returning 0 and then 5, the third is not visited and the caller gets 5. The
      // strings belong to the snapshot, so a visitor must copy what it wants to keep.
      const int32_t stop = visit(object.name.c_str(), object.class_name.c_str(), user);
      if (stop != 0) return stop;
    }
    return ORVDIR_OK;
  });
}

// Meant to be read straight after a failed call: a later failure that notes no reason of its own
// makes Guarded clear the text.
const char *OrvDirLastErrorText(void) { return orv::LastError::Text().c_str(); }

int32_t OrvDirCompareStrings(const char *a, const char *b) {
  // Two nulls are equal. With one null the result is 1 whichever side it is on, so there it means
  // "different" and gives no order.
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  // Byte order as unsigned chars, without copying either string.
  const int order = std::strcmp(a, b);
  // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1; a -25 becomes -1.
  return order == 0 ? 0 : (order < 0 ? -1 : 1);
}

// On Windows the handle written to *stream may be a file's own HANDLE instead of a table handle,
// which is why the lock and commit functions below test IsTableHandle first.
int32_t OrvDirOpenStream(ORVDIR_CONTEXT context, const char *objectName, const char *attributeName,
                         uint32_t access, ORVDIR_STREAM *stream) {
  return WithClient(context, [&](DirectoryClient &client) {
    if (objectName == nullptr || attributeName == nullptr || stream == nullptr) {
      return ORVDIR_ERR_BAD_ARGUMENT;
    }
    return client.OpenStream(objectName, attributeName, access, stream);
  });
}

int32_t OrvDirLockStream(ORVDIR_STREAM stream) {
#if defined(_WIN32)
  // A file's HANDLE is locked with a byte-range lock of the system.
  if (!IsTableHandle(stream)) return orv::FileHandleStream::LockHandle(stream);
#endif
  return WithOpenStream(stream, [](orv::Stream &open) { return open.Lock(); });
}

int32_t OrvDirLockStreamOnCommit(ORVDIR_STREAM stream) {
#if defined(_WIN32)
  // A file's HANDLE has no deferred variant: it goes through the same LockHandle call as in
  // OrvDirLockStream. Only table handles reach LockOnCommit.
  if (!IsTableHandle(stream)) return orv::FileHandleStream::LockHandle(stream);
#endif
  return WithOpenStream(stream, [](orv::Stream &open) { return open.LockOnCommit(); });
}

// Asks by object and attribute name, so the caller needs no open stream.
int32_t OrvDirIsStreamLocked(ORVDIR_CONTEXT context, const char *objectName,
                             const char *attributeName) {
  return WithClient(context, [&](DirectoryClient &client) {
    if (objectName == nullptr || attributeName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.IsStreamLocked(objectName, attributeName);
  });
}

// Works on the context as a whole and takes no stream handle, unlike OrvDirCommitAndUnlock, which
// acts on one open stream.
int32_t OrvDirCommitStreams(ORVDIR_CONTEXT context) {
  return WithClient(context, [&](DirectoryClient &client) { return client.CommitStreams(); });
}

int32_t OrvDirCommitAndUnlock(ORVDIR_STREAM stream) {
#if defined(_WIN32)
  // A file of the local tree has no such step.
  if (!IsTableHandle(stream)) return ORVDIR_ERR_NOT_SUPPORTED;
#endif
  return WithOpenStream(stream, [](orv::Stream &open) { return open.CommitAndUnlock(); });
}

// Problems found are not a failure of the call: they reach the visitor one by one and the result
// is still ORVDIR_OK. An object without problems gives the same result with no visit, so only the
// visitor can tell the two apart.
int32_t OrvDirCheckObject(ORVDIR_CONTEXT context, const char *objectName,
                          ORVDIR_PROBLEM_VISITOR visit, void *user) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (objectName == nullptr || visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    std::vector<std::string> problems;
    const int32_t result = client.CheckObject(objectName, &problems);
    if (result != ORVDIR_OK) return result;
    for (const std::string &problem : problems) {
      const int32_t stop = visit(problem.c_str(), user);
      if (stop != 0) return stop;
    }
    return ORVDIR_OK;
  });
}

int32_t OrvDirCreateMachine(ORVDIR_CONTEXT context, const char *machineName, const char *password,
                            char *bindDn, uint32_t bindDnSize) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (machineName == nullptr || password == nullptr || bindDn == nullptr || bindDnSize == 0) {
      return ORVDIR_ERR_BAD_ARGUMENT;
    }
    // An empty name gets its own code, ORVDIR_ERR_BAD_NAME, apart from the null checks above.
    if (machineName[0] == '\0') return ORVDIR_ERR_BAD_NAME;
    std::string dn;
    int32_t result = client.MachineDn(machineName, &dn);
    if (result != ORVDIR_OK) return result;
    // Checked before anything is created: a short buffer changes nothing.
    if (dn.size() + 1 > bindDnSize) return ORVDIR_ERR_BAD_ARGUMENT;
    result = client.CreateMachine(machineName, password);
    // bindDn is written only once the machine exists; on any error the caller's buffer keeps its
    // content. The copy includes the terminator and fits because of the size check above.
    if (result == ORVDIR_OK) std::memcpy(bindDn, dn.c_str(), dn.size() + 1);
    return result;
  });
}

// The machine comes before the object, here and in OrvDirRevokeObject. Both are plain strings, so
// swapped arguments would still compile.
int32_t OrvDirGrantObject(ORVDIR_CONTEXT context, const char *machineName, const char *objectName) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (machineName == nullptr || objectName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.GrantObject(machineName, objectName);
  });
}

// The visitors of the administration calls run on a snapshot, as
// OrvDirListObjects's do.
int32_t OrvDirListMachines(ORVDIR_CONTEXT context, ORVDIR_MACHINE_VISITOR visit, void *user) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    std::vector<orv::DirectoryStore::MachineEntry> machines;
    const int32_t result = client.ListMachines(&machines);
    if (result != ORVDIR_OK) return result;
    for (const auto &machine : machines) {
      const int32_t stop = visit(machine.name.c_str(), machine.bind_dn.c_str(), user);
      if (stop != 0) return stop;
    }
    return ORVDIR_OK;
  });
}

// Goes from a machine to the objects granted to it, with the same visitor type as
// OrvDirListObjects; OrvDirListGrantees goes the other way. An empty list gives ORVDIR_OK without
// a visit.
int32_t OrvDirListGrants(ORVDIR_CONTEXT context, const char *machineName,
                         ORVDIR_OBJECT_VISITOR visit, void *user) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (machineName == nullptr || visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    std::vector<orv::DirectoryStore::ObjectEntry> objects;
    const int32_t result = client.ListGrants(machineName, &objects);
    if (result != ORVDIR_OK) return result;
    for (const auto &object : objects) {
      const int32_t stop = visit(object.name.c_str(), object.class_name.c_str(), user);
      if (stop != 0) return stop;
    }
    return ORVDIR_OK;
  });
}

int32_t OrvDirListGrantees(ORVDIR_CONTEXT context, const char *objectName,
                           ORVDIR_MACHINE_VISITOR visit, void *user) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (objectName == nullptr || visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    std::vector<orv::DirectoryStore::MachineEntry> machines;
    const int32_t result = client.ListGrantees(objectName, &machines);
    if (result != ORVDIR_OK) return result;
    for (const auto &machine : machines) {
      const int32_t stop = visit(machine.name.c_str(), machine.bind_dn.c_str(), user);
      if (stop != 0) return stop;
    }
    return ORVDIR_OK;
  });
}

int32_t OrvDirRevokeObject(ORVDIR_CONTEXT context, const char *machineName,
                           const char *objectName) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (machineName == nullptr || objectName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.RevokeObject(machineName, objectName);
  });
}

int32_t OrvDirRemoveMachine(ORVDIR_CONTEXT context, const char *machineName) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (machineName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.RemoveMachine(machineName);
  });
}

int32_t OrvDirSetMachinePassword(ORVDIR_CONTEXT context, const char *machineName,
                                 const char *password) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (machineName == nullptr || password == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.SetMachinePassword(machineName, password);
  });
}

int32_t OrvDirListLocks(ORVDIR_CONTEXT context, const char *objectName,
                        ORVDIR_LOCK_VISITOR visit, void *user) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (objectName == nullptr || visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    std::vector<orv::DirectoryStore::LockEntry> locks;
    const int32_t result = client.ListLocks(objectName, &locks);
    if (result != ORVDIR_OK) return result;
    for (const auto &lock : locks) {
      // Filled by position, so the values must follow the field order of OrvDirLockHolder; two
      // swapped strings would still compile. The struct lives for one visit and its text pointers
      // borrow from the snapshot, so a visitor copies what it keeps.
      const OrvDirLockHolder holder{lock.attribute.c_str(), lock.holder.c_str(),
                                    lock.machine.c_str(),   lock.pid,
                                    lock.start,             lock.this_machine ? 1 : 0,
                                    lock.state,             lock.claim.c_str()};
      const int32_t stop = visit(&holder, user);
      if (stop != 0) return stop;
    }
    return ORVDIR_OK;
  });
}

int32_t OrvDirBreakDeadLock(ORVDIR_CONTEXT context, const char *objectName,
                            const char *attributeName, int32_t *removed) {
  return WithClient(context, [&](DirectoryClient &client) -> int32_t {
    if (objectName == nullptr || attributeName == nullptr || removed == nullptr) {
      return ORVDIR_ERR_BAD_ARGUMENT;
    }
    *removed = 0;
    bool done = false;
    const int32_t result = client.BreakDeadLock(objectName, attributeName, &done);
    // ORVDIR_OK with *removed 0 means the call worked but no lock was removed. On an error
    // *removed stays at the 0 set above, whatever the client left in done.
    if (result == ORVDIR_OK) *removed = done ? 1 : 0;
    return result;
  });
}

// Takes no context, so a buffer is not tied to one and may be used with any valid context. *buffer
// is nulled before the size check, so a refused size or a failed allocation leaves null there and
// no stale pointer.
int32_t OrvDirAllocRequestBuffer(uint32_t size, ORVDIR_REQUEST *buffer) {
  if (buffer == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  *buffer = nullptr;
  if (size < orv::RequestBuffer::kMinCapacity || size > orv::RequestBuffer::kMaxCapacity) {
    return ORVDIR_ERR_BAD_ARGUMENT;
  }
  return Guarded([&] {
    auto *request = new OrvDirRequest(size);
    // Registered before the caller gets the pointer, since WithRequest refuses any buffer that
    // LiveRequests does not hold.
    LiveRequests::Instance().Add(request);
    *buffer = request;
    return ORVDIR_OK;
  });
}

// Starts a request for one of the two modify operations. OrvDirPutChange and OrvDirPutValue, or
// OrvDirPutClassItem for a class, then add to it before OrvDirModifyObject or OrvDirModifyClass
// hands it to the client. This layer does not check that order.
int32_t OrvDirInitRequestBuffer(ORVDIR_CONTEXT context, uint32_t operation, ORVDIR_REQUEST buffer) {
  return WithRequest(context, buffer, [&](DirectoryClient &, orv::RequestBuffer &request) {
    if (operation != ORVDIR_OP_MODIFY_OBJECT && operation != ORVDIR_OP_MODIFY_CLASS) {
      return ORVDIR_ERR_BAD_ARGUMENT;
    }
    request.Init(operation);
    return ORVDIR_OK;
  });
}

int32_t OrvDirPutChange(ORVDIR_CONTEXT context, ORVDIR_REQUEST buffer, uint32_t kind,
                        const char *attributeName) {
  return WithRequest(context, buffer, [&](DirectoryClient &, orv::RequestBuffer &request) {
    // Adding a value is the one kind of change accepted.
    if (attributeName == nullptr || kind != ORVDIR_CHANGE_ADD_VALUE) return ORVDIR_ERR_BAD_ARGUMENT;
    return request.PutChange(kind, attributeName);
  });
}

int32_t OrvDirPutValue(ORVDIR_CONTEXT context, ORVDIR_REQUEST buffer, uint32_t syntax,
                       const void *value) {
  return WithRequest(context, buffer, [&](DirectoryClient &, orv::RequestBuffer &request) {
    // Stream values are the only syntax this directory stores.
    if (value == nullptr || syntax != ORVDIR_SYNTAX_STREAM) return ORVDIR_ERR_BAD_ARGUMENT;
    // The caller passes no length: value must point to at least ORVDIR_STREAM_VALUE_SIZE bytes.
    return request.PutValue(syntax, value, ORVDIR_STREAM_VALUE_SIZE);
  });
}

// The reserved arguments are ignored. The buffer is not freed here, on success or failure; it
// stays the caller's until OrvDirFreeRequestBuffer.
int32_t OrvDirModifyObject(ORVDIR_CONTEXT context, const char *objectName, uint32_t reserved1,
                           uint32_t reserved2, ORVDIR_REQUEST buffer) {
  (void)reserved1;
  (void)reserved2;
  return WithRequest(context, buffer, [&](DirectoryClient &client, orv::RequestBuffer &request) {
    if (objectName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.ModifyObject(objectName, request);
  });
}

int32_t OrvDirPutClassItem(ORVDIR_CONTEXT context, ORVDIR_REQUEST buffer,
                           const char *attributeName) {
  return WithRequest(context, buffer, [&](DirectoryClient &, orv::RequestBuffer &request) {
    if (attributeName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return request.PutClassItem(attributeName);
  });
}

int32_t OrvDirModifyClass(ORVDIR_CONTEXT context, const char *className, ORVDIR_REQUEST buffer) {
  return WithRequest(context, buffer, [&](DirectoryClient &client, orv::RequestBuffer &request) {
    if (className == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    return client.ModifyClass(className, request);
  });
}

// Needs no context, so a buffer can still be freed after its context is gone. Unlike free(), it
// refuses null.
int32_t OrvDirFreeRequestBuffer(ORVDIR_REQUEST buffer) {
  return Guarded([&] {
    // The entry leaves the set before the delete, so freeing the same pointer again straight away
    // finds nothing and returns before a second delete.
    if (buffer == nullptr || !LiveRequests::Instance().Remove(buffer)) {
      return ORVDIR_ERR_BAD_ARGUMENT;
    }
    delete buffer;
    return ORVDIR_OK;
  });
}

int32_t OrvDirDefineAttribute(ORVDIR_CONTEXT context, const char *attributeName,
                              const uint32_t *definition) {
  return WithClient(context, [&](DirectoryClient &client) {
    if (attributeName == nullptr || definition == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
    // Exactly two elements are read, so definition must point to at least two uint32_t values.
    return client.DefineAttribute(attributeName, definition[0], definition[1]);
  });
}

}  // extern "C"
