// access_rules.cc - the olcAccess rules, written from the base DN.
#include "cli/access_rules.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "directory/ldap/ldap_layout.h"

namespace orvreg {
namespace {

namespace layout = orv::ldap_layout;

struct Rdn {
  std::string type;
  std::string value;
};

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// What a value of the base may hold: anything else needs escaping in a DN,
// or is changed by the server's normalisation, or means something in a
// regular expression or in a quoted ACL string.
bool IsValueCharacter(char c) { return IsAlnum(c) || c == ' ' || c == '.' || c == '-' || c == '_'; }

std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// The base without the spaces around its commas, as slapd normalises it.
std::string WithoutSpacesAroundCommas(const std::string &base) {
  std::string out;
  for (const std::string &part : Split(base, ',')) {
    const size_t first = part.find_first_not_of(' ');
    const size_t last = part.find_last_not_of(' ');
    if (!out.empty()) out += ',';
    if (first != std::string::npos) out += part.substr(first, last - first + 1);
  }
  return out;
}

// The RDNs of a base that passed AccessBaseProblem, or the problem.
std::string ParseBase(const std::string &base, std::vector<Rdn> *rdns) {
  if (base.empty()) {
    return "no base DN given: name the entry the registry trees are kept at, such as "
           "ou=registries,dc=example,dc=com";
  }
  for (char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      return "the base DN holds a byte that is no printable ASCII character; the server's "
             "patterns match ASCII only, so the rules would match nothing";
    }
  }
  if (base.find(", ") != std::string::npos || base.find(" ,") != std::string::npos) {
    return "the base DN \"" + base +
           "\" has a space beside a comma: the server matches the rules against DNs as it "
           "normalises them, without such spaces, so these rules would match nothing; write "
           "it as \"" +
           WithoutSpacesAroundCommas(base) + "\"";
  }
  for (char c : base) {
    if (c != ',' && c != '=' && !IsValueCharacter(c)) {
      return std::string("the base DN holds '") + c +
             "': the rules take a base whose names are letters, digits, spaces, '.', '-' and "
             "'_' (no escaped or quoted characters, no '+' joining two values), which the "
             "server keeps as written";
    }
  }
  rdns->clear();
  for (const std::string &part : Split(base, ',')) {
    const size_t equals = part.find('=');
    if (part.empty() || equals == std::string::npos || part.find('=', equals + 1) != std::string::npos) {
      return "\"" + part + "\" in the base DN is no TYPE=VALUE pair (a DN is such pairs "
             "joined by commas, as ou=registries,dc=example,dc=com)";
    }
    Rdn rdn{part.substr(0, equals), part.substr(equals + 1)};
    bool name = !rdn.type.empty() && IsAlpha(rdn.type.front());
    for (char c : rdn.type) name = name && (IsAlnum(c) || c == '-');
    if (!name) {
      return "\"" + rdn.type + "\" in the base DN is no attribute type name: name the type (ou, "
             "dc, cn, ...) with nothing around the '=', as the server writes it";
    }
    if (rdn.value.empty() || rdn.value.front() == ' ' || rdn.value.back() == ' ' ||
        rdn.value.find("  ") != std::string::npos) {
      return "the value \"" + rdn.value + "\" of " + rdn.type +
             " in the base DN is empty, begins or ends with a space or holds two in a row; the "
             "server would keep it otherwise than written and the rules would match nothing";
    }
    rdns->push_back(rdn);
  }
  return "";
}

std::string Join(const std::vector<Rdn> &rdns, size_t from) {
  std::string out;
  for (size_t i = from; i < rdns.size(); ++i) {
    if (i > from) out += ',';
    out += rdns[i].type + "=" + rdns[i].value;
  }
  return out;
}

// A base's text as a regular expression that matches it alone (slapd
// compiles its patterns with REG_ICASE, so the case of letters is free).
std::string Literal(const std::string &dn) {
  std::string out;
  for (char c : dn) {
    if (c == '.') {
      out += "[.]";
    } else {
      out += c;
    }
  }
  return out;
}

struct Rule {
  std::string what;
  std::vector<std::string> who;
};

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<Rule> RulesFor(const std::vector<Rdn> &rdns) {
  const std::string base = Join(rdns, 0);
  const std::string key = Lower(layout::kKey) + "=[^,]+";
  // A tree is kept at the base or at an entry just below it.
  const std::string tree = "([^,]+,)?" + Literal(base);
  const std::string machine_dn = key + "," + layout::kMachinesRdn + "," + tree;
  const std::string object_dn = key + "," + layout::kObjectsRdn + "," + tree;
  // A bound machine: "$$" is the end of the string once slapd has put the
  // `to` clause's submatches in.
  const std::string machines = "dn.regex=\"^" + machine_dn + "$$\"";
  const std::string grantees = std::string("set.expand=\"[$1]/") + layout::kGrantee + " & user\"";
  const std::string trash_or_machines = std::string(layout::kTrashRdn).substr(3) + "|" +
                                        std::string(layout::kMachinesRdn).substr(3);
  const std::string schema = std::string(layout::kAttributesRdn).substr(3) + "|" +
                             std::string(layout::kClassesRdn).substr(3);

  std::vector<Rule> rules = {
      // A machine binds with its password; nobody reads it.
      {"dn.regex=\"^" + machine_dn + "$\" attrs=userPassword", {"anonymous auth", "* none"}},
      // The identities, and removed objects on their way out: nobody's.
      {"dn.regex=\"^(.+,)?cn=(" + trash_or_machines + ")," + tree + "$\"", {"* none"}},
      // Below an object (its commit entry and chunks, and whatever else
      // the store keeps there) its grantees read and write.
      {"dn.regex=\"^.+,(" + object_dn + ")$\"", {grantees + " write", "* none"}},
      // On the object itself they add and delete the entries below it...
      {"dn.regex=\"^(" + object_dn + ")$\" attrs=children", {grantees + " write", "* none"}},
      // ...and read the rest: the read-only mark, the grantees and the
      // class stay the administrator's.
      {"dn.regex=\"^(" + object_dn + ")$\"", {grantees + " read", "* none"}},
      // The trees' bases, containers and schema, for machines to read.
      {"dn.regex=\"^((" + key + ",)?cn=(" + schema + "),|" + layout::kObjectsRdn + ",)?" + tree +
           "$\"",
       {machines + " read", "* none"}},
      // Nothing else inside the base, for anybody.
      {"dn.subtree=\"" + base + "\"", {"* none"}},
  };
  if (rdns.size() > 1) {
    // A replicated pair's client reads the progress of the database's
    // suffix, which may be any of the base's ancestors.
    std::string ancestors;
    for (size_t i = 1; i < rdns.size(); ++i) {
      ancestors += (i > 1 ? "|" : "") + Literal(Join(rdns, i));
    }
    rules.push_back({"dn.regex=\"^(" + ancestors + ")$\" attrs=entry,objectClass,contextCSN",
                     {machines + " read", "* break"}});
  }
  // Outside the base machines get nothing; everyone else goes on to the
  // database's own rules.
  rules.push_back({"*", {machines + " none", "* break"}});
  return rules;
}

}  // namespace

