// test_directory.h - a directory ready for registry objects, on either backend.
//
//   TestDirectory dir(TestDirectory::Backend::kLocalTree);
//   ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);   // class "User", no values yet
//   ... OrvDirOpenStream(dir.context(), "reg", TestDirectory::kDataAttribute, ...)
//
// The tree defines the two stream attributes and a class kClassName that
// lists them; the local tree lives in a TemporaryFolder removed afterwards.
#ifndef ORV_TESTS_SUPPORT_TEST_DIRECTORY_H
#define ORV_TESTS_SUPPORT_TEST_DIRECTORY_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvdir.h"
#include "support/ldap_server.h"
#include "support/temporary_folder.h"
#include "tkorv.h"

namespace orv::test_support {

// One modify-object request that gives each attribute of object its first,
// empty value, as the engine does.
inline int32_t AddValues(ORVDIR_CONTEXT context, const std::string &object,
                         const std::vector<std::string> &attributes) {
  ORVDIR_REQUEST request = nullptr;
  if (OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request) != ORVDIR_OK) {
    return ORVDIR_ERR_NO_MEMORY;
  }
  const uint8_t empty[ORVDIR_STREAM_VALUE_SIZE] = {};
  int32_t result = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_OBJECT, request);
  for (const std::string &attribute : attributes) {
    if (result == ORVDIR_OK) {
      result = OrvDirPutChange(context, request, ORVDIR_CHANGE_ADD_VALUE, attribute.c_str());
    }
    if (result == ORVDIR_OK) result = OrvDirPutValue(context, request, ORVDIR_SYNTAX_STREAM, empty);
  }
  if (result == ORVDIR_OK) result = OrvDirModifyObject(context, object.c_str(), 0, 0, request);
  OrvDirFreeRequestBuffer(request);
  return result;
}

// One modify-class request that adds each defined attribute to a class's
// optional attributes.
inline int32_t AddToClass(ORVDIR_CONTEXT context, const std::string &class_name,
                          const std::vector<std::string> &attributes) {
  ORVDIR_REQUEST request = nullptr;
  if (OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request) != ORVDIR_OK) {
    return ORVDIR_ERR_NO_MEMORY;
  }
  int32_t result = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_CLASS, request);
  for (const std::string &attribute : attributes) {
    if (result == ORVDIR_OK) result = OrvDirPutClassItem(context, request, attribute.c_str());
  }
  if (result == ORVDIR_OK) result = OrvDirModifyClass(context, class_name.c_str(), request);
  OrvDirFreeRequestBuffer(request);
  return result;
}

class TestDirectory {
 public:
  enum class Backend { kMemory, kLocalTree, kLdap };
  static constexpr const char *kClassName = "User";
  static constexpr const char *kDataAttribute = TKORV_DATA_ATTRIBUTE;
  static constexpr const char *kIndexAttribute = TKORV_INDEX_ATTRIBUTE;

  explicit TestDirectory(Backend backend) : backend_(backend) {
    std::string tree = ":memory:";
    if (backend == Backend::kLocalTree) {
      folder_ = std::make_unique<TemporaryFolder>();
      tree = tree_path().string();
    } else if (backend == Backend::kLdap) {
      if (!Available(backend)) throw std::runtime_error(LdapServer::kSkipMessage);
      tree = LdapServer::Shared().NewTree();
    }
    tree_ = tree;
    if (OrvDirCreateContext(tree.c_str(), &context_) != ORVDIR_OK) {
      throw std::runtime_error("cannot create the test directory");
    }
    const uint32_t definition[ORVDIR_DEFINITION_WORDS] = {1, ORVDIR_SYNTAX_STREAM};
    bool ready = OrvDirCreateClass(context_, kClassName) == ORVDIR_OK;
    for (const char *attribute : {kDataAttribute, kIndexAttribute}) {
      ready = ready && OrvDirDefineAttribute(context_, attribute, definition) == ORVDIR_OK &&
              AddToClass(kClassName, attribute) == ORVDIR_OK;
    }
    if (!ready) throw std::runtime_error("cannot set up the test directory's schema");
  }
  ~TestDirectory() { OrvDirFreeContext(context_); }
  TestDirectory(const TestDirectory &) = delete;
  TestDirectory &operator=(const TestDirectory &) = delete;

  // Whether this machine can run a directory of this backend (an LDAP one
  // needs slapd); a test skips otherwise.
  static bool Available(Backend backend) {
    return backend != Backend::kLdap || LdapServer::Shared().available();
  }

  // The backends of this process, with no server: for a test that runs the
  // same case on each (SCOPED_TRACE(Name(backend)) tells them apart).
  static constexpr Backend kLocalBackends[] = {Backend::kMemory, Backend::kLocalTree};
  static const char *Name(Backend backend) {
    switch (backend) {
      case Backend::kMemory: return "memory";
      case Backend::kLocalTree: return "local tree";
      case Backend::kLdap: return "ldap";
    }
    return "?";
  }

  ORVDIR_CONTEXT context() const { return context_; }
  // The tree string the context was created from.
  const std::string &tree() const { return tree_; }
  Backend backend() const { return backend_; }
  // The tree's folder (local tree only).
  std::filesystem::path tree_path() const { return folder_->path() / "tree"; }

  // A new object of kClassName without values.
  int32_t AddObject(const std::string &object) const {
    return OrvDirCreateObject(context_, object.c_str(), kClassName);
  }

  // Gives an attribute of object its first, empty value, as the engine does.
  int32_t AddEmptyValue(const std::string &object, const std::string &attribute) const {
    return test_support::AddValues(context_, object, {attribute});
  }

  // Adds a defined attribute to a class's optional attributes.
  int32_t AddToClass(const std::string &class_name, const std::string &attribute) const {
    return test_support::AddToClass(context_, class_name, {attribute});
  }

 private:
  Backend backend_;
  std::unique_ptr<TemporaryFolder> folder_;
  std::string tree_;
  ORVDIR_CONTEXT context_ = 0;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_TEST_DIRECTORY_H
