// ldap_store.cc - each store operation as LDAP operations on the layout.
#include "directory/ldap/ldap_store.h"

#include "directory/ldap/ldap_api.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "directory/last_error.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/lock_admin.h"
#include "directory/ldap/ldap_stream.h"
#include "directory/ldap/ldap_watch.h"
#include "directory/ldap/registry_state.h"
#include "directory/name_codec.h"
#include "orvdir.h"

namespace orv {

namespace {

using Write = LdapConnection::Write;
using Entry = LdapConnection::Entry;
namespace layout = ldap_layout;

// Falls back to the encoded text when a stored name does not decode, so a listing or a report
// still shows the entry under some name instead of dropping it.
std::string Decoded(const std::string &encoded) {
  return NameCodec::Decode(encoded).value_or(encoded);
}

// Two draws from the random device, written in hex behind "removed-", name an entry in the trash.
// Objects created and removed again under one name thus get different names there, where a fixed
// one would make the second rename collide with the first.
std::string RandomRdnValue() {
  std::random_device device;
  std::ostringstream text;
  text << "removed-" << std::hex << device() << device();
  return text.str();
}

}  // namespace

// Connects, wraps the connection in a session, checks the containers and clears some of the trash,
// in that order. *store is set on success alone; on an early return the half-opened store and its
// connection are released by their owners.
int32_t LdapStore::Open(const std::string &tree, bool create, std::unique_ptr<LdapStore> *store) {
  std::unique_ptr<LdapConnection> connection;
  int32_t result = LdapConnection::Open(tree, &connection);
  if (result != ORVDIR_OK) return result;
  std::unique_ptr<LdapStore> opened(
      new LdapStore(std::make_shared<LdapSession>(std::move(connection))));
  result = opened->EnsureContainers(create);
  if (result != ORVDIR_OK) return result;
  // Trash left by earlier removals is worked off here, a bounded piece at a time. The purge
  // returns nothing, so leftovers that cannot be deleted do not fail the open.
  opened->PurgeTrash(kPurgeBudget);
  *store = std::move(opened);
  return ORVDIR_OK;
}

// base_ is read through the member session_, as the parameter of nearly the same name has been
// moved from by then. session_ therefore has to be initialised before base_.
LdapStore::LdapStore(std::shared_ptr<LdapSession> session)
    : session_(std::move(session)), base_(session_->connection().base()) {}

// With create set, adds each container that is missing. Without it nothing is written, and a
// missing container other than the trash means that the base holds no tree.
int32_t LdapStore::EnsureContainers(bool create) {
  // One search finds the containers there are; the missing ones are made.
  std::vector<Entry> found;
  // The attribute name "1.1" asks the server for no attributes at all: only the DNs are needed.
  // The other reads that merely test for an entry do the same.
  const int code = session_->connection().Search(
      base_, LDAP_SCOPE_ONELEVEL, "(objectClass=" + std::string(layout::kContainerClass) + ")",
      {"1.1"}, &found);
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  for (const char *rdn : {layout::kAttributesRdn, layout::kClassesRdn, layout::kObjectsRdn,
                          layout::kTrashRdn}) {
    const std::string dn = std::string(rdn) + "," + base_;
    // A container counts as found if its DN matches without regard to case, or if it merely begins
    // with the RDN. The second test covers a server that spells the base differently, say with a
    // space after a comma; the one-level search already limits the results to children of the
    // base.
    const bool there = std::any_of(found.begin(), found.end(), [&](const Entry &entry) {
      return strcasecmp(entry.dn.c_str(), dn.c_str()) == 0 ||
             strncasecmp(entry.dn.c_str(), rdn, std::strlen(rdn)) == 0;
    });
    if (there) continue;
    // Only the tree-creating open writes on a base; the trash is hidden
    // from machines, so its absence does not tell that a tree is missing.
    if (!create) {
      // This compares addresses, not text. It holds because rdn was copied from the same constant
      // in the loop's list; a list built from strings would need a real comparison.
      if (rdn == layout::kTrashRdn) continue;
      return ORVDIR_ERR_NO_SUCH_TREE;
    }
    // Drops the three characters "cn=" so that the cn attribute carries the same value as the RDN,
    // as an LDAP entry must.
    const std::string name = std::string(rdn).substr(3);
    const int added = session_->Apply(
        Write{Write::kAdd, dn,
              {{LDAP_MOD_ADD, "objectClass", {layout::kContainerClass}},
               {LDAP_MOD_ADD, "cn", {name}}},
              ""});
    // LDAP_ALREADY_EXISTS is as good as success: another creating open may have added the
    // container after the search above.
    if (added != LDAP_SUCCESS && added != LDAP_ALREADY_EXISTS) return LdapSession::CodeFor(added);
  }
  return ORVDIR_OK;
}

// The limit applies to the encoded form, which is what is stored, so a name can be refused for its
// encoding although its raw length is below the limit. A size of exactly kMaxEncodedName still
// fits.
bool LdapStore::HoldsName(const std::string &name) const {
  return NameCodec::Encode(name).size() <= layout::kMaxEncodedName;
}

// This and the next two build a DN from the name alone, without asking the server. Names are
// encoded first, and whatever writes an entry's kKey must use the same encoding, or the key would
// not agree with the DN.
std::string LdapStore::AttributeDn(const std::string &name) const {
  return layout::KeyDn(NameCodec::Encode(name), std::string(layout::kAttributesRdn) + "," + base_);
}
std::string LdapStore::ClassDn(const std::string &name) const {
  return layout::KeyDn(NameCodec::Encode(name), std::string(layout::kClassesRdn) + "," + base_);
}
std::string LdapStore::ObjectDn(const std::string &name) const {
  return layout::KeyDn(NameCodec::Encode(name), std::string(layout::kObjectsRdn) + "," + base_);
}

// Reads one entry by a base-scope search. The caller passes in the code that stands for a missing
// entry, so the same routine serves attributes, classes, objects and machines. *entry is written
// only when the result is ORVDIR_OK.
int32_t LdapStore::ReadEntry(const std::string &dn, const std::vector<std::string> &attributes,
                             int32_t missing, Entry *entry) {
  std::vector<Entry> entries;
  const int code =
      session_->connection().Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &entries);
  if (code == LDAP_NO_SUCH_OBJECT) return missing;
  if (code == LDAP_INSUFFICIENT_ACCESS) {
    // Rules that disclose an entry but refuse its reading: to this
    // identity it is as missing as one that is not there, words and all.
    LastError::Clear();
    return missing;
  }
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  // A search can succeed and still return nothing, as when the server leaves out an entry this
  // identity may not see; that too counts as missing.
  if (entries.empty()) return missing;
  *entry = std::move(entries.front());
  return ORVDIR_OK;
}

