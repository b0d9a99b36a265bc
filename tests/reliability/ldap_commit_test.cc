// Commits of an LDAP registry: writers that meet at one generation (the
// chunk entries a commit adds before it takes are its own, and one whose
// commit is refused deletes only those, never an entry the stored state
// names; each case reads the stream back through a session of its own),
// and the administrator's size limit, which a commit keeps to.
#include <gtest/gtest.h>

#include <ldap.h>

#include <memory>
#include <mutex>
#include <string>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/ldap_session.h"
#include "reliability/reliability_fixture.h"

namespace orv::reliability_test {
namespace {

using test_support::LdapServer;

constexpr const char *kObject = "reg";
constexpr const char *kStream = "test%20stream";
// More pages than a commit entry carries: the commit folds them into a
// chunk entry first.
constexpr size_t kFoldingBytes = 40 * 1024;

class LdapCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDirectory::Available(TestDirectory::Backend::kLdap)) {
      GTEST_SKIP() << LdapServer::kSkipMessage;
    }
    dir_ = std::make_unique<TestDirectory>(TestDirectory::Backend::kLdap);
    ASSERT_EQ(dir_->AddObject(kObject), ORVDIR_OK);
    // The registry's first open and close give the object its commit entry.
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(dir_->context(), kObject, &h, 0), TKORV_OK);
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    const std::string &tree = dir_->tree();
    object_dn_ = "orvKey=reg,cn=objects," + tree.substr(tree.rfind('/') + 1);
  }

  std::unique_ptr<LdapSession> NewSession() const {
    std::unique_ptr<LdapConnection> connection;
    EXPECT_EQ(LdapConnection::Open(dir_->tree(), &connection), ORVDIR_OK);
    return std::make_unique<LdapSession>(std::move(connection));
  }

  // The registry as `session` reads it now.
  std::shared_ptr<RegistryObject> Load(LdapSession &session) const {
    LdapConnection::Entry entry;
    EXPECT_EQ(session.ReadCommitEntry(object_dn_, &entry), ORVDIR_OK);
    std::shared_ptr<RegistryObject> object;
    std::string problem;
    EXPECT_EQ(session.Object(object_dn_, entry, &object, &problem), ORVDIR_OK) << problem;
    return object;
  }

  // The test stream as a session of its own reads it: "" when it cannot.
  std::string ReadBack() const {
    std::unique_ptr<LdapSession> reader = NewSession();
    std::lock_guard<std::mutex> guard(reader->streams_mutex());
    std::shared_ptr<RegistryObject> object = Load(*reader);
    if (object == nullptr) return "";
    const int64_t size = object->Size(kStream);
    if (size <= 0) return "";
    std::string bytes(static_cast<size_t>(size), '\0');
    if (object->ReadAt(kStream, 0, bytes.data(), static_cast<uint32_t>(size)) != size) return "";
    return bytes;
  }

  static int32_t WriteAndCommit(LdapSession &session, RegistryObject &object,
                                const std::string &bytes) {
    if (object.WriteAt(kStream, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
        static_cast<int64_t>(bytes.size())) {
      return ORVDIR_ERR_IO;
    }
    return session.Commit(object, "");
  }

  // An entry where the next commit's first chunk would go, as a writer that
  // died between its chunks and its commit leaves one.
  void PlantChunk(uint64_t generation, uint64_t number, const std::string &bytes) const {
    std::unique_ptr<LdapConnection> connection;
    ASSERT_EQ(LdapConnection::Open(dir_->tree(), &connection), ORVDIR_OK);
    const uint64_t id = ldap_layout::ChunkId(generation, number);
    ASSERT_EQ(connection->Apply({LdapConnection::Write::kAdd,
                                 ldap_layout::ChunkDn(id, ldap_layout::CommitDn(object_dn_)),
                                 {{LDAP_MOD_ADD, "objectClass", {ldap_layout::kChunkClass}},
                                  {LDAP_MOD_ADD, ldap_layout::kChunk, {std::to_string(id)}},
                                  {LDAP_MOD_ADD, ldap_layout::kChunkData, {bytes}}},
                                 ""}),
              LDAP_SUCCESS);
  }

  std::unique_ptr<TestDirectory> dir_;
  std::string object_dn_;
};

TEST_F(LdapCommits, AWriterRefusedAtAGenerationLeavesTheChunksOfTheOneThatTookIt) {
  const std::string first(kFoldingBytes, 'x');
  const std::string second(kFoldingBytes, 'y');
  for (bool first_takes : {true, false}) {
    SCOPED_TRACE(first_takes ? "the first writer's commit takes" : "the second's takes");
    std::unique_ptr<LdapSession> a = NewSession();
    std::unique_ptr<LdapSession> b = NewSession();
    std::lock_guard<std::mutex> guard_a(a->streams_mutex());
    std::lock_guard<std::mutex> guard_b(b->streams_mutex());
    // Both read the same generation; both commits fold the same segment.
    std::shared_ptr<RegistryObject> in_a = Load(*a);
    std::shared_ptr<RegistryObject> in_b = Load(*b);
    ASSERT_TRUE(in_a && in_b);
    ASSERT_EQ(in_a->generation(), in_b->generation());

    LdapSession &winner = first_takes ? *a : *b;
    LdapSession &loser = first_takes ? *b : *a;
    RegistryObject &won = first_takes ? *in_a : *in_b;
    RegistryObject &lost = first_takes ? *in_b : *in_a;
    const std::string &kept = first_takes ? first : second;
    ASSERT_EQ(WriteAndCommit(winner, won, kept), ORVDIR_OK);
    EXPECT_EQ(WriteAndCommit(loser, lost, first_takes ? second : first), ORVDIR_ERR_LOCKED)
        << "a commit on a generation that is gone is refused";
    const std::string got = ReadBack();
    EXPECT_TRUE(got == kept) << "what the commit that took named is not all there: read "
                             << got.size() << " bytes back";
  }
}

