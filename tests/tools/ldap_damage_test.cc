// Damage to a registry's entries in an LDAP server, one case per row: orvreg
// check names it, a read-only command deletes nothing, and export writes
// every record it can read and names what it could not.
#include <gtest/gtest.h>

#include <ldap.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/registry_state.h"
#include "orvreg_runner.h"
#include "support/ldap_server.h"
#include "tkorv.h"

namespace orvreg_test {
namespace {

using orv::LdapConnection;
using orv::RegistryState;
using orv::test_support::LdapServer;
namespace layout = orv::ldap_layout;

constexpr const char *kDataName = "ORV%3ARegistry%20Data";
// Enough values to push the Data stream past its first segment, which DataChunk depends on. It is
// also the bound that a partial export must stay below.
constexpr int kValues = 160;

// A registry of kValues values whose Data stream lies partly in chunk
// entries, and a connection to change its entries behind the client's back.
class Damaged {
 public:
  // The registry is built through the client's own API, so the entries are well formed until a
  // test damages them. The checks are EXPECT because GoogleTest's fatal assertions cannot be used
  // in a constructor.
  explicit Damaged(const std::string &tree) : tree_(tree) {
    ORVDIR_CONTEXT context = 0;
    EXPECT_EQ(OrvDirCreateContext(tree.c_str(), &context), ORVDIR_OK);
    EXPECT_EQ(OrvDirCreateClass(context, "Reg"), ORVDIR_OK);
    // The class takes on the registry schema before the object of that class is made and opened.
    EXPECT_EQ(TKORVUpdateSchemaClass(context, "Reg"), TKORV_OK);
    EXPECT_EQ(OrvDirCreateObject(context, "PC", "Reg"), ORVDIR_OK);
    TKORV_HANDLE h = nullptr;
    EXPECT_EQ(TKORVOpen(context, "PC", &h, 0), TKORV_OK);
    for (int i = 0; i < kValues; ++i) {
      const std::string data = "value number " + std::to_string(i);
      uint16_t length = static_cast<uint16_t>(data.size());
      EXPECT_EQ(TKORVWriteValue(h, "SOFT", ("V" + std::to_string(i)).c_str(), data.data(), 208,
                                &length),
                TKORV_OK);
    }
    // The client closes the registry before the raw connection is opened, so later changes to the
    // entries do not meet an open handle.
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
    OrvDirFreeContext(context);
    EXPECT_EQ(LdapConnection::Open(tree, &connection_), ORVDIR_OK);
    const std::string base = tree.substr(tree.rfind('/') + 1);
    commit_dn_ = "cn=commit,orvKey=PC,cn=objects," + base;
  }

  const std::string &commit_dn() const { return commit_dn_; }
  LdapConnection &connection() { return *connection_; }

  // Reads and decodes the state afresh at each call, so it reflects earlier damage. If the entry
  // is missing or does not decode, the failure is recorded and the caller still gets a
  // RegistryState back.
  RegistryState State() {
    std::vector<LdapConnection::Entry> entries;
    EXPECT_EQ(connection_->Search(commit_dn_, LDAP_SCOPE_BASE, "(objectClass=*)",
                                  {layout::kState}, &entries),
              0);
    RegistryState state;
    std::string problem;
    EXPECT_FALSE(entries.empty());
    if (!entries.empty()) {
      EXPECT_TRUE(RegistryState::Decode(entries.front().First(layout::kState), &state, &problem))
          << problem;
    }
    return state;
  }
  // Writes the state value as given, encoded field by field but unchecked.
  void SetStateBytes(const std::string &bytes) {
    // A fatal failure here leaves this method only, and the caller carries on. The test wraps the
    // whole damage step to catch it.
    ASSERT_EQ(connection_->Apply({LdapConnection::Write::kModify,
                                  commit_dn_,
                                  {{LDAP_MOD_REPLACE, layout::kState, {bytes}}},
                                  ""}),
              0);
  }
  // A chunk of the Data stream past its first segment, in an entry of its own.
  uint64_t DataChunk() {
    const RegistryState state = State();
    const orv::StreamState *data = state.Find(kDataName);
    EXPECT_NE(data, nullptr);
    // Starts at 1 to pass over the first segment. An id of 0 means that the segment has no entry
    // of its own, so it is skipped as well. The null check ends the loop at once when the state
    // has no Data stream.
    for (size_t k = 1; data != nullptr && k < data->segments.size(); ++k) {
      if (data->segments[k].id != 0) return data->segments[k].id;
    }
    ADD_FAILURE() << "the Data stream has no chunk entry past its first segment";
    return 0;
  }
  std::string ChunkDn(uint64_t id) const { return layout::ChunkDn(id, commit_dn_); }
  // Replaces the bytes but leaves the state as it was, so the two can be made to disagree.
  void SetChunkBytes(uint64_t id, const std::string &bytes) {
    ASSERT_EQ(connection_->Apply({LdapConnection::Write::kModify,
                                  ChunkDn(id),
                                  {{LDAP_MOD_REPLACE, layout::kChunkData, {bytes}}},
                                  ""}),
              0);
  }
  std::string ChunkBytes(uint64_t id) {
    std::vector<LdapConnection::Entry> entries;
    EXPECT_EQ(connection_->Search(ChunkDn(id), LDAP_SCOPE_BASE, "(objectClass=*)",
                                  {layout::kChunkData}, &entries),
              0);
    // A missing entry gives an empty string, with no failure beyond what the search itself
    // reports.
    return entries.empty() ? "" : entries.front().First(layout::kChunkData);
  }
  void Add(const std::string &dn, std::vector<LdapConnection::Change> attributes) {
    ASSERT_EQ(connection_->Apply({LdapConnection::Write::kAdd, dn, std::move(attributes), ""}), 0)
        << dn;
  }
  // Every entry below the commit entry, by DN: what a read must not change.
  std::vector<std::string> Entries() {
    std::vector<LdapConnection::Entry> entries;
    // Asking for "1.1" returns no attributes, just the DNs. The subtree scope takes in the commit
    // entry itself too.
    EXPECT_EQ(connection_->Search(commit_dn_, LDAP_SCOPE_SUBTREE, "(objectClass=*)", {"1.1"},
                                  &entries),
              0);
    std::vector<std::string> dns;
    for (const auto &entry : entries) dns.push_back(entry.dn);
    // A server may return entries in varying order; sorting lets two snapshots be compared
    // directly.
    std::sort(dns.begin(), dns.end());
    return dns;
  }