// Returns 1 if this identity can read the entry, 0 if it is missing or hidden, and otherwise the
// error code. Callers tell the cases apart with "< 0", which relies on error codes being negative.
int32_t LdapStore::Sees(const std::string &dn) {
  Entry entry;
  const int32_t read = ReadEntry(dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  if (read == ORVDIR_OK) return 1;
  return read == ORVDIR_ERR_NO_SUCH_OBJECT ? 0 : read;
}

// Turns the server's refusal of a modify or rename into a result that does not reveal hidden
// entries. For example, a refused rename of an object that Sees reports as 0 returns the caller's
// missing code, exactly as if the server had said LDAP_NO_SUCH_OBJECT; only with 1 does the
// refusal itself get through.
int32_t LdapStore::RefusedChange(int ldap_code, const std::string &dn, int32_t missing) {
  if (ldap_code == LDAP_NO_SUCH_OBJECT) return missing;
  if (ldap_code == LDAP_INSUFFICIENT_ACCESS) {
    // The server refuses changes of hidden entries as it refuses those of
    // entries the identity reads but may not change (and, for a rename,
    // even those of missing ones): only the second kind may say so.
    const int32_t seen = Sees(dn);
    if (seen < 0) return seen;
    if (seen == 0) {
      // The server's words for the refusal are not those of a missing entry.
      LastError::Clear();
      return missing;
    }
  }
  return LdapSession::CodeFor(ldap_code);
}

// Only an entry the caller can read is reported as already existing. A hidden entry in the way and
// a free name the caller may not create both end as ORVDIR_ERR_ACCESS_DENIED, so the answer does
// not tell which of the two it was.
int32_t LdapStore::RefusedAdd(int ldap_code, const std::string &dn) {
  if (ldap_code == LDAP_ALREADY_EXISTS) {
    // The server reports an entry in the way whoever asks, hidden or not.
    const int32_t seen = Sees(dn);
    if (seen == 1) return ORVDIR_ERR_ALREADY_EXISTS;
    if (seen < 0) return seen;
  } else if (ldap_code != LDAP_INSUFFICIENT_ACCESS) {
    return LdapSession::CodeFor(ldap_code);
  }
  // A free name refused comes with the server's words, a hidden one in the
  // way without: neither keeps any.
  LastError::Clear();
  return ORVDIR_ERR_ACCESS_DENIED;
}

// Flags and syntax are stored as decimal text, the form ReadAttribute parses. Nothing goes into
// the cache here; the first read fills it.
int32_t LdapStore::DefineAttribute(const std::string &name, const AttributeDefinition &definition) {
  const int code = session_->Apply(
      Write{Write::kAdd, AttributeDn(name),
            {{LDAP_MOD_ADD, "objectClass", {layout::kAttributeClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}},
             {LDAP_MOD_ADD, layout::kFlags, {std::to_string(definition.flags)}},
             {LDAP_MOD_ADD, layout::kSyntax, {std::to_string(definition.syntax)}}},
            ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_ALREADY_EXISTS;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

// Definitions are cached without an expiry, which fits because no method here changes one once it
// is defined. A method that did would have to update attributes_ as well. The lock is not held
// during the search, so two threads may both read the entry and store it.
int32_t LdapStore::ReadAttribute(const std::string &name, AttributeDefinition *definition) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto known = attributes_.find(name);
    if (known != attributes_.end()) {
      *definition = known->second;
      return ORVDIR_OK;
    }
  }
  Entry entry;
  const int32_t result = ReadEntry(AttributeDn(name), {layout::kFlags, layout::kSyntax},
                                   ORVDIR_ERR_NO_SUCH_ATTRIBUTE, &entry);
  if (result != ORVDIR_OK) return result;
  // std::stoul throws invalid_argument for empty or non-numeric text and out_of_range for a number
  // too large; both derive from std::logic_error. Such an entry gives ORVDIR_ERR_IO and is not
  // cached.
  try {
    definition->flags = static_cast<uint32_t>(std::stoul(entry.First(layout::kFlags)));
    definition->syntax = static_cast<uint32_t>(std::stoul(entry.First(layout::kSyntax)));
  } catch (const std::logic_error &) {
    return ORVDIR_ERR_IO;
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  attributes_[name] = *definition;
  return ORVDIR_OK;
}

// The new class has no item list yet. WriteClass supplies it, and until then ReadClass gives an
// empty list with ORVDIR_OK.
int32_t LdapStore::CreateClass(const std::string &name) {
  const int code = session_->Apply(
      Write{Write::kAdd, ClassDn(name),
            {{LDAP_MOD_ADD, "objectClass", {layout::kClassClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}}},
            ""});
  if (code == LDAP_ALREADY_EXISTS) return ORVDIR_ERR_ALREADY_EXISTS;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::ReadClass(const std::string &name, std::vector<std::string> *attributes) {
  {
    // A class's list only grows: what it listed once it lists still, so a
    // list is read again only when the caller asks about a class seen with
    // fewer attributes than it may now have (every read but the cached).
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto known = classes_.find(name);
    if (known != classes_.end()) {
      *attributes = known->second;
      return ORVDIR_OK;
    }
  }
  Entry entry;
  const int32_t result =
      ReadEntry(ClassDn(name), {layout::kClassItems}, ORVDIR_ERR_NO_SUCH_CLASS, &entry);
  if (result != ORVDIR_OK) return result;
  // The list is one value holding encoded names separated by spaces, split here at whitespace.
  // That works only as long as an encoded name contains no whitespace itself.
  attributes->clear();
  std::istringstream items(entry.First(layout::kClassItems));
  std::string item;
  while (items >> item) attributes->push_back(Decoded(item));
  // Only a list that names the registry's streams is worth keeping: a class
  // still being filled is read again.
  if (!attributes->empty()) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    classes_[name] = *attributes;
  }
  return ORVDIR_OK;
}

// Replaces the whole list, so the caller must pass the earlier attributes along with the new ones.
// Passing only the new ones would drop the rest.
int32_t LdapStore::WriteClass(const std::string &name, const std::vector<std::string> &attributes) {

  std::string items;
  for (const std::string &attribute : attributes) {
    if (!items.empty()) items += ' ';
    items += NameCodec::Encode(attribute);
  }
  std::vector<std::string> values;
  // With an empty list, values stays empty, and an LDAP replace without values removes the
  // attribute; it succeeds even if the attribute was not there.
  if (!items.empty()) values.push_back(items);
  const int code = session_->Apply(
      Write{Write::kModify, ClassDn(name), {{LDAP_MOD_REPLACE, layout::kClassItems, values}}, ""});
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_CLASS;
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  // The cache is changed only after the server has accepted the list, so a failed write leaves the
  // earlier cached list in place.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  classes_[name] = attributes;
  return ORVDIR_OK;
}

// Adds the object entry alone. The commit entry below it is made by CreateEmptyValue with the
// first value, which is why other methods must cope with an object that has none.
int32_t LdapStore::CreateObject(const std::string &name, const std::string &class_name) {
  const int code = session_->Apply(
      Write{Write::kAdd, ObjectDn(name),
            {{LDAP_MOD_ADD, "objectClass", {layout::kObjectClass}},
             {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}},
             {LDAP_MOD_ADD, layout::kClassName, {NameCodec::Encode(class_name)}}},
            ""});
  // The add's code goes through RefusedAdd, because an object in the way may be one this identity
  // must not learn of.
  return code == LDAP_SUCCESS ? ORVDIR_OK : RefusedAdd(code, ObjectDn(name));
}

// Moves the object under the trash container with a new random name, then clears part of the
// trash. The object's own name is free again as soon as the rename succeeds, however much of the
// old subtree is still to be deleted.
int32_t LdapStore::RemoveObject(const std::string &name) {
  ForgetObject(name);
  // One rename takes the whole subtree out of sight at once; deleting it
  // entry by entry is left to later calls.
  const int code = session_->Rename(
      ObjectDn(name), std::string(layout::kKey) + "=" + RandomRdnValue(),
      std::string(layout::kTrashRdn) + "," + base_);
  if (code != LDAP_SUCCESS) return RefusedChange(code, ObjectDn(name), ORVDIR_ERR_NO_SUCH_OBJECT);
  PurgeTrash(kPurgeBudget);
  return ORVDIR_OK;
}

// Deletes up to budget entries from below the trash container. Failures are ignored, since
// whatever stays is found again by the next open or removal.
void LdapStore::PurgeTrash(int budget) {
  const std::string trash = std::string(layout::kTrashRdn) + "," + base_;
  std::vector<Entry> entries;
  const int code = session_->connection().Search(trash, LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                                 {"1.1"}, &entries);
  // A search cut short by the server's size limit still delivered some entries, and these are
  // worth deleting. Any other failure leaves the trash for a later call.
  if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) return;
  // The deepest first, so that every delete is of a leaf; one that fails
  // (an entry the rules keep, or one with children we could not see) is
  // skipped and the rest go on.
  auto depth = [](const std::string &dn) { return std::count(dn.begin(), dn.end(), ','); };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry &a, const Entry &b) { return depth(a.dn) > depth(b.dn); });
  for (const Entry &entry : entries) {
    // The budget counts entries looked at, whether or not their delete succeeds. With a budget of
    // 2 and three entries, two are tried and the third finds 0 and ends the loop.
    if (budget-- <= 0) return;
    // The subtree search also returns the container itself, which has to stay: RemoveObject needs
    // it as the target of its renames.
    if (strcasecmp(entry.dn.c_str(), trash.c_str()) == 0) continue;
    (void)session_->Apply(Write{Write::kDelete, entry.dn, {}, ""});
  }
}