TEST_F(LdapCommits, AnEntryLeftWhereACommitsChunkWouldGoIsNeitherUsedNorDeleted) {
  std::unique_ptr<LdapSession> session = NewSession();
  std::lock_guard<std::mutex> guard(session->streams_mutex());
  std::shared_ptr<RegistryObject> object = Load(*session);
  ASSERT_NE(object, nullptr);
  const uint64_t next = object->generation() + 1;
  const std::string stale(31 * 1024, 's');
  PlantChunk(next, 1, stale);

  const std::string bytes(kFoldingBytes, 'n');
  ASSERT_EQ(WriteAndCommit(*session, *object, bytes), ORVDIR_OK);
  const std::string got = ReadBack();
  EXPECT_TRUE(got == bytes) << "read " << got.size() << " bytes back";
  // The leftover is still there for the scan that deletes leftovers; it
  // was nobody's state, and this commit named another id.
  std::unique_ptr<LdapConnection> connection;
  ASSERT_EQ(LdapConnection::Open(dir_->tree(), &connection), ORVDIR_OK);
  std::vector<LdapConnection::Entry> entries;
  EXPECT_EQ(connection->Search(
                ldap_layout::ChunkDn(ldap_layout::ChunkId(next, 1), ldap_layout::CommitDn(object_dn_)),
                LDAP_SCOPE_BASE, "(objectClass=*)", {ldap_layout::kChunkData}, &entries),
            LDAP_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.front().First(ldap_layout::kChunkData) == stale)
      << "the leftover was written over";
}

int32_t WriteValue(TKORV_HANDLE h, const std::string &key, const std::string &data) {
  uint16_t length = static_cast<uint16_t>(data.size());
  return TKORVWriteValue(h, key.c_str(), "V", data.data(), 208, &length);
}

int32_t ReadValue(TKORV_HANDLE h, const std::string &key, std::string *data) {
  char buffer[TKORV_MAX_VALUE_LENGTH] = {};
  uint8_t type = 0;
  uint16_t length = sizeof buffer;
  const int32_t result = TKORVGetValue(h, key.c_str(), "V", buffer, &type, &length);
  if (result == TKORV_OK) data->assign(buffer, length);
  return result;
}

TEST_F(LdapCommits, AnExportThatWouldPassTheSizeLimitWritesNothingAndOnesThatDoNotGrowGoOn) {
  ORVDIR_CONTEXT c = dir_->context();
  ASSERT_EQ(OrvDirSetSizeLimit(c, kObject, 48 * 1024), ORVDIR_OK);
  const std::string data(400, 'd');
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(c, kObject, &h, 0), TKORV_OK);
  int stored = 0;
  int32_t refused = TKORV_OK;
  while (stored < 1000 && (refused = WriteValue(h, "K" + std::to_string(stored), data)) == TKORV_OK) {
    ++stored;
  }
  ASSERT_EQ(refused, TKORV_ERR_FAILED) << "no write was refused in " << stored;
  EXPECT_NE(std::string(OrvDirLastErrorText()).find("past the limit of 49152"), std::string::npos)
      << OrvDirLastErrorText();
  ASSERT_GT(stored, 10);
  TKORVClose(h);

  // What was acknowledged is there, the refused write is not.
  ASSERT_EQ(TKORVOpen(c, kObject, &h, 0), TKORV_OK);
  std::string got;
  for (int i = 0; i < stored; ++i) {
    ASSERT_EQ(ReadValue(h, "K" + std::to_string(i), &got), TKORV_OK) << i;
  }
  EXPECT_EQ(ReadValue(h, "K" + std::to_string(stored), &got), TKORV_ERR_KEY_NOT_FOUND);
  // Under the limit: replacing a value in place and deleting go on.
  EXPECT_EQ(WriteValue(h, "K0", std::string(400, 'r')), TKORV_OK);
  EXPECT_EQ(TKORVDeleteKey(h, "K1"), TKORV_OK);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);

  // Lifted, the registry grows again.
  ASSERT_EQ(OrvDirSetSizeLimit(c, kObject, 0), ORVDIR_OK);
  ASSERT_EQ(TKORVOpen(c, kObject, &h, 0), TKORV_OK);
  for (int i = stored; i < stored + 40; ++i) {
    ASSERT_EQ(WriteValue(h, "K" + std::to_string(i), data), TKORV_OK) << i;
  }
  EXPECT_EQ(ReadValue(h, "K0", &got), TKORV_OK);
  EXPECT_EQ(got, std::string(400, 'r'));
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(c, kObject);
}

TEST(SizeLimit, OnlyAnLdapTreeHasOneAndBadArgumentsAreRefused) {
  for (auto backend : {TestDirectory::Backend::kMemory, TestDirectory::Backend::kLocalTree}) {
    TestDirectory dir(backend);
    ASSERT_EQ(dir.AddObject(kObject), ORVDIR_OK);
    EXPECT_EQ(OrvDirSetSizeLimit(dir.context(), kObject, 4096), ORVDIR_ERR_NOT_SUPPORTED);
  }
  if (!TestDirectory::Available(TestDirectory::Backend::kLdap)) return;
  TestDirectory dir(TestDirectory::Backend::kLdap);
  EXPECT_EQ(OrvDirSetSizeLimit(dir.context(), "missing", 4096), ORVDIR_ERR_NO_SUCH_OBJECT);
  EXPECT_EQ(OrvDirSetSizeLimit(dir.context(), nullptr, 4096), ORVDIR_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace orv::reliability_test
