// directory_client.cc - the order of checks that decides each directory code.
#include "directory/directory_client.h"

#include <algorithm>
#include <set>

#include "directory/name_codec.h"
#include "directory/store_for_tree.h"
#include "orvdir.h"
#include "platform/stream_table.h"

#if defined(_WIN32)
#include "directory/local/file_handle_stream_win32.h"
#endif

namespace orv {

namespace {

// Applies the directory's rules in front of a DirectoryStore, which does the actual keeping. Names
// and request contents are checked first, then the store is asked what exists, and only then is it
// told to change something or to open a value. Schema and object changes run under change_mutex_,
// so that a check and the change it permits are not split by another change through the same
// client. Opened streams pass through ApplyStreamWrapper and leave as handles, normally by way of
// the process-wide stream table.
bool Lists(const std::vector<std::string> &attributes, const std::string &attribute) {
  return std::find(attributes.begin(), attributes.end(), attribute) != attributes.end();
}

}  // namespace

// The order matters: the store is asked about room only for a name that NameCodec accepts, as the
// store's contract expects.
bool DirectoryClient::Usable(const std::string &name) const {
  return NameCodec::IsUsable(name) && store_->HoldsName(name);
}

DirectoryClient::DirectoryClient(std::unique_ptr<DirectoryStore> store) : store_(std::move(store)) {}

// The caller's client is assigned only on success; a failed open returns the store's code and
// leaves it untouched.
int32_t DirectoryClient::Open(const std::string &tree, std::shared_ptr<DirectoryClient> *client,
                              bool create) {
  std::unique_ptr<DirectoryStore> store;
  const int32_t result = OpenStoreForTree(tree, &store, create);
  if (result != ORVDIR_OK) return result;
  *client = std::make_shared<DirectoryClient>(std::move(store));
  return ORVDIR_OK;
}

int32_t DirectoryClient::CreateClass(const std::string &class_name) {
  if (!Usable(class_name)) return ORVDIR_ERR_BAD_NAME;
  std::lock_guard<std::mutex> lock(change_mutex_);
  // An existing class is not looked for here; the store itself reports ORVDIR_ERR_ALREADY_EXISTS.
  return store_->CreateClass(class_name);
}

int32_t DirectoryClient::CreateObject(const std::string &object, const std::string &class_name) {
  if (!Usable(object) || !Usable(class_name)) return ORVDIR_ERR_BAD_NAME;
  std::lock_guard<std::mutex> lock(change_mutex_);
  std::vector<std::string> attributes;
  // The attribute list is not used. Reading it proves that the class exists, so a missing class is
  // reported before an object that already exists.
  const int32_t found = store_->ReadClass(class_name, &attributes);
  if (found != ORVDIR_OK) return found;
  return store_->CreateObject(object, class_name);
}

int32_t DirectoryClient::RemoveObject(const std::string &object) {
  if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
  std::lock_guard<std::mutex> lock(change_mutex_);
  // A holder of a stream's lock goes on writing what it was told is stored;
  // removing the object under it would lose every such write. An object
  // that cannot be read is left to the store's removal to report.
  DirectoryStore::ObjectState state;
  std::vector<std::string> listed;
  if (store_->ReadObject(object, &state) == ORVDIR_OK &&
      store_->ReadClass(state.class_name, &listed) == ORVDIR_OK) {
    for (const std::string &attribute : listed) {
      // A class may list attributes for which this object has no value; only those with a value go
      // on to the lock check.
      if (store_->HasValue(object, attribute) != 1) continue;
      const int32_t locked = store_->IsValueLocked(object, attribute);
      if (locked == 1) return ORVDIR_ERR_LOCKED;
      // If the store cannot tell whether a lock is held, the removal stops with its code rather
      // than risk removing a value in use.
      if (locked < 0) return locked;
    }
  }
  return store_->RemoveObject(object);
}

int32_t DirectoryClient::SetReadOnly(const std::string &object, bool read_only) {
  if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
  std::lock_guard<std::mutex> lock(change_mutex_);
  return store_->SetReadOnly(object, read_only);
}

int32_t DirectoryClient::SetSizeLimit(const std::string &object, uint64_t bytes) {
  if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
  std::lock_guard<std::mutex> lock(change_mutex_);
  return store_->SetSizeLimit(object, bytes);
}

int32_t DirectoryClient::ListObjects(std::vector<DirectoryStore::ObjectEntry> *objects) {
  return store_->ListObjects(objects);
}

// The syntax is stored as given. An attribute defined with a syntax other than
// ORVDIR_SYNTAX_STREAM is refused later, when FindStreamAttribute meets it.
int32_t DirectoryClient::DefineAttribute(const std::string &attribute, uint32_t flags,
                                         uint32_t syntax) {
  if (!Usable(attribute)) return ORVDIR_ERR_BAD_NAME;
  std::lock_guard<std::mutex> lock(change_mutex_);
  return store_->DefineAttribute(attribute, {flags, syntax});
}

// Goes from object to class to attribute definition, and the first step that fails decides the
// code. The state is filled as soon as the object is read, so callers can use its read_only flag
// afterwards. It must not take change_mutex_ itself: ModifyObject calls it with that mutex held,
// and a std::mutex cannot be locked twice by one thread.
int32_t DirectoryClient::FindStreamAttribute(const std::string &object,
                                             const std::string &attribute,
                                             DirectoryStore::ObjectState *state) {
  int32_t result = store_->ReadObject(object, state);
  if (result != ORVDIR_OK) return result;
  std::vector<std::string> listed;
  result = store_->ReadClass(state->class_name, &listed);
  // An object whose class has gone lists nothing.
  if (result == ORVDIR_ERR_NO_SUCH_CLASS) return ORVDIR_ERR_NO_SUCH_ATTRIBUTE;
  if (result != ORVDIR_OK) return result;
  if (!Lists(listed, attribute)) return ORVDIR_ERR_NO_SUCH_ATTRIBUTE;
  DirectoryStore::AttributeDefinition definition;
  result = store_->ReadAttribute(attribute, &definition);
  if (result != ORVDIR_OK) return result;
  // Only stream values exist in this directory.
  if (definition.syntax != ORVDIR_SYNTAX_STREAM) return ORVDIR_ERR_BAD_ARGUMENT;
  return ORVDIR_OK;
}

int32_t DirectoryClient::ModifyObject(const std::string &object, const RequestBuffer &request) {
  if (!Usable(object)) return ORVDIR_ERR_BAD_NAME;
  std::vector<RequestBuffer::Change> changes;
  // A request that decodes to no changes is refused just like one that cannot be decoded. All of
  // this needs no store state, so it runs before the mutex is taken.
  if (!request.DecodeChanges(&changes) || changes.empty()) return ORVDIR_ERR_BAD_REQUEST;
  for (const RequestBuffer::Change &change : changes) {
    if (!change.has_value) return ORVDIR_ERR_BAD_REQUEST;
    if (!Usable(change.attribute)) return ORVDIR_ERR_BAD_NAME;
  }

  std::lock_guard<std::mutex> lock(change_mutex_);
  DirectoryStore::ObjectState state;
  int32_t result = store_->ReadObject(object, &state);
  if (result != ORVDIR_OK) return result;
  // Read-only is tested before any attribute, so a read-only object gives this code even when the
  // request also names an unknown attribute.
  if (state.read_only) return ORVDIR_ERR_NO_ACCESS;
  // Every change is checked before any is applied, so a refused request adds nothing.
  std::set<std::string> seen;
  for (const RequestBuffer::Change &change : changes) {
    result = FindStreamAttribute(object, change.attribute, &state);
    if (result != ORVDIR_OK) return result;
    // FindStreamAttribute has checked the syntax in the attribute's definition; this checks the
    // one the request itself states.
    if (change.syntax != ORVDIR_SYNTAX_STREAM) return ORVDIR_ERR_BAD_ARGUMENT;
    const int32_t has = store_->HasValue(object, change.attribute);
    if (has < 0) return has;
    // The set catches an attribute named twice in one request. The store still answers 0 for the
    // second mention, because nothing has been created yet, but insert reports it as already seen.
    if (has == 1 || !seen.insert(change.attribute).second) return ORVDIR_ERR_VALUE_EXISTS;
  }
  for (const RequestBuffer::Change &change : changes) {
    result = store_->CreateEmptyValue(object, change.attribute);
    if (result != ORVDIR_OK) return result;
  }
  return ORVDIR_OK;
}

// Works on a copy of the class's list and writes it back in one call at the end, so an item
// refused on the way leaves the stored list as it was.
int32_t DirectoryClient::ModifyClass(const std::string &class_name, const RequestBuffer &request) {
  if (!Usable(class_name)) return ORVDIR_ERR_BAD_NAME;
  std::vector<std::string> items;
  if (!request.DecodeClassItems(&items) || items.empty()) return ORVDIR_ERR_BAD_REQUEST;
  for (const std::string &item : items) {
    if (!Usable(item)) return ORVDIR_ERR_BAD_NAME;
  }

  std::lock_guard<std::mutex> lock(change_mutex_);
  std::vector<std::string> listed;
  int32_t result = store_->ReadClass(class_name, &listed);
  if (result != ORVDIR_OK) return result;
  for (const std::string &item : items) {
    DirectoryStore::AttributeDefinition definition;
    result = store_->ReadAttribute(item, &definition);
    if (result != ORVDIR_OK) return result;
    if (Lists(listed, item)) return ORVDIR_ERR_ALREADY_IN_CLASS;
    // Added to the copy at once, so a repeat within the request is caught too: with A listed and
    // B, B requested, the first B makes the list A, B and the second gives
    // ORVDIR_ERR_ALREADY_IN_CLASS.
    listed.push_back(item);
  }
  return store_->WriteClass(class_name, listed);
}

int32_t DirectoryClient::OpenStream(const std::string &object, const std::string &attribute,
                                    uint32_t access, StreamHandle *handle) {
  // Exactly two access modes are accepted; anything else is refused before the names are looked
  // at.
  if (access != ORVDIR_ACCESS_READ && access != ORVDIR_ACCESS_READ_WRITE) {
    return ORVDIR_ERR_BAD_ARGUMENT;
  }
  if (!Usable(object) || !Usable(attribute)) return ORVDIR_ERR_BAD_NAME;
  DirectoryStore::ObjectState state;
  int32_t result = FindStreamAttribute(object, attribute, &state);
  if (result != ORVDIR_OK) return result;
  const int32_t has = store_->HasValue(object, attribute);
  // A value whose place a case twin holds is missing to a reader.
  if (has == 0 || has == ORVDIR_ERR_BAD_NAME) return ORVDIR_ERR_NO_SUCH_VALUE;
  // Has to follow the test above, since ORVDIR_ERR_BAD_NAME is negative as well and would
  // otherwise be returned as it is.
  if (has < 0) return has;
  const bool writable = access == ORVDIR_ACCESS_READ_WRITE;
  // Only opening for writing is refused on a read-only object; a reader goes on. The flag comes
  // from the state that FindStreamAttribute filled.
  if (writable && state.read_only) return ORVDIR_ERR_REFUSED;

  std::unique_ptr<Stream> stream;
  result = store_->OpenValue(object, attribute, writable, &stream);
  if (result != ORVDIR_OK) return result;
  stream = ApplyStreamWrapper(std::move(stream), object, attribute);
  // The wrapper takes over the stream and may give back none, which is reported as a storage
  // failure.
  if (!stream) return ORVDIR_ERR_IO;
#if defined(_WIN32)
  // A value file of the local tree, unwrapped, is handed out as the file's
  // own HANDLE, which keeps its lock and its mapping the system's; every
  // other stream goes into the table.
  if (dynamic_cast<FileHandleStream *>(stream.get()) != nullptr) {
    const StreamHandle file = FileHandleStream::TakeHandle(std::move(stream));
    if (file == ORVDIR_INVALID_STREAM) return ORVDIR_ERR_IO;
    *handle = file;
    return ORVDIR_OK;
  }
#endif
  // The table takes ownership of the stream, and the caller's handle is set only once the table
  // has given out a valid one.
  const StreamHandle opened = StreamTable::Instance().Add(std::move(stream));
  if (opened == ORVDIR_INVALID_STREAM) return ORVDIR_ERR_NO_MEMORY;
  *handle = opened;
  return ORVDIR_OK;
}

int32_t DirectoryClient::IsStreamLocked(const std::string &object, const std::string &attribute) {
  if (!Usable(object) || !Usable(attribute)) return ORVDIR_ERR_BAD_NAME;
  DirectoryStore::ObjectState state;
  const int32_t result = FindStreamAttribute(object, attribute, &state);
  if (result != ORVDIR_OK) return result;
  // The store's answer is passed on unchanged: 1, 0 or a negative code. Whether the attribute has
  // a value is not asked first.
  return store_->IsValueLocked(object, attribute);
}

}  // namespace orv