// Answers from recent_objects_ while the copy is younger than kObjectFreshFor, else from the
// server. Only successful reads are kept, so a missing object is looked up anew each time.
int32_t LdapStore::ReadObject(const std::string &name, ObjectState *state) {
  // The time is taken before the server is asked, so the copy's age includes the duration of the
  // read and is never understated.
  const auto now = std::chrono::steady_clock::now();
  {
    // The opens of one registry ask several times in a row.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto recent = recent_objects_.find(name);
    if (recent != recent_objects_.end() && now - recent->second.first < kObjectFreshFor) {
      *state = recent->second.second;
      return ORVDIR_OK;
    }
  }
  Entry entry;
  const int32_t result =
      ReadEntry(ObjectDn(name), {layout::kClassName, layout::kReadOnly, layout::kSizeLimit},
                ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  if (result != ORVDIR_OK) return result;
  state->class_name = Decoded(entry.First(layout::kClassName));
  // Only the exact text "TRUE", which SetReadOnly writes, makes an object read-only; any other
  // value reads as writable.
  state->read_only = entry.First(layout::kReadOnly) == "TRUE";
  // None, or a value past what a registry can hold: no limit.
  if (!layout::ParseDecimal(entry.First(layout::kSizeLimit), &state->size_limit)) {
    state->size_limit = 0;
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  recent_objects_[name] = {now, *state};
  return ORVDIR_OK;
}

// Drops both caches for one object. They have different keys: recent_objects_ uses the plain name,
// recent_commits_ the object's DN. A forgotten entry costs no more than another read.
void LdapStore::ForgetObject(const std::string &name) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  recent_objects_.erase(name);
  recent_commits_.erase(ObjectDn(name));
}

// A replace sets the attribute whether or not the object had it before, so no read is needed
// first. The cached state is dropped beforehand, even if the change is then refused.
int32_t LdapStore::SetReadOnly(const std::string &name, bool read_only) {
  ForgetObject(name);
  const int code = session_->Apply(
      Write{Write::kModify, ObjectDn(name),
            {{LDAP_MOD_REPLACE, layout::kReadOnly, {read_only ? "TRUE" : "FALSE"}}}, ""});
  if (code == LDAP_SUCCESS) return ORVDIR_OK;
  return RefusedChange(code, ObjectDn(name), ORVDIR_ERR_NO_SUCH_OBJECT);
}

int32_t LdapStore::SetSizeLimit(const std::string &name, uint64_t bytes) {
  ForgetObject(name);
  // A limit of 0 means no limit and is stored by removing the attribute, through a replace without
  // values; ReadObject turns the absent attribute back into 0. A limit of 4096 is stored as the
  // text "4096".
  const int code = session_->Apply(
      Write{Write::kModify, ObjectDn(name),
            {bytes == 0 ? LdapConnection::Change{LDAP_MOD_REPLACE, layout::kSizeLimit, {}}
                        : LdapConnection::Change{LDAP_MOD_REPLACE, layout::kSizeLimit,
                                                 {std::to_string(bytes)}}},
            ""});
  // A server whose schema has no such attribute for the object.
  if (code == LDAP_UNDEFINED_TYPE || code == LDAP_OBJECT_CLASS_VIOLATION) {
    return ORVDIR_ERR_NOT_SUPPORTED;
  }
  return code == LDAP_SUCCESS ? ORVDIR_OK
                              : RefusedChange(code, ObjectDn(name), ORVDIR_ERR_NO_SUCH_OBJECT);
}

// Lists the objects the server shows this identity, sorted by decoded name because a search
// promises no order. The caller's list is cleared only once the search has succeeded.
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

// Reads an object's commit entry and remembers the outcome for the call that tends to follow: a
// found entry spares OpenValue a read, a missing one spares CreateEmptyValue a modify. Other
// errors are not remembered.
int32_t LdapStore::CommitEntry(const std::string &object_dn, Entry *entry) {
  const int32_t result = session_->ReadCommitEntry(object_dn, entry);
  if (result == ORVDIR_OK || result == ORVDIR_ERR_NO_SUCH_VALUE) {
    // An entry found missing is kept too (with no DN): the value that is
    // given next makes it, without a modify that fails first.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // Resetting the entry empties its DN, and that empty DN is the mark by which CreateEmptyValue
    // and OpenValue recognise a remembered absence.
    if (result != ORVDIR_OK) *entry = Entry{};
    recent_commits_[object_dn] = Recent{std::chrono::steady_clock::now(), *entry};
  }
  return result;
}

// Returns 1 or 0 for present or not, or an error code. An object live in this session answers from
// its own list; otherwise the commit entry's value list decides.
int32_t LdapStore::HasValue(const std::string &object, const std::string &attribute) {
  const std::string object_dn = ObjectDn(object);
  const std::string name = NameCodec::Encode(attribute);
  {
    // The lock ends with this block, before CommitEntry takes cache_mutex_ and talks to the
    // server.
    std::lock_guard<std::mutex> lock(session_->streams_mutex());
    if (std::shared_ptr<RegistryObject> live = session_->LiveObject(object_dn)) {
      return live->HasValue(name) ? 1 : 0;
    }
  }
  Entry entry;
  int32_t result = CommitEntry(object_dn, &entry);
  if (result == ORVDIR_OK) {
    auto values = entry.values.find(layout::kValues);
    return values != entry.values.end() &&
                   std::find(values->second.begin(), values->second.end(), name) !=
                       values->second.end()
               ? 1
               : 0;
  }
  if (result != ORVDIR_ERR_NO_SUCH_VALUE) return result;
  // No commit entry can mean an object without values or no object at all. Reading the object
  // entry separates the two: 0 for the first, ORVDIR_ERR_NO_SUCH_OBJECT for the second.
  result = ReadEntry(object_dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  return result == ORVDIR_OK ? 0 : result;
}

// Adds a name to the object's value list by one of three ways: with the next commit of a live
// object, by a modify of the commit entry, or by creating that entry. A name already in the list
// gives ORVDIR_ERR_VALUE_EXISTS.
int32_t LdapStore::CreateEmptyValue(const std::string &object, const std::string &attribute) {
  const std::string object_dn = ObjectDn(object);
  const std::string commit_dn = layout::CommitDn(object_dn);
  const std::string name = NameCodec::Encode(attribute);
  bool seen_missing = false;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto recent = recent_commits_.find(object_dn);
    // True only if a recent CommitEntry found no commit entry and that is still within kFreshFor.
    // A stale or wrong note does no lasting harm: the add below then fails with
    // LDAP_ALREADY_EXISTS and the second round sends the modify.
    seen_missing = recent != recent_commits_.end() && recent->second.entry.dn.empty() &&
                   std::chrono::steady_clock::now() - recent->second.at < LdapSession::kFreshFor;
    // The remembered entry goes in either case, because the value added below would make it out of
    // date.
    if (recent != recent_commits_.end()) recent_commits_.erase(recent);
  }
  {
    // While a stream of the object is open here (a registry's open sets up
    // its second stream), the value rides with that open's commit.
    std::lock_guard<std::mutex> lock(session_->streams_mutex());
    if (std::shared_ptr<RegistryObject> live = session_->LiveObject(object_dn)) {
      if (live->HasValue(name)) return ORVDIR_ERR_VALUE_EXISTS;
      // A live object marked failed is not given the value to commit; the name is written straight
      // to the server below instead.
      if (!live->failed()) {
        live->AddValueWithNextCommit(name);
        return ORVDIR_OK;
      }
    }
  }
  // The value list is the commit entry's own attribute, apart from the
  // state: adding a name touches no holder's commit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int code = seen_missing && attempt == 0
                   ? LDAP_NO_SUCH_OBJECT
                   : session_->Apply(Write{Write::kModify, commit_dn,
                                           {{LDAP_MOD_ADD, layout::kValues, {name}}}, ""});
    if (code == LDAP_TYPE_OR_VALUE_EXISTS) return ORVDIR_ERR_VALUE_EXISTS;
    if (code == LDAP_SUCCESS) {
      // The object may be live here after all, either failed or opened by another thread since the
      // check above. Its list must learn the name too, or HasValue and OpenValue would deny a
      // value the server holds.
      std::lock_guard<std::mutex> lock(session_->streams_mutex());
      if (std::shared_ptr<RegistryObject> live = session_->LiveObject(object_dn)) {
        live->AddValue(name);
      }
      return ORVDIR_OK;
    }
    if (code != LDAP_NO_SUCH_OBJECT) return LdapSession::CodeFor(code);
    // The object's first value makes its commit entry.
    code = session_->Apply(Write{Write::kAdd,
                                 commit_dn,
                                 {{LDAP_MOD_ADD, "objectClass", {layout::kCommitClass}},
                                  {LDAP_MOD_ADD, "cn", {"commit"}},
                                  {LDAP_MOD_ADD, layout::kGeneration, {"0"}},
                                  {LDAP_MOD_ADD, layout::kValues, {name}}},
                                 ""});
    if (code == LDAP_SUCCESS) return ORVDIR_OK;
    // For an add, this code means that the parent is missing, and the parent of the commit entry
    // is the object itself.
    if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
    if (code != LDAP_ALREADY_EXISTS) return LdapSession::CodeFor(code);
  }
  // Reached only if the entry was missing for the modify yet present for the add in both rounds,
  // that is, if it keeps being made and removed by others.
  return ORVDIR_ERR_IO;
}

