// ldap_url.cc - splitting a tree's LDAP URLs, without a client library.
#include "directory/ldap/ldap_url.h"

namespace orv::ldap_url {

namespace {

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; false for a % without two hex digits.
bool PercentDecoded(const std::string &text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace

bool Split(const std::string &url, std::string *server, std::string *base) {
  const bool ldapi = StartsWith(url, "ldapi://");
  if (!StartsWith(url, "ldap://") && !ldapi && !StartsWith(url, "ldaps://")) return false;
  // Attributes, scope, filter and extensions name a search, not a tree.
  if (url.find('?') != std::string::npos) return false;
  const size_t scheme_end = url.find("://") + 3;
  const size_t slash = url.find('/', scheme_end);
  // No host but on ldapi:/// (the server's default socket).
  if (slash == std::string::npos || (slash == scheme_end && !ldapi)) return false;
  std::string decoded;
  if (!PercentDecoded(url.substr(slash + 1), &decoded) || decoded.empty()) return false;
  if (!ldapi) {
    std::string host;
    int port = 0;
    if (!HostAndPort(url.substr(0, slash), &host, &port)) return false;
  }
  *server = url.substr(0, slash);
  *base = decoded;
  return true;
}

bool HostAndPort(const std::string &url, std::string *host, int *port) {
  int default_port;
  size_t start;
  if (StartsWith(url, "ldap://")) {
    default_port = 389;
    start = 7;
  } else if (StartsWith(url, "ldaps://")) {
    default_port = 636;
    start = 8;
  } else {
    return false;
  }
  const size_t slash = url.find('/', start);
  const std::string hostport = url.substr(start, slash == std::string::npos ? std::string::npos
                                                                             : slash - start);
  std::string port_text;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    *host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return false;
      port_text = hostport.substr(close + 2);
      if (port_text.empty()) return false;
    }
  } else {
    const size_t colon = hostport.find(':');
    *host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = hostport.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  if (host->empty()) return false;
  *port = default_port;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return false;
    int value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
  }
  return true;
}

}  // namespace orv::ldap_url
