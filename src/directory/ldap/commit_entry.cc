// commit_entry.cc - filters, holder values and change times of a commit entry.
#include "directory/ldap/commit_entry.h"

#include <cstdint>

#include "directory/ldap/ldap_layout.h"

namespace orv::commit_entry {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, without
// the C library's time zone (timegm is not everywhere).
int64_t DaysSinceEpoch(int64_t year, int month, int day) {
  // January and February count as months 10 and 11 of the year before, so a leap day falls at the
  // end of its year and shifts no later month.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 rounds a negative year down: January of year 0 becomes year -1, which is year
  // 399 of era -1.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Days before the month, counted from March: 0, 31, 61 and so on. For 1970-01-01 this gives 306,
  // day_of_era is 135080, and 4 * 146097 + 135080 - 719468 is 0.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::string EscapeFilterValue(const std::string &value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : value) {
    // Where char is signed, a byte past ASCII would be negative, miss the 0x80 test and index kHex
    // out of range.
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

// Without a space, find gives npos and substr returns the whole value.
std::string HolderName(const std::string &holder) { return holder.substr(0, holder.find(' ')); }

std::string HolderProcess(const std::string &holder) {
  const size_t space = holder.find(' ');
  // Only the first space splits, so a claim's ROUND stays in the result.
  return space == std::string::npos ? "" : holder.substr(space + 1);
}

std::string NoHolderFor(const std::string &name) {
  // The star is added after escaping, so it stays a wildcard; the space before it keeps stream
  // "ab" from matching a filter for "a".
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
  // The size test comes first, so the fixed positions below exist. Text after the Z is ignored.
  if (csn.size() < 22 || csn[14] != '.' || csn[21] != 'Z') return false;
  for (int i = 0; i < 21; ++i) {
    // With digits in each place but the dot, the std::stoi calls below cannot throw.
    if (i != 14 && (csn[i] < '0' || csn[i] > '9')) return false;
  }
  // For example, 19700102000001.500000Z is 1 day and 1.5 seconds, so 86401.5.
  const int64_t days = DaysSinceEpoch(std::stoi(csn.substr(0, 4)), std::stoi(csn.substr(4, 2)),
                                      std::stoi(csn.substr(6, 2)));
  const int64_t seconds_of_day = std::stoi(csn.substr(8, 2)) * 3600 +
                                 std::stoi(csn.substr(10, 2)) * 60 + std::stoi(csn.substr(12, 2));
  *seconds = static_cast<double>(days * 86400 + seconds_of_day) + std::stoi(csn.substr(15, 6)) / 1e6;
  return true;
}

}  // namespace orv::commit_entry
