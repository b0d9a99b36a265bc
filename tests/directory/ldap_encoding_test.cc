// The BER the store sends in its controls, and the URL parts of a tree: both
// are written by this project (the Windows client library has no filter
// encoder), so they are checked here against libldap's own encoder and
// against the protocol's bytes.
#include <gtest/gtest.h>
#include <ldap.h>

#include <string>

#include "directory/ldap/commit_entry.h"
#include "directory/ldap/ldap_ber.h"
#include "directory/ldap/ldap_url.h"

namespace orv {
namespace {

// libldap's encoding of a filter as an assertion control's value.
std::string LibldapFilter(const std::string &filter) {
  LDAP *ld = nullptr;
  // This creates a handle without connecting, so no server has to listen at that address.
  EXPECT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
  berval value{0, nullptr};
  const int code =
      ldap_create_assertion_control_value(ld, const_cast<char *>(filter.c_str()), &value);
  std::string bytes;
  // The length is taken from the berval because BER may contain NUL bytes.
  if (code == LDAP_SUCCESS) bytes.assign(value.bv_val, value.bv_len);
  if (value.bv_val != nullptr) ber_memfree(value.bv_val);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  // Checked after both releases, so a failure leaks nothing. ASSERT cannot be used in a function
  // that returns a value; the empty string returned on failure also makes the caller's comparison
  // fail.
  EXPECT_EQ(code, LDAP_SUCCESS) << filter;
  return bytes;
}

std::string Hex(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // As plain char, a byte from 0x80 up could be negative and index outside kHex. The byte 0xa3
  // becomes "a3".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(LdapFilterEncoding, MatchesLibldapOnEveryFormTheStoreSends) {
  const std::string long_value(300, 'v');
  // An escaped star, \2a in the filter itself, is sent as a literal byte, unlike the bare stars
  // that split a substring match into pieces: a*b*c has an initial, a middle and a final one.
  const char *const filters[] = {
      "(orvGeneration=17)",
      "(objectClass=*)",
      "(!(orvHolder=Data *))",
      "(orvHolder=Data pc1 boot 42 9 *)",
      "(cn=a*b*c)",
      "(cn=*middle*)",
      "(cn=*end)",
      "(&(orvGeneration=3)(orvHolder=Data pc1 boot 42 9 abc)(!(orvClaim=*)))",
      "(|(cn=a)(cn=b)(&(sn=c)(!(sn=d))))",
      "(orvGeneration>=5)",
      "(orvGeneration<=5)",
      "(cn~=smith)",
      "(cn=\\2a\\28\\29\\5c\\00)",
      "(cn=Zo\\c3\\ab)",
      "(cn=)",
  };
  for (const char *filter : filters) {
    std::string ours, why;
    ASSERT_TRUE(ldap_ber::EncodeFilter(filter, &ours, &why)) << filter << ": " << why;
    EXPECT_EQ(Hex(ours), Hex(LibldapFilter(filter))) << filter;
  }
  // Long values take the long form of a length, one and two bytes of it.
  for (const std::string &value : {std::string(130, 'x'), long_value}) {
    // Lengths up to 127 fit in one byte. A length of 130 is sent as 81 82, and one of 300 as 82 01
    // 2c.
    const std::string filter = "(cn=" + value + ")";
    std::string ours, why;
    ASSERT_TRUE(ldap_ber::EncodeFilter(filter, &ours, &why)) << why;
    EXPECT_EQ(Hex(ours), Hex(LibldapFilter(filter)));
  }
}

TEST(LdapFilterEncoding, RefusesWhatIsNoFilterAndSaysWhy) {
  // Two of these are legal LDAP that this encoder does not take: (cn:dn:=x), an extensible match,
  // and (&), the empty conjunction. Others break the syntax, such as \4 with a single hex digit.
  const char *const malformed[] = {
      "",             "cn=x",         "(cn=x",       "(cn=x))",     "(&)",
      "(cn:dn:=x)",   "(cn=\\4)",     "(cn=\\zz)",   "(cn=a**b)",   "(cn>=a*)",
      "(=x)",         "(cn>x)",       "((cn=x))",    "(!cn=x)",     "(cn=x)(cn=y)",
  };
  for (const char *filter : malformed) {
    std::string ber, why;
    EXPECT_FALSE(ldap_ber::EncodeFilter(filter, &ber, &why)) << filter;
    EXPECT_NE(why.find("malformed"), std::string::npos) << filter;
  }
  std::string deep;
  // The finished filter is well formed, with 100 negations around a plain match and as many
  // closing parentheses, so depth is the one ground for refusal.
  for (int i = 0; i < 100; ++i) deep += "(!";
  deep += "(cn=x)";
  for (int i = 0; i < 100; ++i) deep += ")";
  std::string ber, why;
  EXPECT_FALSE(ldap_ber::EncodeFilter(deep, &ber, &why));
  EXPECT_NE(why.find("nested too deeply"), std::string::npos);
}

TEST(LdapRequestValues, AreTheProtocolsBytes) {
  // SEQUENCE { mode ENUMERATED refreshAndPersist (3) }
  EXPECT_EQ(Hex(ldap_ber::SyncRequestValue(3)), "30030a0103");
  // SEQUENCE { [0] "cn=m" [2] "pw" }
  EXPECT_EQ(Hex(ldap_ber::PasswordModifyRequest("cn=m", "pw")), "3092f94ebe109ae6ce43475b");
}

TEST(LdapTreeUrls, SplitIntoServerAndBase) {
  struct Case {
    const char *url;
    bool valid;
    const char *server;
    const char *base;
  };
  // The base is percent-decoded, so %2C in it becomes a comma, while %2F in the server part stays
  // as it is. An empty host is accepted for ldapi and refused for ldap.
  const Case cases[] = {
      {"ldap://127.0.0.1:389/dc=orv", true, "ldap://127.0.0.1:389", "dc=orv"},
      {"ldaps://host.example/dc=example,dc=com", true, "ldaps://host.example", "dc=example,dc=com"},
      {"ldap://[::1]:3890/dc=orv", true, "ldap://[::1]:3890", "dc=orv"},
      {"ldapi:///dc=orv", true, "ldapi://", "dc=orv"},
      {"ldapi://%2Ftmp%2Fs/dc=orv", true, "ldapi://%2Ftmp%2Fs", "dc=orv"},
      {"ldap://h/dc=Zo%C3%AB", true, "ldap://h", "dc=Zo\xC3\xAB"},
      {"ldap://h/ou=a%2Cb,dc=orv", true, "ldap://h", "ou=a,b,dc=orv"},
      {"ldap:///dc=orv", false, "", ""},
      {"ldap://h", false, "", ""},
      {"ldap://h/", false, "", ""},
      {"ldap://h/dc=orv?cn", false, "", ""},
      {"ldap://h/dc=%zz", false, "", ""},
      {"ldap://h/dc=%4", false, "", ""},
      {"ldap://h:/dc=orv", false, "", ""},
      {"ldap://h:99999/dc=orv", false, "", ""},
      {"ldap://h:12a/dc=orv", false, "", ""},
      {"ldap://[::1/dc=orv", false, "", ""},
      {"http://h/dc=orv", false, "", ""},
  };
  for (const Case &c : cases) {
    std::string server, base;
    EXPECT_EQ(ldap_url::Split(c.url, &server, &base), c.valid) << c.url;
    if (!c.valid) continue;
    EXPECT_EQ(server, c.server) << c.url;
    EXPECT_EQ(base, c.base) << c.url;
  }
}

TEST(LdapTreeUrls, HostAndPortWithTheSchemesDefaults) {
  struct Case {
    const char *url;
    bool valid;
    const char *host;
    int port;
  };
  // 389 and 636 are the default ports of the two schemes. The brackets of an IPv6 address are
  // dropped from the host, whereas Split keeps them. An ldapi URL names no host and port, so it is
  // refused here although Split takes it.
  const Case cases[] = {
      {"ldap://127.0.0.1", true, "127.0.0.1", 389},
      {"ldaps://h.example", true, "h.example", 636},
      {"ldap://h:3890/dc=orv", true, "h", 3890},
      {"ldaps://[::1]:1636", true, "::1", 1636},
      {"ldap://[::1]", true, "::1", 389},
      {"ldapi:///", false, "", 0},
      {"ldap://:389", false, "", 0},
      {"ldap://h:0", false, "", 0},
      {"ldap://[::1]x", false, "", 0},
  };
  for (const Case &c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(ldap_url::HostAndPort(c.url, &host, &port), c.valid) << c.url;
    if (!c.valid) continue;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

// The server's change times (entryCSN) as seconds since 1970, read without
// the C library's time zone: the takeover rule compares two of them.
TEST(LdapChangeTimes, CsnTimesAreUtcSecondsAcrossLeapDaysAndCenturies) {
  struct Case {
    const char *csn;
    bool valid;
    double seconds;
  };
  // 2000 is a leap year and 2100 is not, so 1 March 2100 directly follows 28 February; counting a
  // 29th would give a result 86,400 seconds too high.
  const Case cases[] = {
      {"19700101000000.000000Z#000000#000#000000", true, 0.0},
      {"20261225114434.250000Z#000000#001#000000", true, 1798199074.25},
      {"20000229235959.000000Z#000000#000#000000", true, 951868799.0},
      {"20240229120000.000001Z#000000#000#000000", true, 1709208000.000001},
      {"21000301000000.000000Z#000000#000#000000", true, 4107542400.0},
      {"20261225114434Z", false, 0.0},
      {"2026122511443x.000000Z#000000#000#000000", false, 0.0},
  };
  for (const Case &c : cases) {
    double seconds = -1;
    EXPECT_EQ(commit_entry::CsnSeconds(c.csn, &seconds), c.valid) << c.csn;
    if (c.valid) {
      // EXPECT_DOUBLE_EQ allows four units in the last place, so a fraction added to whole seconds
      // may round differently from the literal.
      EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.csn;
    }
  }
}

}  // namespace
}  // namespace orv
