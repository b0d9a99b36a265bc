// ldap_ber.h - the BER values of the request controls and extended operations the store sends.
#ifndef ORV_DIRECTORY_LDAP_LDAP_BER_H
#define ORV_DIRECTORY_LDAP_LDAP_BER_H

#include <string>

namespace orv::ldap_ber {

// A filter in its string form (RFC 4515) as the protocol's Filter (RFC 4511
// 4.5.1), which is what the assertion control carries: and, or, not,
// equality, substrings, >=, <=, ~= and presence; values with \XX escapes.
// False, with *why, for a filter that is malformed or uses an extensible
// match, which the store never sends.
bool EncodeFilter(const std::string &filter, std::string *ber, std::string *why);

// The LDAP Sync request control's value (RFC 4533): SEQUENCE { mode
// ENUMERATED } with no cookie.
std::string SyncRequestValue(int mode);

// The Password Modify request (RFC 3062): SEQUENCE { [0] userIdentity,
// [2] newPasswd }, without the old password.
std::string PasswordModifyRequest(const std::string &dn, const std::string &password);

}  // namespace orv::ldap_ber

#endif  // ORV_DIRECTORY_LDAP_LDAP_BER_H
