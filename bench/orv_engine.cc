/*
 * Runs the benchmark's registry operations through the TKORV and OrvDir exports, on a local
 * directory tree, one LDAP server or a replicating pair. Create builds the tree, its class and one
 * object, and leaves a handle open that the reads, writes and deletes share. Close and Open
 * replace only that handle; the context stays until destruction. Setup, writes and enumerations
 * turn a nonzero code into an exception, while GetValue and DeleteKey report it as false.
 */
#include "orv_engine.h"

#include <stdexcept>

#include "platform/winapi.h"

namespace orvbench {
namespace {

constexpr const char *kClass = "BenchRegistry";
constexpr const char *kObject = "BENCH";

void Check(int32_t rc, const char *what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

}  // namespace

// Releases in order of dependence: the handle, then the context it was opened from, and only then
// the servers behind them.
OrvEngine::~OrvEngine() {
  Close();
  if (context_ != 0) (void)OrvDirFreeContext(context_);
  peer_.reset();
  server_.reset();
}

void OrvEngine::Create(const std::filesystem::path &folder) {
  std::filesystem::remove_all(folder);
  tree_ = folder;
  std::string tree = folder.string();
  if (kind_ == Tree::kLdapPair) {
    const int first = BenchLdapServer::FreePort();
    // Both ports are picked before either server starts, because each command line names the
    // other's port.
    int second = BenchLdapServer::FreePort();
    while (second == first) second = BenchLdapServer::FreePort();
    auto url = [](int port) { return "ldap://127.0.0.1:" + std::to_string(port) + "/dc=orv"; };
    server_ = std::make_unique<BenchLdapServer>(
        folder / "first", false,
        " --port " + std::to_string(first) + " --server-id 1 --peer " + url(second));
    peer_ = std::make_unique<BenchLdapServer>(
        folder / "second", false,
        " --port " + std::to_string(second) + " --server-id 2 --peer " + url(first) +
            " --password-file '" + (folder / "first" / "password").string() + "'");
    // Both servers share the first's password.
    ::setenv("ORVDIR_LDAP_PASSWORD_FILE", (folder / "first" / "password").c_str(), 1);
    tree = server_->url() + " " + peer_->url();
  } else if (kind_ != Tree::kLocal) {
    server_ = std::make_unique<BenchLdapServer>(folder, kind_ == Tree::kLdapNoSync);
    tree = server_->url();
  }
  Check(OrvDirCreateContext(tree.c_str(), &context_), "OrvDirCreateContext");
  Check(OrvDirCreateClass(context_, kClass), "OrvDirCreateClass");
  Check(TKORVUpdateSchemaClass(context_, kClass), "TKORVUpdateSchemaClass");
  Check(OrvDirCreateObject(context_, kObject, kClass), "OrvDirCreateObject");
  Open();
}

void OrvEngine::Load(const std::vector<BenchRecord> &records) {
  for (const BenchRecord &record : records) WriteValue(record);
}

void OrvEngine::WriteValue(const BenchRecord &record) {
  // The export takes a 16-bit length by pointer, so the data may hold at most 65,535 bytes.
  uint16_t length = static_cast<uint16_t>(record.data.size());
  Check(TKORVWriteValue(handle_, record.key.c_str(), record.value.c_str(), record.data.data(),
                        record.type, &length),
        "TKORVWriteValue");
}

bool OrvEngine::GetValue(const std::string &key, const std::string &value, std::string *data) {
  char buffer[TKORV_MAX_VALUE_LENGTH];
  uint8_t type = 0;
  // Goes in as the buffer's capacity and comes back as the value's length, so zero bytes inside
  // the data survive the copy. On failure *data is left as it was.
  uint16_t length = sizeof buffer;
  if (TKORVGetValue(handle_, key.c_str(), value.c_str(), buffer, &type, &length) != TKORV_OK) {
    return false;
  }
  data->assign(buffer, length);
  return true;
}

size_t OrvEngine::EnumValues(const std::string &key) {
  ValueInfoNode *first = nullptr;
  Check(TKORVEnumValues(handle_, key.c_str(), &first), "TKORVEnumValues");
  size_t count = 0;
  for (const ValueInfoNode *node = first; node != nullptr; node = node->next) ++count;
  // The list belongs to the caller and is freed once counted.
  TKORVFreeEnumValues(first);
  return count;
}

size_t OrvEngine::EnumKeys() {
  KeyListNode *first = nullptr;
  Check(TKORVEnumKeys(handle_, &first), "TKORVEnumKeys");
  size_t count = 0;
  for (const KeyListNode *node = first; node != nullptr; node = node->next) ++count;
  TKORVFreeEnumKeys(first);
  return count;
}

void OrvEngine::DeleteValue(const std::string &key, const std::string &value) {
  Check(TKORVDeleteValue(handle_, key.c_str(), value.c_str()), "TKORVDeleteValue");
}

bool OrvEngine::DeleteKey(const std::string &key) {
  return TKORVDeleteKey(handle_, key.c_str()) == TKORV_OK;
}

void OrvEngine::Close() {
  // Makes a second Close harmless, as when the destructor follows DropIndex.
  if (handle_ == nullptr) return;
  (void)TKORVClose(handle_);
  handle_ = nullptr;
}

// Overwrites handle_, so an earlier handle has to be closed first.
void OrvEngine::Open() {
  Check(TKORVOpen(context_, kObject, &handle_, 0), "TKORVOpen");
}

bool OrvEngine::DropIndex() {
  Close();
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  Check(OrvDirOpenStream(context_, kObject, TKORV_INDEX_ATTRIBUTE, ORVDIR_ACCESS_READ_WRITE, &stream),
        "OrvDirOpenStream");
  // Cuts the stream at its current position, which nothing has moved since the open. The engine
  // stays closed afterwards, so Open must come before the next operation.
  SetEndOfFile(stream);
  CloseHandle(stream);
  return true;
}

std::filesystem::path OrvEngine::DataStreamFile() const {
  // In the percent-encoded file name, %3A is a colon and %20 a space.
  return tree_ / "objects" / kObject / "values" / "ORV%3ARegistry%20Data";
}

}  // namespace orvbench