std::string AccessBaseProblem(const std::string &base) {
  std::vector<Rdn> rdns;
  return ParseBase(base, &rdns);
}

std::string AccessDatabaseProblem(const std::string &database) {
  const std::string prefix = "olcdatabase=";
  const std::string suffix = ",cn=config";
  const std::string lower = Lower(database);
  bool named = lower.size() > prefix.size() + suffix.size() && lower.rfind(prefix, 0) == 0 &&
               lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (named) {
    for (size_t i = prefix.size(); i < lower.size() - suffix.size(); ++i) {
      const char c = lower[i];
      named = named && (IsAlnum(c) || c == '{' || c == '}' || c == '-');
    }
  }
  if (named) return "";
  return "\"" + database +
         "\" names no database's entry in cn=config; give it as olcDatabase={1}mdb,cn=config "
         "(ldapsearch -Y EXTERNAL -H ldapi:/// -b cn=config '(olcSuffix=*)' olcSuffix lists "
         "them)";
}

std::string AccessRulesLdif(const std::string &base, const std::string &database) {
  std::vector<Rdn> rdns;
  ParseBase(base, &rdns);
  const std::string written = Join(rdns, 0);
  std::string command = "orvreg ldap-access " + written;
  if (database != kDefaultAccessDatabase) command += " --database " + database;

  std::ostringstream out;
  out << "# " << command << "\n"
      << "#\n"
      << "# Access rules for the registry trees at " << written << " and one level\n"
      << "# below it. Load them as the server's administrator, after the schema:\n"
      << "#   " << command << " | ldapmodify -Y EXTERNAL -H ldapi:///\n"
      << "# They go in front of the database's own rules ({0}, {1}, ...), which move\n"
      << "# down and go on deciding everything outside the base, for everyone but\n"
      << "# machines.\n"
      << "#\n"
      << "# Inside the base anonymous may only bind as a machine (an entry below a\n"
      << "# tree's cn=machines). A machine reads the tree's base, containers and\n"
      << "# schema, and the objects whose orvGrantee names it; it adds and deletes\n"
      << "# the entries below those and writes everything below them, while their\n"
      << "# read-only mark, grantees and class stay the administrator's. The\n"
      << "# machines, the trash and everything else inside the base are nobody's.\n";
  if (rdns.size() > 1) {
    out << "# Outside the base a machine reads nothing but the entry and contextCSN of\n"
        << "# the base's ancestors, where a replicated pair's client reads its progress.\n";
  } else {
    out << "# Outside the base a machine reads nothing.\n";
  }
  out << "# The database's root DN passes every rule.\n"
      << "dn: " << database << "\n"
      << "changetype: modify\n"
      << "add: olcAccess\n";
  const std::vector<Rule> rules = RulesFor(rdns);
  for (size_t i = 0; i < rules.size(); ++i) {
    out << "olcAccess: {" << i << "}to " << rules[i].what << "\n";
    for (const std::string &who : rules[i].who) out << "  by " << who << "\n";
  }
  return out.str();
}

}  // namespace orvreg
