// ldap_layout.h - where the directory client keeps a tree in an LDAP server.
#ifndef ORV_DIRECTORY_LDAP_LDAP_LAYOUT_H
#define ORV_DIRECTORY_LDAP_LDAP_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::ldap_layout {

// Below the tree's base DN (orvdir-schema.ldif holds the schema):
//
//   cn=attributes   orvKey=<enc(attribute)>  orvFlags, orvSyntax
//   cn=classes      orvKey=<enc(class)>      orvClassItems "enc(a) enc(b) ..."
//   cn=objects      orvKey=<enc(object)>     orvClassName, orvReadOnly, orvSizeLimit
//                                            (the administrator's)
//     cn=commit                              the registry's commit entry: orvGeneration,
//                                            orvValues, orvHolder, orvClaim, orvState
//       orvChunk=<id>                        orvChunkData: one segment of one stream
//   cn=trash        objects being removed, renamed here whole and deleted later
//   cn=machines     orvKey=<enc(machine)>    userPassword: identities that bind
//
// The commit entry is the registry: orvValues names the stream values the
// object has (enc(attribute) each), orvState (registry_state.h) maps every
// stream onto segment entries and carries the pages written since they were
// made, and orvGeneration counts the commits. Every change of the streams
// is one modify of that entry, asserted on the holder and the generation;
// segment entries are written once under a fresh id and never changed, so
// a reader of one generation's map never meets bytes of another.
//
// An object granted to machines has the class orvGranted and their DNs in
// orvGrantee; the server's access rules (orvdir-access.ldif) let a machine
// bind, and read and write only below the objects that name it.
//
// enc() is NameCodec::Encode, so every RDN value is plain ASCII.
constexpr const char *kAttributesRdn = "cn=attributes";
constexpr const char *kClassesRdn = "cn=classes";
constexpr const char *kObjectsRdn = "cn=objects";
constexpr const char *kTrashRdn = "cn=trash";
constexpr const char *kMachinesRdn = "cn=machines";
constexpr const char *kCommitRdn = "cn=commit";
constexpr const char *kContainerClass = "orvContainer";

constexpr const char *kKey = "orvKey";
constexpr const char *kFlags = "orvFlags";
constexpr const char *kSyntax = "orvSyntax";
constexpr const char *kClassItems = "orvClassItems";
constexpr const char *kClassName = "orvClassName";
constexpr const char *kReadOnly = "orvReadOnly";
constexpr const char *kSizeLimit = "orvSizeLimit";
constexpr const char *kGeneration = "orvGeneration";
constexpr const char *kValues = "orvValues";
constexpr const char *kHolder = "orvHolder";
constexpr const char *kClaim = "orvClaim";
constexpr const char *kState = "orvState";
constexpr const char *kChunk = "orvChunk";
constexpr const char *kChunkData = "orvChunkData";
// Kept by the server on every entry: the change sequence number of its
// last change, whose leading time is the server's clock.
constexpr const char *kEntryCsn = "entryCSN";

constexpr const char *kAttributeClass = "orvAttributeDefinition";
constexpr const char *kClassClass = "orvClassDefinition";
constexpr const char *kObjectClass = "orvObject";
constexpr const char *kCommitClass = "orvCommit";
constexpr const char *kChunkClass = "orvStreamChunk";
constexpr const char *kMachineClass = "orvMachine";
constexpr const char *kGrantedClass = "orvGranted";
constexpr const char *kGrantee = "orvGrantee";

// The longest encoded name an RDN holds: back-mdb keeps each RDN twice in
// one LMDB key of at most 511 bytes (a longer one fails with "other").
// Longer names are refused as ones the tree cannot hold.
constexpr size_t kMaxEncodedName = 224;

// A chunk entry's id: the generation of the commit that added it in the
// high bits, its number within that commit in the low kChunkNumberBits.
constexpr unsigned kChunkNumberBits = 16;
constexpr uint64_t kChunkNumberMask = (uint64_t{1} << kChunkNumberBits) - 1;
inline uint64_t ChunkId(uint64_t generation, uint64_t number) {
  return (generation << kChunkNumberBits) | number;
}
inline uint64_t ChunkGeneration(uint64_t id) { return id >> kChunkNumberBits; }

// orvGeneration, orvChunk and orvSizeLimit hold plain decimal digits: no
// sign, space or other byte, at most what 64 bits hold.
inline bool ParseDecimal(const std::string &text, uint64_t *value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

inline std::string KeyDn(const std::string &encoded, const std::string &parent) {
  return std::string(kKey) + "=" + encoded + "," + parent;
}
inline std::string CommitDn(const std::string &object_dn) {
  return std::string(kCommitRdn) + "," + object_dn;
}
inline std::string ChunkDn(uint64_t id, const std::string &commit_dn) {
  return std::string(kChunk) + "=" + std::to_string(id) + "," + commit_dn;
}

}  // namespace orv::ldap_layout

#endif  // ORV_DIRECTORY_LDAP_LDAP_LAYOUT_H
