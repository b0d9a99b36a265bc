// ldap_url.h - the parts of the LDAP URLs a tree string is made of.
#ifndef ORV_DIRECTORY_LDAP_LDAP_URL_H
#define ORV_DIRECTORY_LDAP_LDAP_URL_H

#include <string>

namespace orv::ldap_url {

// ldap://, ldaps:// and ldapi:// URLs (RFC 4516) as a tree names a server:
// "scheme://hostport/base-dn" with a base DN (percent-decoded) and no search
// parts. *server is "scheme://hostport"; ldapi:///BASE (the server's default
// socket) is the one form without a host. False for anything else.
bool Split(const std::string &url, std::string *server, std::string *base);

// The host (without an IPv6 address's brackets) and port of an ldap:// or
// ldaps:// URL or server, the port 389 or 636 when none is written; false
// for ldapi:// and for a malformed host or port.
bool HostAndPort(const std::string &url, std::string *host, int *port);

}  // namespace orv::ldap_url

#endif  // ORV_DIRECTORY_LDAP_LDAP_URL_H
