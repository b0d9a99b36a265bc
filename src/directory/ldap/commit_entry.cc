// commit_entry.cc - filters, holder values and change times of a commit entry.
#include "directory/ldap/commit_entry.h"

#include <ctime>

#include "directory/ldap/ldap_layout.h"

namespace orv::commit_entry {

std::string EscapeFilterValue(const std::string &value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Equals(const char *attribute, const std::string &value) {
  return "(" + std::string(attribute) + "=" + EscapeFilterValue(value) + ")";
}

std::string HolderName(const std::string &holder) { return holder.substr(0, holder.find(' ')); }

std::string HolderProcess(const std::string &holder) {
  const size_t space = holder.find(' ');
  return space == std::string::npos ? "" : holder.substr(space + 1);
}

std::string NoHolderFor(const std::string &name) {
  return "(!(" + std::string(ldap_layout::kHolder) + "=" + EscapeFilterValue(name) + " *))";
}

std::string HolderIn(const LdapConnection::Entry &entry, const std::string &name) {
  auto holders = entry.values.find(ldap_layout::kHolder);
  if (holders == entry.values.end()) return "";
  for (const std::string &holder : holders->second) {
    if (HolderName(holder) == name) return holder;
  }
  return "";
}

bool CsnSeconds(const std::string &csn, double *seconds) {
  if (csn.size() < 22 || csn[14] != '.' || csn[21] != 'Z') return false;
  for (int i = 0; i < 21; ++i) {
    if (i != 14 && (csn[i] < '0' || csn[i] > '9')) return false;
  }
  std::tm time{};
  time.tm_year = std::stoi(csn.substr(0, 4)) - 1900;
  time.tm_mon = std::stoi(csn.substr(4, 2)) - 1;
  time.tm_mday = std::stoi(csn.substr(6, 2));
  time.tm_hour = std::stoi(csn.substr(8, 2));
  time.tm_min = std::stoi(csn.substr(10, 2));
  time.tm_sec = std::stoi(csn.substr(12, 2));
  *seconds = static_cast<double>(::timegm(&time)) + std::stoi(csn.substr(15, 6)) / 1e6;
  return true;
}

}  // namespace orv::commit_entry
