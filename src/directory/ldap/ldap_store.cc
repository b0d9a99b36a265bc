// ldap_store.cc - each store operation as LDAP operations on the layout.
#include "directory/ldap/ldap_store.h"

#include <ldap.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/ldap_stream.h"
#include "directory/name_codec.h"
#include "orvdir.h"

namespace orv {

namespace {

using Write = LdapConnection::Write;
using Entry = LdapConnection::Entry;
namespace layout = ldap_layout;

std::string Decoded(const std::string &encoded) {
  return NameCodec::Decode(encoded).value_or(encoded);
}

std::string RandomRdnValue() {
  std::random_device device;
  std::ostringstream text;
  text << "removed-" << std::hex << device() << device();
  return text.str();
}

}  // namespace

int32_t LdapStore::Open(const std::string &tree, std::unique_ptr<LdapStore> *store) {
  std::unique_ptr<LdapConnection> connection;
  int32_t result = LdapConnection::Open(tree, &connection);
  if (result != ORVDIR_OK) return result;
  std::unique_ptr<LdapStore> opened(
      new LdapStore(std::make_shared<LdapSession>(std::move(connection))));
  result = opened->EnsureContainers();
  if (result != ORVDIR_OK) return result;
  opened->PurgeTrash(kPurgeBudget);
  *store = std::move(opened);
  return ORVDIR_OK;
}

LdapStore::LdapStore(std::shared_ptr<LdapSession> session)
    : session_(std::move(session)), base_(session_->connection().base()) {}

int32_t LdapStore::EnsureContainers() {
  for (const char *rdn : {layout::kAttributesRdn, layout::kClassesRdn, layout::kObjectsRdn,
                          layout::kTrashRdn}) {
    const std::string dn = std::string(rdn) + "," + base_;
    std::vector<Entry> entries;
    int code = session_->connection().Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"},
                                             &entries);
    if (code == LDAP_SUCCESS) continue;
    if (code != LDAP_NO_SUCH_OBJECT) return LdapSession::CodeFor(code);
    const std::string name = std::string(rdn).substr(3);
    code = session_->connection().Apply(
        Write{Write::kAdd, dn,
              {{LDAP_MOD_ADD, "objectClass", {layout::kContainerClass}},
               {LDAP_MOD_ADD, "cn", {name}}},
              ""});
    if (code != LDAP_SUCCESS && code != LDAP_ALREADY_EXISTS) return LdapSession::CodeFor(code);
  }
  return ORVDIR_OK;
}

bool LdapStore::HoldsName(const std::string &name) const {
  return NameCodec::Encode(name).size() <= layout::kMaxEncodedName;
}

std::string LdapStore::AttributeDn(const std::string &name) const {
  return layout::KeyDn(NameCodec::Encode(name), std::string(layout::kAttributesRdn) + "," + base_);
}
std::string LdapStore::ClassDn(const std::string &name) const {
  return layout::KeyDn(NameCodec::Encode(name), std::string(layout::kClassesRdn) + "," + base_);
}
std::string LdapStore::ObjectDn(const std::string &name) const {
  return layout::KeyDn(NameCodec::Encode(name), std::string(layout::kObjectsRdn) + "," + base_);
}
std::string LdapStore::ValueDn(const std::string &object, const std::string &attribute) const {
  return layout::KeyDn(NameCodec::Encode(attribute), ObjectDn(object));
}

int32_t LdapStore::ReadEntry(const std::string &dn, const std::vector<std::string> &attributes,
                             int32_t missing, Entry *entry) {
  std::vector<Entry> entries;
  const int code =
      session_->connection().Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &entries);
  if (code == LDAP_NO_SUCH_OBJECT) return missing;
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  if (entries.empty()) return missing;
  *entry = std::move(entries.front());
  return ORVDIR_OK;
}

