// directory_store.h - where a directory keeps its schema, objects and values.
#ifndef ORV_DIRECTORY_DIRECTORY_STORE_H
#define ORV_DIRECTORY_DIRECTORY_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace orv {

// The storage under one directory: the local tree in a folder, or memory.
// A store keeps what it is told and reports what is there; the rules of the
// directory (which code a situation gives, what must exist first) live once,
// in DirectoryClient, so that both stores behave alike. Names reach a store
// already checked as usable (NameCodec::IsUsable).
//
// Every operation returns 0 or a negative directory code; ORVDIR_ERR_IO when
// the storage itself failed.
class DirectoryStore {
 public:
  struct AttributeDefinition {
    uint32_t flags = 0;
    uint32_t syntax = 0;
  };
  struct ObjectState {
    std::string class_name;
    bool read_only = false;
  };
  struct ObjectEntry {
    std::string name;
    std::string class_name;
  };

  virtual ~DirectoryStore() = default;

  // ORVDIR_ERR_ALREADY_EXISTS when the attribute is defined; then nothing changes.
  virtual int32_t DefineAttribute(const std::string &name, const AttributeDefinition &definition) = 0;
  // ORVDIR_ERR_NO_SUCH_ATTRIBUTE when the attribute is not defined.
  virtual int32_t ReadAttribute(const std::string &name, AttributeDefinition *definition) = 0;

  // A new class lists no attribute. ORVDIR_ERR_ALREADY_EXISTS when it exists.
  virtual int32_t CreateClass(const std::string &name) = 0;
  // ORVDIR_ERR_NO_SUCH_CLASS when the class does not exist.
  virtual int32_t ReadClass(const std::string &name, std::vector<std::string> *attributes) = 0;
  // Replaces the class's list as one step: readers see the old or the new list.
  virtual int32_t WriteClass(const std::string &name, const std::vector<std::string> &attributes) = 0;

  // A new object has no values and is writable; it appears whole or not at
  // all. ORVDIR_ERR_ALREADY_EXISTS when it exists.
  virtual int32_t CreateObject(const std::string &name, const std::string &class_name) = 0;
  // Removes the object with all its values. ORVDIR_ERR_NO_SUCH_OBJECT.
  virtual int32_t RemoveObject(const std::string &name) = 0;
  virtual int32_t ReadObject(const std::string &name, ObjectState *state) = 0;
  virtual int32_t SetReadOnly(const std::string &name, bool read_only) = 0;
  // Every object, in byte order of the names.
  virtual int32_t ListObjects(std::vector<ObjectEntry> *objects) = 0;

  // 1 when the object's attribute has a value, 0 when not; ORVDIR_ERR_BAD_NAME
  // when it has none and cannot get one, because the file system ignores case
  // and another attribute's value holds its place.
  virtual int32_t HasValue(const std::string &object, const std::string &attribute) = 0;
  // Gives the attribute an empty value; ORVDIR_ERR_VALUE_EXISTS when it has
  // one, ORVDIR_ERR_BAD_NAME as for HasValue.
  virtual int32_t CreateEmptyValue(const std::string &object, const std::string &attribute) = 0;
  // Opens the value; writes are refused unless writable. ORVDIR_ERR_NO_SUCH_VALUE.
  virtual int32_t OpenValue(const std::string &object, const std::string &attribute,
                            bool writable, std::unique_ptr<Stream> *stream) = 0;
  // 1 when an open stream holds the value's lock, 0 when none does.
  virtual int32_t IsValueLocked(const std::string &object, const std::string &attribute) = 0;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_DIRECTORY_STORE_H
