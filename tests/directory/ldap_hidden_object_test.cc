// A machine identity on an LDAP tree learns nothing of the objects and
// machines it may not read: every call answers for a hidden one exactly as
// for one that is not there. The administrator keeps the precise codes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory_test_util.h"
#include "support/scoped_env.h"

namespace {

using namespace orv::directory_test;
using orv::test_support::LdapServer;
using orv::test_support::TemporaryFolder;
using AsIdentity = orv::test_support::LdapIdentity;

// Builds an LDAP tree as administrator, opens a second context on it as the machine PC1, and
// compares the codes the two get. The fixture leaves PC1 with one live granted object beside
// others that are ungranted, removed or never made. A table of calls runs by name against both
// hidden and missing objects with a single expected code per row, so a hidden object that answers
// differently fails. A second table does the same for machine names, and a third holds the codes
// that must stay distinct. SetUp runs before each test, so changes one test makes are not relied
// on by another.
constexpr const char *kData = TestDirectory::kDataAttribute;

// The names a machine may ask about. MINE is granted to it; the others are
// hidden from it or not there at all.
constexpr const char *kMine = "MINE";
// The three differ in state because the administrator gets a different code for each: a write open
// succeeds on FULL and is refused on FROZEN, and a read open of BARE finds no value. PC1 must get
// none of these answers.
const std::vector<std::string> kHidden = {
    "FULL",    // another registry, with both stream values
    "BARE",    // an object without values
    "FROZEN",  // read-only, with values
};
// GONE checks that a grant which outlived its object does not change the answer; NEVER has no
// trace in the tree at all.
const std::vector<std::string> kMissing = {
    "GONE",   // granted to this machine, then removed
    "NEVER",  // never made
};

class LdapHiddenObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    ASSERT_TRUE(LdapServer::Shared().available());
    admin_ = std::make_unique<TestDirectory>(TestDirectory::Backend::kLdap);
    const ORVDIR_CONTEXT admin = admin_->context();
    for (const char *object : {kMine, "FULL", "BARE", "FROZEN", "GONE"}) {
      ASSERT_EQ(admin_->AddObject(object), ORVDIR_OK) << object;
    }
    // BARE is left out so that it stays an object without values.
    for (const char *object : {kMine, "FULL", "FROZEN"}) {
      ASSERT_EQ(AddValues(admin, object, {TestDirectory::kDataAttribute,
                                          TestDirectory::kIndexAttribute}),
                ORVDIR_OK)
          << object;
    }
    ASSERT_EQ(OrvDirSetReadOnly(admin, "FROZEN", 1), ORVDIR_OK);

    const std::string password_file = (folder_.path() / "pc1.password").string();
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the mode is changed and before a context needs it. The text is the password given for
    // PC1 below, plus a newline.
    std::ofstream(password_file) << "secret of PC1\n";
    ASSERT_EQ(::chmod(password_file.c_str(), 0600), 0);
    char bind_dn[256] = {};
    char other_dn[256] = {};
    ASSERT_EQ(OrvDirCreateMachine(admin, "PC1", "secret of PC1", bind_dn, sizeof bind_dn),
              ORVDIR_OK);
    // PC2 is here to be a machine name that is taken; its DN is not used afterwards.
    ASSERT_EQ(OrvDirCreateMachine(admin, "PC2", "secret of PC2", other_dn, sizeof other_dn),
              ORVDIR_OK);
    // The grant has to come before the removal below: granting an object that is already missing
    // gives ORVDIR_ERR_NO_SUCH_OBJECT and would stop the setup.
    for (const char *object : {kMine, "GONE"}) {
      ASSERT_EQ(OrvDirGrantObject(admin, "PC1", object), ORVDIR_OK) << object;
    }
    ASSERT_EQ(OrvDirRemoveObject(admin, "GONE"), ORVDIR_OK);

    // This object lives until SetUp returns, so the machine's context has to be created here,
    // within its scope. The administrator's context was made earlier, without it.
    AsIdentity machine(bind_dn, password_file);
    ASSERT_EQ(OrvDirCreateContext(admin_->tree().c_str(), &machine_), ORVDIR_OK);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when no machine context was
    // made and this is still 0.
    if (machine_ != 0) OrvDirFreeContext(machine_);
  }

  // Holds PC1's password file. As a member it lasts until the fixture is destroyed, after TearDown
  // has freed the machine's context.
  TemporaryFolder folder_;
  std::unique_ptr<TestDirectory> admin_;
  ORVDIR_CONTEXT machine_ = 0;
};

