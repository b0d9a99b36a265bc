// store_for_tree.cc - picks the store from the form of the tree string.
#include "directory/store_for_tree.h"

#include <string>

#include "directory/last_error.h"
#include "directory/local/local_tree_store.h"
#include "directory/memory/memory_store.h"
#include "orvdir.h"

#if defined(ORV_WITH_LDAP)
#include "directory/ldap/ldap_store.h"
#endif

namespace orv {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme of a URL-like string ("ldap" of "LDAP://..."), lower-cased:
// two or more letters, digits, '+', '-' or '.' before a ':', the first a
// letter. One letter before ':' is a drive ("C:\\tree"), not a scheme.
std::string SchemeOf(const std::string &text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2 || !IsLetter(text[0])) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
    scheme += Lower(c);
  }
  return scheme;
}

bool IsLdapScheme(const std::string &scheme) {
  return scheme == "ldap" || scheme == "ldaps" || scheme == "ldapi";
}

// The tree string of LDAP URLs with each scheme in lower case; "" when a
// part is not an LDAP URL of the form scheme://..., with *why saying so.
std::string NormalizedLdapTree(const std::string &tree, std::string *why) {
  std::string out;
  std::string previous;
  size_t start = 0;
  while (start <= tree.size()) {
    size_t end = tree.find(' ', start);
    if (end == std::string::npos) end = tree.size();
    const std::string part = tree.substr(start, end - start);
    const std::string scheme = SchemeOf(part);
    if (!IsLdapScheme(scheme) || part.compare(scheme.size(), 3, "://") != 0) {
      if (part.empty()) {
        *why = "two spaces in a row: the URLs of a tree are separated by one space";
      } else if (!previous.empty() && previous.back() == ',') {
        // "ldap://host/dc=example, dc=com": the space ends the URL.
        *why = "a space after a comma ends the URL there (the URLs of a tree are separated by "
               "spaces): write the base DN without spaces, as in dc=example,dc=com";
      } else {
        *why = "\"" + part + "\" is not an LDAP URL (ldap://HOST[:PORT]/BASE-DN, ldaps://... "
               "or ldapi://[SOCKET]/BASE-DN)";
      }
      return "";
    }
    previous = part;
    if (!out.empty()) out += ' ';
    out += scheme + part.substr(scheme.size());
    start = end + 1;
  }
  return out;
}

// "ldap", "ldaps" or "ldapi", in any case, and then a character that only
// a mistyped URL puts there ("ldap//host", "ldap;//host", "LDAP\\host").
bool LooksLikeMistypedLdapUrl(const std::string &tree) {
  for (const char *name : {"ldaps", "ldapi", "ldap"}) {
    const size_t length = std::char_traits<char>::length(name);
    if (tree.size() <= length) continue;
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) same = Lower(tree[i]) == name[i];
    const char next = tree[length];
    if (same && (next == ':' || next == '/' || next == '\\' || next == ';' || next == ',')) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t OpenStoreForTree(const std::string &tree, std::unique_ptr<DirectoryStore> *store,
                         bool create) {
  if (tree.empty()) return ORVDIR_ERR_BAD_ARGUMENT;
  // A tree string that begins or ends with a space is a slip of the
  // keyboard far more often than a folder's true name.
  if (IsSpace(tree.front()) || IsSpace(tree.back())) {
    LastError::Set("the tree string begins or ends with a space");
    return ORVDIR_ERR_BAD_TREE;
  }
  if (tree == ORVDIR_MEMORY_TREE) {
    *store = std::make_unique<MemoryStore>();
    return ORVDIR_OK;
  }
  // Whatever looks like a URL is served as one or refused, never taken for
  // a folder of that name.
  const std::string scheme = SchemeOf(tree);
  if (!scheme.empty() && !IsLdapScheme(scheme)) {
    LastError::Set("\"" + scheme + ":\" is no scheme this client serves: a tree is a folder, " +
                   ORVDIR_MEMORY_TREE + ", or ldap://, ldaps:// or ldapi:// URLs");
    return ORVDIR_ERR_BAD_TREE;
  }
  if (scheme.empty() && LooksLikeMistypedLdapUrl(tree)) {
    LastError::Set("this looks like a mistyped LDAP URL: write ldap://HOST[:PORT]/BASE-DN");
    return ORVDIR_ERR_BAD_TREE;
  }
  if (IsLdapScheme(scheme)) {
    std::string why;
    const std::string ldap_tree = NormalizedLdapTree(tree, &why);
    if (ldap_tree.empty()) {
      LastError::Set(why);
      return ORVDIR_ERR_BAD_TREE;
    }
#if defined(ORV_WITH_LDAP)
    std::unique_ptr<LdapStore> ldap;
    const int32_t result = LdapStore::Open(ldap_tree, create, &ldap);
    if (result != ORVDIR_OK) return result;
    *store = std::move(ldap);
    return ORVDIR_OK;
#else
    // Never a folder named "ldap:": this build has no LDAP store.
    LastError::Set("this build of the directory client has no LDAP store");
    return ORVDIR_ERR_BAD_TREE;
#endif
  }
  std::unique_ptr<LocalTreeStore> local;
  const int32_t result = LocalTreeStore::Open(tree, &local, create);
  if (result != ORVDIR_OK) return result;
  *store = std::move(local);
  return ORVDIR_OK;
}

}  // namespace orv
