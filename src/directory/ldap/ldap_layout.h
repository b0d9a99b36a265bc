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
//   cn=objects      orvKey=<enc(object)>     orvClassName, orvReadOnly
//     orvKey=<enc(attribute)>                orvStreamSize, orvChunkCount,
//                                            orvLockHolder, orvHeartbeat
//       orvChunk=<n>                         orvChunkData: bytes n*kChunkSize ...
//   cn=trash        objects being removed, renamed here whole and deleted later
//   cn=machines     orvKey=<enc(machine)>    userPassword: identities that bind
//
// An object granted to machines has the class orvGranted and their DNs in
// orvGrantee; the server's access rules (orvdir-access.ldif) let a machine
// bind, and read and write only below the objects that name it.
//
// enc() is NameCodec::Encode, so every RDN value is plain ASCII. A stream of
// size S has the chunks 0 .. orvChunkCount - 1 (absent: 0), at least
// ceil(S / kChunkSize) of them; those below the end hold kChunkSize bytes
// but the last, which holds the rest, and those past the end are left over
// from a cut and read as nothing. They are deleted after the cut has been
// committed, count first: a crash in between leaves entries past the count,
// which the next writable open deletes. (back-mdb refuses a transaction
// that holds a delete together with other writes, so no commit deletes.)
constexpr const char *kAttributesRdn = "cn=attributes";
constexpr const char *kClassesRdn = "cn=classes";
constexpr const char *kObjectsRdn = "cn=objects";
constexpr const char *kTrashRdn = "cn=trash";
constexpr const char *kMachinesRdn = "cn=machines";
constexpr const char *kContainerClass = "orvContainer";

constexpr const char *kKey = "orvKey";
constexpr const char *kFlags = "orvFlags";
constexpr const char *kSyntax = "orvSyntax";
constexpr const char *kClassItems = "orvClassItems";
constexpr const char *kClassName = "orvClassName";
constexpr const char *kReadOnly = "orvReadOnly";
constexpr const char *kStreamSize = "orvStreamSize";
constexpr const char *kChunkCount = "orvChunkCount";
constexpr const char *kLockHolder = "orvLockHolder";
constexpr const char *kHeartbeat = "orvHeartbeat";
constexpr const char *kChunk = "orvChunk";
constexpr const char *kChunkData = "orvChunkData";

constexpr const char *kAttributeClass = "orvAttributeDefinition";
constexpr const char *kClassClass = "orvClassDefinition";
constexpr const char *kObjectClass = "orvObject";
constexpr const char *kStreamClass = "orvStream";
constexpr const char *kChunkClass = "orvStreamChunk";
constexpr const char *kMachineClass = "orvMachine";
constexpr const char *kGrantedClass = "orvGranted";
constexpr const char *kGrantee = "orvGrantee";

// The longest encoded name an RDN holds: back-mdb keeps each RDN twice in
// one LMDB key of at most 511 bytes (a longer one fails with "other").
// Longer names are refused as ones the tree cannot hold.
constexpr size_t kMaxEncodedName = 224;

// 4 KiB: a 712-byte record or an index page touches one or two chunks, and
// back-mdb rewrites one small entry per changed chunk.
constexpr uint64_t kChunkSize = 4096;

inline uint64_t ChunkCount(uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }
// How many bytes chunk `index` of a stream of `size` bytes holds.
inline uint64_t ChunkLength(uint64_t index, uint64_t size) {
  const uint64_t start = index * kChunkSize;
  return size <= start ? 0 : (size - start < kChunkSize ? size - start : kChunkSize);
}

inline std::string KeyDn(const std::string &encoded, const std::string &parent) {
  return std::string(kKey) + "=" + encoded + "," + parent;
}
inline std::string ChunkDn(uint64_t index, const std::string &value_dn) {
  return std::string(kChunk) + "=" + std::to_string(index) + "," + value_dn;
}

}  // namespace orv::ldap_layout

#endif  // ORV_DIRECTORY_LDAP_LDAP_LAYOUT_H