// Has the signature of Call::call, so the table can name it directly. FULL and FROZEN already hold
// this value; an identity that sees such an object gets ORVDIR_ERR_VALUE_EXISTS, which PC1 must
// not get for them.
int32_t AddDataValue(ORVDIR_CONTEXT context, const std::string &object) {
  return AddValues(context, object, {kData});
}

int32_t CheckObject(ORVDIR_CONTEXT context, const std::string &object) {
  // The callback ignores what it is passed and returns 0, so the result compared is that of the
  // check itself.
  return OrvDirCheckObject(
      context, object.c_str(), [](const char *, void *) -> int32_t { return 0; }, nullptr);
}

struct Call {
  const char *what;
  std::function<int32_t(ORVDIR_CONTEXT, const std::string &)> call;
  int32_t code;  // the answer for an object that is not there
};

const Call kObjectCalls[] = {
    {"open for reading",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       return TryOpen(c, o, kData, ORVDIR_ACCESS_READ);
     },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"open for writing",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       return TryOpen(c, o, kData, ORVDIR_ACCESS_READ_WRITE);
     },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"open an attribute the class does not list",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       // The missing object has to win over the unlisted attribute. If the attribute were reported
       // for a hidden object, its code would give away that the object exists.
       return TryOpen(c, o, "Not Listed", ORVDIR_ACCESS_READ);
     },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"ask for the lock",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       return OrvDirIsStreamLocked(c, o.c_str(), kData);
     },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"give a value", AddDataValue, ORVDIR_ERR_NO_SUCH_OBJECT},
    {"check", CheckObject, ORVDIR_ERR_NO_SUCH_OBJECT},
    {"set read-only",
     [](ORVDIR_CONTEXT c, const std::string &o) { return OrvDirSetReadOnly(c, o.c_str(), 1); },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"set writable",
     [](ORVDIR_CONTEXT c, const std::string &o) { return OrvDirSetReadOnly(c, o.c_str(), 0); },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"remove",
     [](ORVDIR_CONTEXT c, const std::string &o) { return OrvDirRemoveObject(c, o.c_str()); },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"limit its size",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       return OrvDirSetSizeLimit(c, o.c_str(), 1 << 20);
     },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    {"grant to itself",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       // PC1 names itself, a machine that exists, so the object is the only unknown in this call.
       return OrvDirGrantObject(c, "PC1", o.c_str());
     },
     ORVDIR_ERR_NO_SUCH_OBJECT},
    // A machine may not make objects: a name that is taken says no more.
    {"create",
     [](ORVDIR_CONTEXT c, const std::string &o) {
       // For MINE, which PC1 can see, the same call gives ORVDIR_ERR_ALREADY_EXISTS, as the last
       // test here expects.
       return OrvDirCreateObject(c, o.c_str(), TestDirectory::kClassName);
     },
     ORVDIR_ERR_ACCESS_DENIED},
};