// Uses the RegistryObject already live in the session, or loads one from the commit entry, and
// puts a new stream on it. Streams of one object opened while it is live thus share a single
// state.
int32_t LdapStore::OpenValue(const std::string &object, const std::string &attribute,
                             bool writable, std::unique_ptr<Stream> *stream) {
  const std::string object_dn = ObjectDn(object);
  const std::string name = NameCodec::Encode(attribute);
  // Held to the end, so that two threads opening the same object cannot both find none live and
  // load it twice. cache_mutex_ is taken inside it here; code that took the two in the opposite
  // order could deadlock with this.
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  std::shared_ptr<RegistryObject> registry = session_->LiveObject(object_dn);
  if (registry == nullptr) {
    Entry entry;
    bool have = false;
    {
      std::lock_guard<std::mutex> cache(cache_mutex_);
      auto recent = recent_commits_.find(object_dn);
      if (recent != recent_commits_.end()) {
        if (std::chrono::steady_clock::now() - recent->second.at < LdapSession::kFreshFor &&
            !recent->second.entry.dn.empty()) {
          // A remembered entry serves one open only: it is moved out here and erased below, as is
          // one that is stale or records an absence. A later load reads the server again.
          entry = std::move(recent->second.entry);
          have = true;
        }
        recent_commits_.erase(recent);
      }
    }
    if (!have) {
      const int32_t read = session_->ReadCommitEntry(object_dn, &entry);
      if (read != ORVDIR_OK) return read;
    }
    ObjectState object_state;
    const int32_t read = ReadObject(object, &object_state);
    if (read != ORVDIR_OK) return read;
    std::string problem;
    const int32_t loaded = session_->Object(object_dn, entry, &registry, &problem);
    if (loaded != ORVDIR_OK) return loaded;
    // The limit is handed over when the object is loaded. An open that finds the object already
    // live takes it as it is, without reading the object entry.
    registry->set_size_limit(object_state.size_limit);
  }
  // Checked for a live and a freshly loaded object alike, so no stream is made for a name missing
  // from the value list.
  if (!registry->HasValue(name)) return ORVDIR_ERR_NO_SUCH_VALUE;
  *stream = std::make_unique<LdapStream>(session_, registry, name, writable);
  return ORVDIR_OK;
}