 private:
  std::string tree_;
  std::unique_ptr<LdapConnection> connection_;
  std::string commit_dn_;
};

// Works on its own copy of the state and changes the size alone, so the segment list no longer
// matches it. The state must contain the Data stream.
std::string WithSize(RegistryState state, uint64_t size) {
  state.Find(kDataName)->size = size;
  return state.Encode();
}

struct DamageCase {
  const char *name;
  std::function<void(Damaged &)> damage;
  const char *check_says;     // a phrase of orvreg check's report
  bool export_partial;        // export writes the readable records and names the rest
};

// GoogleTest finds this by its name and parameter type and prints the row's name instead of the
// raw bytes of the struct.
void PrintTo(const DamageCase &row, std::ostream *out) { *out << row.name; }

// In the first row 1 << 32 is 4294967296, twice the limit of 2147483648 named by the expected
// message. The shift is done in uint64_t because the result does not fit in 32 bits.
const DamageCase kCases[] = {
    {"SizeAbove2To31", [](Damaged &d) { d.SetStateBytes(WithSize(d.State(), uint64_t{1} << 32)); },
     "claims a size above 2^31", false},
    {"CountDisagreesWithSize",
     [](Damaged &d) {
       // The last segment is dropped while the size stays, so the size calls for one segment more
       // than the list has.
       RegistryState state = d.State();
       state.Find(kDataName)->segments.pop_back();
       d.SetStateBytes(state.Encode());
     },
     "segment count that disagrees with its size", false},
    {"SecondEntryWithTheSameChunk",
     [](Damaged &d) {
       // The twin repeats the number and bytes of a real chunk under another DN, so the duplicate
       // number is what is wrong and not the content. The class extensibleObject lets the entry
       // carry the cn attribute.
       const uint64_t id = d.DataChunk();
       d.Add("cn=twin," + d.commit_dn(),
             {{LDAP_MOD_ADD, "objectClass", {layout::kChunkClass, "extensibleObject"}},
              {LDAP_MOD_ADD, "cn", {"twin"}},
              {LDAP_MOD_ADD, layout::kChunk, {std::to_string(id)}},
              {LDAP_MOD_ADD, layout::kChunkData, {d.ChunkBytes(id)}}});
     },
     "two entries hold chunk", true},
    {"ChunkCutShort",
     [](Damaged &d) {
       // The state still names the old length. The cut has an effect because the chunk is longer
       // than 5000 bytes.
       const uint64_t id = d.DataChunk();
       d.SetChunkBytes(id, d.ChunkBytes(id).substr(0, 5000));
     },
     "where the map names", true},
    {"ChunkOfOneByte", [](Damaged &d) { d.SetChunkBytes(d.DataChunk(), "x"); },
     "where the map names", true},
    {"ChunkMissing",
     [](Damaged &d) {
       // The chunk's entry goes, while the state keeps naming its id.
       ASSERT_EQ(d.connection().Apply({LdapConnection::Write::kDelete, d.ChunkDn(d.DataChunk()), {}, ""}),
                 0);
     },
     "is missing", true},
    {"ChunkPaddedTo4MB",
     [](Damaged &d) {
       // 4 << 20 is 4194304 bytes. The original bytes stay in front and zeros follow, so the
       // length is the damage.
       const uint64_t id = d.DataChunk();
       std::string bytes = d.ChunkBytes(id);
       bytes.resize(4 << 20, '\0');
       d.SetChunkBytes(id, bytes);
     },
     "more than a segment", false},
    {"ClaimedSizeOf4GiB",
     [](Damaged &d) { d.SetStateBytes(WithSize(d.State(), uint64_t{4} << 30)); },
     "claims a size above 2^31", false},
    {"EntryNestedBelowAChunk",
     [](Damaged &d) {
       // The new entry sits one level below a chunk, where the state names nothing.
       d.Add("cn=nested," + d.ChunkDn(d.DataChunk()),
             {{LDAP_MOD_ADD, "objectClass", {layout::kContainerClass}},
              {LDAP_MOD_ADD, "cn", {"nested"}}});
     },
     "nested below a chunk entry", false},
};

class LdapDamageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    // A new tree for each row keeps one row's damage out of the next.
    tree_ = LdapServer::Shared().NewTree();
  }
  std::string tree_;
};