TEST_F(LdapHiddenObjects, EveryCallAnswersForAHiddenObjectAsForAMissingOne) {
  // Twelve rows over two missing and three hidden names make 60 calls. The missing names go first
  // in each row: a failure there means the row's code is wrong, while a failure on hidden names
  // alone means the answers differ.
  for (const Call &row : kObjectCalls) {
    for (const std::vector<std::string> *names : {&kMissing, &kHidden}) {
      for (const std::string &object : *names) {
        EXPECT_EQ(row.call(machine_, object), row.code) << row.what << " " << object;
      }
    }
  }
  // What the machine sees of the tree is its own object alone.
  std::vector<std::string> listed;
  ASSERT_EQ(OrvDirListObjects(
                machine_,
                [](const char *name, const char *, void *user) -> int32_t {
                  // The lambda captures nothing, since it is passed as a plain callback; the
                  // vector reaches it through the user pointer.
                  static_cast<std::vector<std::string> *>(user)->push_back(name);
                  return 0;
                },
                &listed),
            ORVDIR_OK);
  EXPECT_EQ(listed, std::vector<std::string>{kMine});

  // None of the refused calls changed a hidden object.
  const ORVDIR_CONTEXT admin = admin_->context();
  // Still there and writable, so neither "remove" nor "set read-only" took effect.
  EXPECT_EQ(TryOpen(admin, "FULL", kData, ORVDIR_ACCESS_READ_WRITE), ORVDIR_OK);
  // Still read-only, so "set writable" took effect no more than "remove" did.
  EXPECT_EQ(TryOpen(admin, "FROZEN", kData, ORVDIR_ACCESS_READ_WRITE), ORVDIR_ERR_REFUSED);
  // Still without a value, so "give a value" added nothing; NEVER below shows that "create" made
  // nothing.
  EXPECT_EQ(TryOpen(admin, "BARE", kData, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_VALUE);
  EXPECT_EQ(TryOpen(admin, "NEVER", kData, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_OBJECT);
}

TEST_F(LdapHiddenObjects, MachineNamesAreAsHiddenAsObjects) {
  // PC2 exists, PC9 does not; the machine may see neither.
  const struct {
    const char *what;
    std::function<int32_t(const std::string &)> call;
    int32_t code;
  } kMachineCalls[] = {
      {"create a machine",
       [this](const std::string &name) {
         char dn[256];
         return OrvDirCreateMachine(machine_, name.c_str(), "x", dn, sizeof dn);
       },
       ORVDIR_ERR_ACCESS_DENIED},
      {"grant to a machine",
       [this](const std::string &name) { return OrvDirGrantObject(machine_, name.c_str(), kMine); },
       ORVDIR_ERR_NO_SUCH_OBJECT},
  };
  // The grant row uses MINE, which PC1 can see, so the machine's name is the only thing that could
  // change the answer between PC2 and PC9.
  for (const auto &row : kMachineCalls) {
    for (const char *name : {"PC2", "PC9"}) {
      EXPECT_EQ(row.call(name), row.code) << row.what << " " << name;
    }
  }
}

// What the identity may read keeps its precise answer: the administrator's
// for everything, a machine's for its own object.
TEST_F(LdapHiddenObjects, WhatTheIdentitySeesKeepsItsPreciseCode) {
  const ORVDIR_CONTEXT admin = admin_->context();
  char dn[256];
  // The lambdas capture by reference, which holds because the table is used up within this
  // function. No row is expected to succeed, so the rows do not depend on each other's effects.
  const struct {
    const char *what;
    std::function<int32_t()> call;
    int32_t code;
  } kPrecise[] = {
      {"admin creates a taken name",
       [&] { return OrvDirCreateObject(admin, "FULL", TestDirectory::kClassName); },
       ORVDIR_ERR_ALREADY_EXISTS},
      {"admin creates a taken machine",
       [&] { return OrvDirCreateMachine(admin, "PC2", "x", dn, sizeof dn); },
       ORVDIR_ERR_ALREADY_EXISTS},
      {"admin sets a missing object read-only",
       [&] { return OrvDirSetReadOnly(admin, "NEVER", 1); }, ORVDIR_ERR_NO_SUCH_OBJECT},
      {"admin removes a missing object", [&] { return OrvDirRemoveObject(admin, "NEVER"); },
       ORVDIR_ERR_NO_SUCH_OBJECT},
      {"admin grants a missing object", [&] { return OrvDirGrantObject(admin, "PC1", "NEVER"); },
       ORVDIR_ERR_NO_SUCH_OBJECT},
      {"admin grants to a missing machine",
       [&] { return OrvDirGrantObject(admin, "PC9", kMine); }, ORVDIR_ERR_NO_SUCH_OBJECT},
      {"machine creates its own object's name",
       [&] { return OrvDirCreateObject(machine_, kMine, TestDirectory::kClassName); },
       ORVDIR_ERR_ALREADY_EXISTS},
      {"machine removes its own object", [&] { return OrvDirRemoveObject(machine_, kMine); },
       ORVDIR_ERR_ACCESS_DENIED},
      {"machine gives its own object a value it has",
       [&] { return AddDataValue(machine_, kMine); }, ORVDIR_ERR_VALUE_EXISTS},
  };
  for (const auto &row : kPrecise) EXPECT_EQ(row.call(), row.code) << row.what;
  // Write access after the refused removal shows that MINE is still there and still writable.
  EXPECT_EQ(TryOpen(machine_, kMine, kData, ORVDIR_ACCESS_READ_WRITE), ORVDIR_OK);
}

}  // namespace