int32_t LdapStore::IsValueLocked(const std::string &object, const std::string &attribute) {
  return session_->IsLocked(ObjectDn(object), NameCodec::Encode(attribute));
}

// CommitAll runs under the streams lock, so no OpenValue or CreateEmptyValue can bring in an
// object or a value while it works.
int32_t LdapStore::CommitStreams() {
  std::lock_guard<std::mutex> lock(session_->streams_mutex());
  return session_->CommitAll();
}

// Compares the commit entry's state, its value list and the chunk entries below it, without
// changing any of them. Findings are appended to problems and the result is still ORVDIR_OK; an
// error code means that the check itself could not be carried out.
int32_t LdapStore::CheckObject(const std::string &object, std::vector<std::string> *problems) {
  const std::string object_dn = ObjectDn(object);
  Entry entry;
  const int32_t read = session_->ReadCommitEntry(object_dn, &entry);
  // An object without a commit entry has no values yet and nothing to check; the read only makes
  // sure that the object exists.
  if (read == ORVDIR_ERR_NO_SUCH_VALUE) {
    return ReadEntry(object_dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  }
  if (read != ORVDIR_OK) return read;
  const std::string commit_dn = layout::CommitDn(object_dn);
  RegistryState state;
  std::string problem;
  // The check ends here on a damaged state, because the map of chunks comes from it and without
  // one every chunk would look like a leftover.
  if (!RegistryState::Decode(entry.First(layout::kState), &state, &problem)) {
    problems->push_back("the commit entry's state is damaged: " + problem +
                        "; the streams cannot be read, and nothing was deleted");
    return ORVDIR_OK;
  }
  const std::string &generation = entry.First(layout::kGeneration);
  // Only a non-empty run of digits passes: the "0" CreateEmptyValue writes does, "-1" does not. A
  // bad generation is noted and the check goes on, since nothing below depends on it.
  if (generation.empty() || generation.find_first_not_of("0123456789") != std::string::npos) {
    problems->push_back("the commit entry's generation \"" + generation + "\" is not a number");
  }
  auto values = entry.values.find(layout::kValues);
  // Only this direction is a problem. A value with no stream in the state is normal, as
  // CreateEmptyValue adds a name to the list without touching the state.
  for (const StreamState &stream : state.streams) {
    if (values == entry.values.end() ||
        std::find(values->second.begin(), values->second.end(), stream.name) ==
            values->second.end()) {
      problems->push_back("the state holds stream " + Decoded(stream.name) +
                          ", which the object has no value of");
    }
  }
  // Where the state uses a chunk: the stream, the segment's index within it, and how many bytes
  // the segment's map entry gives it.
  struct Named {
    std::string stream;
    uint64_t segment;
    uint32_t length;
  };
  std::map<uint64_t, Named> named;
  for (const StreamState &stream : state.streams) {
    for (uint64_t k = 0; k < stream.segments.size(); ++k) {
      // A segment with id 0 names no chunk entry, so there is nothing to look for.
      if (stream.segments[k].id != 0) {
        named[stream.segments[k].id] = Named{Decoded(stream.name), k, stream.segments[k].length};
      }
    }
  }
  // Gives the place as byte offsets in the stream, the end not included. Segment 2 with a length
  // of 100 gives 2 * kSegmentBytes to 2 * kSegmentBytes + 100.
  auto where = [](const Named &chunk) {
    const uint64_t first = chunk.segment * RegistryState::kSegmentBytes;
    return "(stream " + chunk.stream + ", bytes " + std::to_string(first) + " to " +
           std::to_string(first + chunk.length) + ")";
  };
  std::vector<Entry> below;
  const int code = session_->connection().Search(commit_dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                                 {layout::kChunk, layout::kChunkData}, &below);
  // An incomplete result, such as one cut by a size limit, ends the check with an error; going on
  // would report chunks as missing that were merely not returned.
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  std::map<uint64_t, int> seen;
  const std::string under = "," + commit_dn;
  for (const Entry &child : below) {
    if (strcasecmp(child.dn.c_str(), commit_dn.c_str()) == 0) continue;
    const size_t comma = child.dn.find(',');
    // An entry is a direct child if all that follows its first RDN is the commit entry's DN.
    // "X,COMMIT" passes; in "Y,X,COMMIT" the text from the first comma is ",X,COMMIT", which
    // differs.
    const bool direct = comma != std::string::npos &&
                        strcasecmp(child.dn.c_str() + comma, under.c_str()) == 0;
    if (!direct) {
      problems->push_back("an entry nested below a chunk entry: " + child.dn);
      continue;
    }
    uint64_t id = 0;
    if (!layout::ParseDecimal(child.First(layout::kChunk), &id)) {
      problems->push_back("an entry below the commit entry that is no chunk: " + child.dn);
      continue;
    }
    // Testing for exactly 2 reports a doubled chunk once, even if three or more entries carry its
    // number.
    if (++seen[id] == 2) problems->push_back("two entries hold chunk " + std::to_string(id));
    auto found = named.find(id);
    if (found == named.end()) continue;  // a leftover the next holder deletes
    const size_t held = child.First(layout::kChunkData).size();
    // A chunk may hold more than the map names, up to a full segment, without being reported. If
    // the map names 100 bytes, a chunk of 80 is a problem, as the last 20 are not there.
    if (held < found->second.length) {
      problems->push_back("chunk " + std::to_string(id) + " " + where(found->second) + " holds " +
                          std::to_string(held) + " bytes where the map names " +
                          std::to_string(found->second.length) + ": those bytes cannot be read");
    } else if (held > RegistryState::kSegmentBytes) {
      problems->push_back("chunk " + std::to_string(id) + " " + where(found->second) + " holds " +
                          std::to_string(held) + " bytes, more than a segment: read cut to " +
                          std::to_string(found->second.length));
    }
  }
  for (const auto &[id, chunk] : named) {
    // The loop above enters in seen each chunk number it met, used or not, so a number absent
    // there has no entry below the commit entry.
    if (seen.count(id) == 0) {
      problems->push_back("chunk " + std::to_string(id) + " " + where(chunk) +
                          " named by the commit is missing: those bytes cannot be read");
    }
  }
  return ORVDIR_OK;
}

// Checks the name and composes the DN without asking the server, so success does not mean that
// such a machine exists. Callers that need it to exist read the entry afterwards.
int32_t LdapStore::MachineDn(const std::string &name, std::string *bind_dn) {
  if (name.empty() || !HoldsName(name)) return ORVDIR_ERR_BAD_NAME;
  *bind_dn = layout::KeyDn(NameCodec::Encode(name), std::string(layout::kMachinesRdn) + "," + base_);
  return ORVDIR_OK;
}

// Makes the container for machines if need be, then the identity, then its password. If the
// password cannot be set, the identity is deleted again, so a retry under the same name does not
// meet its own leftover.
int32_t LdapStore::CreateMachine(const std::string &name, const std::string &password) {
  std::string dn;
  int32_t result = MachineDn(name, &dn);
  if (result != ORVDIR_OK) return result;
  // Turned down before the first write, so nothing has to be undone.
  if (password.empty()) return ORVDIR_ERR_BAD_ARGUMENT;
  LdapConnection &connection = session_->connection();
  int code = connection.Apply(Write{Write::kAdd, std::string(layout::kMachinesRdn) + "," + base_,
                                    {{LDAP_MOD_ADD, "objectClass", {layout::kContainerClass}},
                                     {LDAP_MOD_ADD, "cn", {"machines"}}},
                                    ""});
  // The container already exists from the second machine on, so that answer is expected here.
  if (code != LDAP_SUCCESS && code != LDAP_ALREADY_EXISTS) return LdapSession::CodeFor(code);
  code = connection.Apply(Write{Write::kAdd, dn,
                                {{LDAP_MOD_ADD, "objectClass", {layout::kMachineClass}},
                                 {LDAP_MOD_ADD, layout::kKey, {NameCodec::Encode(name)}}},
                                ""});
  if (code != LDAP_SUCCESS) return RefusedAdd(code, dn);
  // The server hashes the password (Password Modify): it is never stored
  // as sent. An identity without one cannot bind, and is taken away again.
  code = connection.SetPassword(dn, password);
  if (code != LDAP_SUCCESS) {
    (void)connection.Apply(Write{Write::kDelete, dn, {}, ""});
    // The result is the password's failure, whatever became of the delete.
    return LdapSession::CodeFor(code);
  }
  return ORVDIR_OK;
}

// Records the machine's DN as a grantee on the object entry. The machine is read first, because
// the grantee is only a value and the grant should not name an identity that was never created.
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
    if (code != LDAP_SUCCESS && code != LDAP_TYPE_OR_VALUE_EXISTS) {
      return RefusedChange(code, ObjectDn(object), ORVDIR_ERR_NO_SUCH_OBJECT);
    }
  }
  return ORVDIR_OK;
}

