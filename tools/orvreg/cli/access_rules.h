// access_rules.h - an OpenLDAP server's access rules for the registry trees
// at one base DN (and one level below it).
//
// slapd takes the first olcAccess rule whose `to` matches the entry and
// attribute at hand, and denies what no rule grants. The rules are added
// in front of the database's own: all but the last two match only inside
// the base, so there they decide; the last two let a machine read nothing
// outside the base and pass everyone else on (break) to the database's own
// rules, which go on deciding as before.
//
// The base ends up inside POSIX regular expressions, matched against DNs as
// slapd normalises them, and inside LDIF: a base whose text either would
// read differently is refused rather than escaped into something that
// matches what the administrator did not mean.
#ifndef ORVREG_CLI_ACCESS_RULES_H
#define ORVREG_CLI_ACCESS_RULES_H

#include <string>

namespace orvreg {

// The database entry the shipped example names, and the default of
// `orvreg ldap-access --database`.
inline constexpr const char *kDefaultAccessDatabase = "olcDatabase={1}mdb,cn=config";

// Why base cannot carry the rules, as a sentence; empty when it can.
std::string AccessBaseProblem(const std::string &base);
// Why database does not name a database's entry in cn=config; empty when it does.
std::string AccessDatabaseProblem(const std::string &database);

// The LDIF that adds the rules for base to database's olcAccess in front of
// its own, after a comment naming the command that prints it and what the
// rules allow. Both names must have passed the checks above.
std::string AccessRulesLdif(const std::string &base, const std::string &database);

}  // namespace orvreg

#endif  // ORVREG_CLI_ACCESS_RULES_H
