// ldap_api.h - the LDAP names the store uses, from the platform's own client header.
//
// The result codes, scopes and modify operations the protocol defines have
// the same names and values in OpenLDAP's <ldap.h> and in Windows'
// <winldap.h>; the client-side codes (LDAP_SERVER_DOWN, LDAP_TIMEOUT, ...)
// share their names but not their values, so code above the link names them
// and never writes their numbers. What one header lacks is defined here,
// with the protocol's value.
#ifndef ORV_DIRECTORY_LDAP_LDAP_API_H
#define ORV_DIRECTORY_LDAP_LDAP_API_H

#if defined(_WIN32)

#include <windows.h>
#include <winldap.h>

// The protocol's result codes under OpenLDAP's names (RFC 4511, RFC 4528).
#define LDAP_INSUFFICIENT_ACCESS 0x32
#define LDAP_TYPE_OR_VALUE_EXISTS 0x14
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c
#define LDAP_ASSERTION_FAILED 0x7a

#else

#include <ldap.h>

#endif

namespace orv::ldap_api {

// RFC 4528 assertion control, RFC 4533 LDAP Sync request control and the
// mode of it a watch asks for, RFC 3062 password modify.
constexpr const char *kAssertionControl = "1.3.6.1.1.12";
constexpr const char *kSyncRequestControl = "1.3.6.1.4.1.4203.1.9.1.1";
constexpr int kSyncRefreshAndPersist = 3;
constexpr const char *kPasswordModify = "1.3.6.1.4.1.4203.1.11.1";

}  // namespace orv::ldap_api

#endif  // ORV_DIRECTORY_LDAP_LDAP_API_H