int32_t LdapStore::DefineAttribute(const std::string &name, const AttributeDefinition &definition) {
  const int code = session_->connection().Apply(
      Write{Write::kAdd, AttributeDn(name),
            {{LDAP_MOD_ADD, "objectClass", {layout::kAttributeClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}},
             {LDAP_MOD_ADD, layout::kFlags, {std::to_string(definition.flags)}},
             {LDAP_MOD_ADD, layout::kSyntax, {std::to_string(definition.syntax)}}},
            ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_ALREADY_EXISTS;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::ReadAttribute(const std::string &name, AttributeDefinition *definition) {
  Entry entry;
  const int32_t result = ReadEntry(AttributeDn(name), {layout::kFlags, layout::kSyntax},
                                   ORVDIR_ERR_NO_SUCH_ATTRIBUTE, &entry);
  if (result != ORVDIR_OK) return result;
  try {
    definition->flags = static_cast<uint32_t>(std::stoul(entry.First(layout::kFlags)));
    definition->syntax = static_cast<uint32_t>(std::stoul(entry.First(layout::kSyntax)));
  } catch (const std::logic_error &) {
    return ORVDIR_ERR_IO;
  }
  return ORVDIR_OK;
}

int32_t LdapStore::CreateClass(const std::string &name) {
  const int code = session_->connection().Apply(
      Write{Write::kAdd, ClassDn(name),
            {{LDAP_MOD_ADD, "objectClass", {layout::kClassClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}}},
            ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_ALREADY_EXISTS;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::ReadClass(const std::string &name, std::vector<std::string> *attributes) {
  Entry entry;
  const int32_t result =
      ReadEntry(ClassDn(name), {layout::kClassItems}, ORVDIR_ERR_NO_SUCH_CLASS, &entry);
  if (result != ORVDIR_OK) return result;
  attributes->clear();
  std::istringstream items(entry.First(layout::kClassItems));
  std::string item;
  while (items >> item) attributes->push_back(Decoded(item));
  return ORVDIR_OK;
}

int32_t LdapStore::WriteClass(const std::string &name, const std::vector<std::string> &attributes) {

  std::string items;
  for (const std::string &attribute : attributes) {
    if (!items.empty()) items += ' ';
    items += NameCodec::Encode(attribute);
  }
  std::vector<std::string> values;
  if (!items.empty()) values.push_back(items);
  const int code = session_->connection().Apply(
      Write{Write::kModify, ClassDn(name), {{LDAP_MOD_REPLACE, layout::kClassItems, values}}, ""});
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_CLASS;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::CreateObject(const std::string &name, const std::string &class_name) {
  const int code = session_->connection().Apply(
      Write{Write::kAdd, ObjectDn(name),
            {{LDAP_MOD_ADD, "objectClass", {layout::kObjectClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}},
             {LDAP_MOD_ADD, layout::kClassName, {NameCodec::Encode(class_name)}}},
            ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_ALREADY_EXISTS;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::RemoveObject(const std::string &name) {
  // One rename takes the whole subtree out of sight at once; deleting it
  // entry by entry is left to later calls.
  const int code = session_->connection().Rename(
      ObjectDn(name), std::string(layout::kKey) + "=" + RandomRdnValue(),
      std::string(layout::kTrashRdn) + "," + base_);
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  PurgeTrash(kPurgeBudget);
  return ORVDIR_OK;
}

void LdapStore::PurgeTrash(int budget) {
  const std::string trash = std::string(layout::kTrashRdn) + "," + base_;
  // Chunks first, then streams, then objects: each pass deletes leaves only.
  for (const char *kind : {layout::kChunkClass, layout::kStreamClass, layout::kObjectClass}) {
    while (budget > 0) {
      std::vector<Entry> entries;
      const int code = session_->connection().Search(
          trash, LDAP_SCOPE_SUBTREE, "(objectClass=" + std::string(kind) + ")", {"1.1"}, &entries,
          budget);
      if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) return;
      if (entries.empty()) break;
      for (const Entry &entry : entries) {
        if (budget-- <= 0) return;
        if (session_->connection().Apply(Write{Write::kDelete, entry.dn, {}, ""}) !=
            LDAP_SUCCESS) {
          return;
        }
      }
    }
    if (budget <= 0) return;
  }
}

int32_t LdapStore::ReadObject(const std::string &name, ObjectState *state) {
  Entry entry;
  const int32_t result = ReadEntry(ObjectDn(name), {layout::kClassName, layout::kReadOnly},
                                   ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  if (result != ORVDIR_OK) return result;
  state->class_name = Decoded(entry.First(layout::kClassName));
  state->read_only = entry.First(layout::kReadOnly) == "TRUE";
  return ORVDIR_OK;
}

int32_t LdapStore::SetReadOnly(const std::string &name, bool read_only) {
  const int code = session_->connection().Apply(
      Write{Write::kModify, ObjectDn(name),
            {{LDAP_MOD_REPLACE, layout::kReadOnly, {read_only ? "TRUE" : "FALSE"}}}, ""});
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::ListObjects(std::vector<ObjectEntry> *objects) {
  std::vector<Entry> entries;
  const int code = session_->connection().Search(
      std::string(layout::kObjectsRdn) + "," + base_, LDAP_SCOPE_ONELEVEL,
      "(objectClass=" + std::string(layout::kObjectClass) + ")",
      {layout::kKey, layout::kClassName}, &entries);
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  objects->clear();
  for (const Entry &entry : entries) {
    objects->push_back(
        {Decoded(entry.First(layout::kKey)), Decoded(entry.First(layout::kClassName))});
  }
  std::sort(objects->begin(), objects->end(),
            [](const ObjectEntry &a, const ObjectEntry &b) { return a.name < b.name; });
  return ORVDIR_OK;
}

int32_t LdapStore::HasValue(const std::string &object, const std::string &attribute) {
  Entry entry;
  int32_t result = ReadEntry(ValueDn(object, attribute), {"1.1"}, ORVDIR_ERR_NO_SUCH_VALUE, &entry);
  if (result == ORVDIR_OK) return 1;
  if (result != ORVDIR_ERR_NO_SUCH_VALUE) return result;
  result = ReadEntry(ObjectDn(object), {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  return result == ORVDIR_OK ? 0 : result;
}

int32_t LdapStore::CreateEmptyValue(const std::string &object, const std::string &attribute) {
  const int code = session_->connection().Apply(
      Write{Write::kAdd, ValueDn(object, attribute),
            {{LDAP_MOD_ADD, "objectClass", {layout::kStreamClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(attribute)}},
             {LDAP_MOD_ADD, layout::kStreamSize, {"0"}}},
            ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_VALUE_EXISTS;
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::OpenValue(const std::string &object, const std::string &attribute,
                             bool writable, std::unique_ptr<Stream> *stream) {
  const std::string dn = ValueDn(object, attribute);
  Entry entry;
  const int32_t result = ReadEntry(dn, {layout::kStreamSize, layout::kChunkCount},
                                   ORVDIR_ERR_NO_SUCH_VALUE, &entry);
  if (result != ORVDIR_OK) return result;
  uint64_t size = 0, chunks = 0;
  try {
    size = std::stoull(entry.First(layout::kStreamSize));
    const std::string &count = entry.First(layout::kChunkCount);
    chunks = count.empty() ? layout::ChunkCount(size) : std::stoull(count);
  } catch (const std::logic_error &) {
    return ORVDIR_ERR_IO;
  }
  // Entries past the count are a clean-up cut short; a write could not add
  // them again, so they go before anyone writes.
  if (writable && !LdapStream::DeleteChunksFrom(session_->connection(), dn, chunks)) {
    return ORVDIR_ERR_IO;
  }
  *stream = std::make_unique<LdapStream>(session_, ObjectDn(object), dn, size, chunks, writable);
  return ORVDIR_OK;
}

int32_t LdapStore::IsValueLocked(const std::string &object, const std::string &attribute) {
  return session_->IsLocked(ValueDn(object, attribute));
}

int32_t LdapStore::CommitStreams() {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  return session_->CommitLocked(nullptr);
}

int32_t LdapStore::MachineDn(const std::string &name, std::string *bind_dn) {
  if (name.empty() || !HoldsName(name)) return ORVDIR_ERR_BAD_NAME;
  *bind_dn = layout::KeyDn(NameCodec::Encode(name), std::string(layout::kMachinesRdn) + "," + base_);
  return ORVDIR_OK;
}

int32_t LdapStore::CreateMachine(const std::string &name, const std::string &password) {
  std::string dn;
  int32_t result = MachineDn(name, &dn);
  if (result != ORVDIR_OK) return result;
  if (password.empty()) return ORVDIR_ERR_BAD_ARGUMENT;
  LdapConnection &connection = session_->connection();
  int code = connection.Apply(Write{Write::kAdd, std::string(layout::kMachinesRdn) + "," + base_,
                                    {{LDAP_MOD_ADD, "objectClass", {layout::kContainerClass}},
                                     {LDAP_MOD_ADD, "cn", {"machines"}}},
                                    ""});
  if (code != LDAP_SUCCESS && code != LDAP_ALREADY_EXISTS) return LdapSession::CodeFor(code);
  code = connection.Apply(Write{Write::kAdd, dn,
                                {{LDAP_MOD_ADD, "objectClass", {layout::kMachineClass}},
                                 {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}}},
                                ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_ALREADY_EXISTS;
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  // The server hashes the password (Password Modify): it is never stored
  // as sent. An identity without one cannot bind, and is taken away again.
  code = connection.SetPassword(dn, password);
  if (code != LDAP_SUCCESS) {
    (void)connection.Apply(Write{Write::kDelete, dn, {}, ""});
    return LdapSession::CodeFor(code);
  }
  return ORVDIR_OK;
}

int32_t LdapStore::GrantObject(const std::string &machine, const std::string &object) {
  std::string dn;
  int32_t result = MachineDn(machine, &dn);
  if (result != ORVDIR_OK) return result;
  Entry entry;
  result = ReadEntry(dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  if (result != ORVDIR_OK) return result;
  LdapConnection &connection = session_->connection();
  // Two changes, each of which may be there already: the second grant of a
  // machine, or a grant to a second machine, changes nothing more.
  for (const LdapConnection::Change &change :
       {LdapConnection::Change{LDAP_MOD_ADD, "objectClass", {layout::kGrantedClass}},
        LdapConnection::Change{LDAP_MOD_ADD, layout::kGrantee, {dn}}}) {
    const int code = connection.Apply(Write{Write::kModify, ObjectDn(object), {change}, ""});
    if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
    if (code != LDAP_SUCCESS && code != LDAP_TYPE_OR_VALUE_EXISTS) return LdapSession::CodeFor(code);
  }
  return ORVDIR_OK;
}

}  // namespace orv