int32_t LdapStore::WatchObject(const std::string &object, std::unique_ptr<ObjectWatch> *watch) {
  return LdapWatch::Open(session_->connection().tree(), ObjectDn(object), watch);
}

// ---- The administrator's calls: identities, grants and locks left behind.

std::string LdapStore::MachineNameOf(const std::string &grantee) const {
  // "orvKey=ENC,cn=machines,BASE", as MachineDn writes it; the server gives
  // back a DN value as it was stored.
  const std::string suffix = "," + std::string(layout::kMachinesRdn) + "," + base_;
  const std::string key = std::string(layout::kKey) + "=";
  // "<=" asks for at least one character between key and suffix. It also has to come first: with a
  // shorter text the subtraction for the suffix would wrap around and point outside the string.
  if (grantee.size() <= key.size() + suffix.size() ||
      strncasecmp(grantee.c_str(), key.c_str(), key.size()) != 0 ||
      strcasecmp(grantee.c_str() + grantee.size() - suffix.size(), suffix.c_str()) != 0) {
    return "";
  }
  // For "orvKey=ENC,cn=machines,BASE" the key has 7 characters and the suffix 17, so of 27
  // characters the 3 from position 7 remain: "ENC".
  const std::string encoded =
      grantee.substr(key.size(), grantee.size() - suffix.size() - key.size());
  // Unlike Decoded, this gives an empty name if the text does not decode. ListGrantees then still
  // shows the grantee by its DN.
  return NameCodec::Decode(encoded).value_or("");
}