// Counts lines, not matches, so a line adds one at most. The exported names run from "V0 to "V159,
// and the quote with a capital V keeps the lines of the key "SOFT" out of the count.
int CountRecords(const std::string &text) {
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"V") != std::string::npos) ++count;
  }
  return count;
}

TEST_P(LdapDamageTest, CheckNamesItReadsDeleteNothingAndExportKeepsWhatItCanRead) {
  const DamageCase &row = GetParam();
  Damaged registry(tree_);
  // The damage helpers use fatal assertions that return just from themselves. This check ends the
  // test if one failed, since the rest would otherwise run on an undamaged registry.
  ASSERT_NO_FATAL_FAILURE(row.damage(registry));
  // Taken after the damage and before the first command, so the comparison below covers check,
  // keys, get and export together.
  const std::vector<std::string> before = registry.Entries();
  OrvregRunner runner(std::string("ldap-damage-") + row.name);

  const RunResult check = runner.RunWithEnvTree(tree_, {"-o", "PC", "check"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  // The phrase may appear on either stream, so both are searched.
  EXPECT_NE((check.out + check.err).find(row.check_says), std::string::npos)
      << check.out << check.err;
  (void)runner.RunWithEnvTree(tree_, {"-o", "PC", "keys"});
  (void)runner.RunWithEnvTree(tree_, {"-o", "PC", "get", "SOFT", "V3"});

  const std::string file = std::string(ORVREG_TEST_TREES) + "/ldap-damage-" + row.name + ".txt";
  const RunResult exported = runner.RunWithEnvTree(tree_, {"-o", "PC", "export", file});
  // The comparison is by DN: it shows entries that were added or removed, not changed contents.
  EXPECT_EQ(registry.Entries(), before) << "a read changed the registry's entries";
  // For the other rows the outcome of the export is left open; they are held to the check report
  // and to the unchanged entries.
  if (row.export_partial) {
    // A partial export writes its file and still returns 1, so a caller cannot take it for a
    // complete one.
    EXPECT_EQ(exported.status, 1) << exported.err;
    EXPECT_NE(exported.err.find("could not be read"), std::string::npos) << exported.err;
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    const int records = CountRecords(text.str());
    // Every record outside the damaged chunk, and none made up from zeros.
    EXPECT_GT(records, 0);
    // Strictly below 160: a full count would mean that the records of the damaged chunk had been
    // written as if nothing were wrong.
    EXPECT_LT(records, kValues);
    EXPECT_EQ(text.str().find("\"\"=0"), std::string::npos) << "a phantom record";
  }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Ldap, LdapDamageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                           return std::string(info.param.name);
                         });

// An entry nested below a chunk stops no removal: the trash is emptied
// from the deepest entries up, and later removals empty it further.
TEST(LdapTrashTest, AnEntryNestedBelowAChunkDoesNotStopTheTrashPurge) {
  // This test has no fixture, so it makes its own check for a server.
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  const std::string tree = LdapServer::Shared().NewTree();
  Damaged registry(tree);
  registry.Add("cn=nested," + registry.ChunkDn(registry.DataChunk()),
               {{LDAP_MOD_ADD, "objectClass", {layout::kContainerClass}},
                {LDAP_MOD_ADD, "cn", {"nested"}}});
  OrvregRunner runner("ldap-trash");
  // The removal reports success even though a nested entry lies below one of the chunks it moves
  // out of the way.
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"object", "remove", "PC"}).status, 0);
  // Q is made just to be removed: its removal gives the trash another chance to be emptied.
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"object", "create", "Q", "--class", "Reg"}).status, 0);
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"object", "remove", "Q"}).status, 0);
  const std::string trash = "cn=trash," + tree.substr(tree.rfind('/') + 1);
  std::vector<LdapConnection::Entry> left;
  // One level below the trash leaves out the trash entry itself, so an empty result means an empty
  // trash.
  ASSERT_EQ(registry.connection().Search(trash, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", {"1.1"},
                                         &left),
            0);
  // The message is evaluated when the check fails, and then there is a first entry to name.
  EXPECT_TRUE(left.empty()) << left.size() << " entries left in the trash, first " << left.front().dn;
}

}  // namespace
}  // namespace orvreg_test
