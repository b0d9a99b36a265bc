// commit_entry.h - what the store reads off a registry's commit entry and
// asserts on it: filters for its fences, its holder values, and the time of
// the server's last change of it.
#ifndef ORV_DIRECTORY_LDAP_COMMIT_ENTRY_H
#define ORV_DIRECTORY_LDAP_COMMIT_ENTRY_H

#include <string>

#include "directory/ldap/ldap_connection.h"

namespace orv::commit_entry {

// The value escaped for a search filter (RFC 4515): *, (, ), \, NUL and
// every byte past ASCII as \xx.
std::string EscapeFilterValue(const std::string &value);
// "(attribute=value)", the value escaped.
std::string Equals(const char *attribute, const std::string &value);

// orvHolder values are "NAME PROCESS": the stream's encoded name, then the
// holding process as LockHolder writes it; a claim is "NAME PROCESS ROUND".
std::string HolderName(const std::string &holder);
std::string HolderProcess(const std::string &holder);
// A filter true when no holder of stream `name` is stored.
std::string NoHolderFor(const std::string &name);
// The holder value of stream `name` in a commit entry read from the server;
// "" when it has none.
std::string HolderIn(const LdapConnection::Entry &entry, const std::string &name);

// The server's time of a change: the leading "YYYYmmddHHMMSS.uuuuuuZ" of
// its CSN, in seconds since the epoch. False for anything else.
bool CsnSeconds(const std::string &csn, double *seconds);

}  // namespace orv::commit_entry

#endif  // ORV_DIRECTORY_LDAP_COMMIT_ENTRY_H