int32_t LdapStore::ListMachines(std::vector<MachineEntry> *machines) {
  const int32_t admin = LockAdmin(*session_, base_).CheckAdministrator();
  if (admin != ORVDIR_OK) return admin;
  std::vector<Entry> entries;
  const int code = session_->connection().Search(
      std::string(layout::kMachinesRdn) + "," + base_, LDAP_SCOPE_ONELEVEL,
      "(objectClass=" + std::string(layout::kMachineClass) + ")", {layout::kKey}, &entries);
  // Cleared before the codes are looked at, so a tree without a container for machines yields an
  // empty list and ORVDIR_OK.
  machines->clear();
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_OK;  // made with the first machine
  if (code != LDAP_SUCCESS) return LdapSession::CodeFor(code);
  for (const Entry &entry : entries) {
    machines->push_back({Decoded(entry.First(layout::kKey)), entry.dn});
  }
  std::sort(machines->begin(), machines->end(),
            [](const MachineEntry &a, const MachineEntry &b) { return a.name < b.name; });
  return ORVDIR_OK;
}

// Finds the objects that have both the granted class and this machine as grantee. The DN goes
// through EqualityFilter instead of being pasted in, since characters such as "*" and "(" have a
// meaning of their own in a filter.
int32_t LdapStore::GrantedObjects(const std::string &machine_dn, std::vector<Entry> *objects) {
  const int code = session_->connection().Search(
      std::string(layout::kObjectsRdn) + "," + base_, LDAP_SCOPE_ONELEVEL,
      "(&(objectClass=" + std::string(layout::kGrantedClass) + ")" +
          EqualityFilter(layout::kGrantee, machine_dn) + ")",
      {layout::kKey, layout::kClassName}, objects);
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

// The order sets which error wins: a caller who is no administrator learns nothing about the name,
// and a bad name is refused before the server is asked for it. *dn is set once the name is
// accepted, even if the entry then proves missing.
int32_t LdapStore::AdministeredMachine(const std::string &machine, std::string *dn) {
  const int32_t admin = LockAdmin(*session_, base_).CheckAdministrator();
  if (admin != ORVDIR_OK) return admin;
  const int32_t named = MachineDn(machine, dn);
  if (named != ORVDIR_OK) return named;
  Entry entry;
  return ReadEntry(*dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
}

int32_t LdapStore::ListGrants(const std::string &machine, std::vector<ObjectEntry> *objects) {
  std::string dn;
  int32_t result = AdministeredMachine(machine, &dn);
  if (result != ORVDIR_OK) return result;
  std::vector<Entry> found;
  result = GrantedObjects(dn, &found);
  if (result != ORVDIR_OK) return result;
  objects->clear();
  for (const Entry &object : found) {
    objects->push_back(
        {Decoded(object.First(layout::kKey)), Decoded(object.First(layout::kClassName))});
  }
  std::sort(objects->begin(), objects->end(),
            [](const ObjectEntry &a, const ObjectEntry &b) { return a.name < b.name; });
  return ORVDIR_OK;
}

int32_t LdapStore::ListGrantees(const std::string &object, std::vector<MachineEntry> *machines) {
  int32_t result = LockAdmin(*session_, base_).CheckAdministrator();
  if (result != ORVDIR_OK) return result;
  Entry entry;
  result = ReadEntry(ObjectDn(object), {layout::kGrantee}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  if (result != ORVDIR_OK) return result;
  machines->clear();
  auto grantees = entry.values.find(layout::kGrantee);
  // An object without grantees is not an error; the list is simply empty.
  if (grantees == entry.values.end()) return ORVDIR_OK;
  for (const std::string &dn : grantees->second) machines->push_back({MachineNameOf(dn), dn});
  // Several grantees can share the empty name MachineNameOf gives to DNs it does not recognise, so
  // the DN breaks the tie and keeps the order stable from call to call.
  std::sort(machines->begin(), machines->end(), [](const MachineEntry &a, const MachineEntry &b) {
    return a.name != b.name ? a.name < b.name : a.bind_dn < b.bind_dn;
  });
  return ORVDIR_OK;
}

// Removes the one grantee value and leaves the granted class on the object. That is enough for
// GrantedObjects, which asks for the class and the grantee together.
int32_t LdapStore::RevokeObject(const std::string &machine, const std::string &object) {
  int32_t result = LockAdmin(*session_, base_).CheckAdministrator();
  if (result != ORVDIR_OK) return result;
  std::string dn;
  result = MachineDn(machine, &dn);
  if (result != ORVDIR_OK) return result;
  // The grant goes whether or not the identity is still there: a grantee
  // left behind would reach the object again under a new identity.
  const int code = session_->Apply(Write{
      Write::kModify, ObjectDn(object), {{LDAP_MOD_DELETE, layout::kGrantee, {dn}}}, ""});
  if (code == LDAP_SUCCESS) return ORVDIR_OK;
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
  if (code != LDAP_NO_SUCH_ATTRIBUTE) return LdapSession::CodeFor(code);
  // The object has no such grantee. Reading the identity tells an unknown machine,
  // ORVDIR_ERR_NO_SUCH_OBJECT, from one that exists but has no grant, ORVDIR_ERR_NO_SUCH_VALUE.
  Entry entry;
  result = ReadEntry(dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  return result == ORVDIR_OK ? ORVDIR_ERR_NO_SUCH_VALUE : result;
}

int32_t LdapStore::RemoveMachine(const std::string &machine) {
  std::string dn;
  int32_t result = AdministeredMachine(machine, &dn);
  if (result != ORVDIR_OK) return result;
  // The grants first: should a step fail, the identity stays, and removing
  // it again finishes the work; never a grantee without its identity.
  std::vector<Entry> granted;
  result = GrantedObjects(dn, &granted);
  if (result != ORVDIR_OK) return result;
  for (const Entry &object : granted) {
    const int code = session_->Apply(
        Write{Write::kModify, object.dn, {{LDAP_MOD_DELETE, layout::kGrantee, {dn}}}, ""});
    // A grant or an object that vanished after the search is already in the wanted state, so the
    // loop goes on; any other failure stops before the identity is deleted.
    if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_ATTRIBUTE && code != LDAP_NO_SUCH_OBJECT) {
      return LdapSession::CodeFor(code);
    }
  }
  const int code = session_->Apply(Write{Write::kDelete, dn, {}, ""});
  if (code == LDAP_NO_SUCH_OBJECT) return ORVDIR_ERR_NO_SUCH_OBJECT;
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::SetMachinePassword(const std::string &machine, const std::string &password) {
  int32_t result = LockAdmin(*session_, base_).CheckAdministrator();
  if (result != ORVDIR_OK) return result;
  std::string dn;
  result = MachineDn(machine, &dn);
  if (result != ORVDIR_OK) return result;
  if (password.empty()) return ORVDIR_ERR_BAD_ARGUMENT;
  Entry entry;
  // Read first so that an unknown machine gives ORVDIR_ERR_NO_SUCH_OBJECT, rather than whatever
  // code the server has for setting the password of a missing entry.
  result = ReadEntry(dn, {"1.1"}, ORVDIR_ERR_NO_SUCH_OBJECT, &entry);
  if (result != ORVDIR_OK) return result;
  const int code = session_->connection().SetPassword(dn, password);
  return code == LDAP_SUCCESS ? ORVDIR_OK : LdapSession::CodeFor(code);
}

int32_t LdapStore::ListLocks(const std::string &object, std::vector<LockEntry> *locks) {
  return LockAdmin(*session_, base_).List(ObjectDn(object), locks);
}

int32_t LdapStore::BreakDeadLock(const std::string &object, const std::string &attribute,
                                 bool *removed) {
  LockAdmin admin(*session_, base_);
  const int32_t result = admin.CheckAdministrator();
  if (result != ORVDIR_OK) return result;
  ForgetObject(object);
  const int32_t broken = admin.BreakDead(ObjectDn(object), NameCodec::Encode(attribute), removed);
  // Dropped a second time because another thread may have cached the object again while the lock
  // was being broken. It happens whether or not that succeeded, which is why the result is kept in
  // broken first.
  ForgetObject(object);
  return broken;
}

}  // namespace orv
