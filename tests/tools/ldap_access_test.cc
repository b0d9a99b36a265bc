// The access rules `orvreg ldap-access` prints, loaded into a server whose
// database already has rules, users and groups of its own: inside the
// registries' base the rules decide, outside it the database's own rules do
// as before, and machines reach nothing there.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvdir.h"
#include "orvreg_runner.h"
#include "support/ldap_server.h"
#include "support/scoped_env.h"

namespace orvreg_test {
namespace {

using orv::test_support::LdapServer;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Ignores case, so a DN is found even where the server spells it with other capitals than the test
// does.
bool Contains(const std::string &text, const std::string &part) {
  return Lower(text).find(Lower(part)) != std::string::npos;
}

// A word for sh -c, whatever it holds.
std::string Quoted(const std::string &word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
      // added and a new one is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The base is written into access rules, where characters such as '(', '$' or '*' could mean more
// than themselves. Refused input must end with status 2 and the reason on the error output.
TEST(LdapAccessRules, ABaseOrDatabaseThatWouldChangeTheRulesMeaningIsRefused) {
  OrvregRunner runner("ldap-access-input");
  const struct {
    std::vector<std::string> args;
    const char *says;  // empty: accepted
  } kCases[] = {
      {{"ou=registries,dc=example,dc=com"}, ""},
      {{"OU=Team Registries,DC=example.org,DC=com"}, ""},
      {{"dc=orv", "--database", "olcDatabase={2}mdb,cn=config"}, ""},
      {{""}, "no base DN given"},
      {{"ou=registries, dc=example, dc=com"}, "write it as \"ou=registries,dc=example,dc=com\""},
      {{"ou=registries ,dc=com"}, "space beside a comma"},
      {{"ou=a\\,b,dc=com"}, "holds '\\'"},
      {{"ou=a\\2Cb,dc=com"}, "holds '\\'"},
      {{"cn=a+uid=b,dc=com"}, "holds '+'"},
      {{"ou=\"x\",dc=com"}, "holds '\"'"},
      {{"ou=(.*),dc=com"}, "holds '('"},
      {{"ou=x$,dc=com"}, "holds '$'"},
      {{"ou=x*,dc=com"}, "holds '*'"},
      {{"ou=x\ny,dc=com"}, "no printable ASCII"},
      {{"ou=r\xc3\xa9gistres,dc=com"}, "no printable ASCII"},
      {{"ou=registries,,dc=com"}, "no TYPE=VALUE pair"},
      {{"ou=a=b,dc=com"}, "no TYPE=VALUE pair"},
      {{"registries"}, "no TYPE=VALUE pair"},
      {{"2.5.4.11=registries,dc=com"}, "no attribute type name"},
      {{"ou =registries,dc=com"}, "no attribute type name"},
      {{"ou= registries,dc=com"}, "begins or ends with a space"},
      {{"ou=team  registries,dc=com"}, "two in a row"},
      {{"ou=,dc=com"}, "is empty"},
      {{"dc=orv", "--database", "cn=config"}, "names no database's entry"},
      {{"dc=orv", "--database", "olcDatabase={1}mdb,cn=config\ndn: cn=other"},
       "names no database's entry"},
      {{"dc=orv", "--database", "olcDatabase={1}mdb,ou=people,dc=orv"}, "names no database's entry"},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args{"ldap-access"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    const RunResult result = runner.Run(args);
    if (*c.says == '\0') {
      EXPECT_EQ(result.status, 0) << result.err;
      // The rules go in at index {0}, ahead of those a database already has, and they are added. A
      // "replace:" in the output would wipe the site's own rules when it is loaded.
      EXPECT_NE(result.out.find("add: olcAccess\nolcAccess: {0}to "), std::string::npos)
          << result.out;
      EXPECT_EQ(result.out.find("replace:"), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      // The output is meant to be piped into ldapmodify, so a refusal must leave it empty: even
      // part of a rule set could be loaded.
      EXPECT_EQ(result.out, "") << "a refused base printed rules";
    }
  }
}

TEST(LdapAccessRules, TheShippedExampleIsWhatTheCommandPrintsForDcOrv) {
  // scripts/ldap-server loads the file; both must say the same.
  OrvregRunner runner("ldap-access-example");
  const RunResult result = runner.Run({"ldap-access", "dc=orv"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The comparison is byte for byte, so a change in the wording or layout of the printed rules
  // also needs the file refreshed.
  EXPECT_EQ(result.out, OrvregRunner::ReadFile(std::string(ORV_SOURCE_DIR) +
                                               "/src/directory/ldap/orvdir-access.ldif"))
      << "refresh it with: orvreg ldap-access dc=orv > src/directory/ldap/orvdir-access.ldif";
}

// Who does something: a bind DN and its password file; no DN is anonymous.
struct Who {
  std::string dn;
  std::string password_file;
};

// Runs orvreg as another identity (no DN: anonymous).
class AsIdentity : public orv::test_support::LdapIdentity {
 public:
  // The identity lasts as long as the object, so a caller keeps it in a local variable for the
  // length of the run it is meant for.
  explicit AsIdentity(const Who &who) : LdapIdentity(who.dn, who.password_file) {}
};

// The site's own rules, as a Debian server has them but for ou=people,
// which only its users read.
const std::vector<std::string> kOwnRules = {
    "to attrs=userPassword by self write by anonymous auth by * none",
    "to dn.subtree=\"ou=people,dc=orv\" by users read by * none",
    "to * by * read",
};
// The space in the name is deliberate work for the quoting: the DN has to be quoted for the shell
// and written with %20 in a tree's URL.
constexpr const char *kBase = "ou=Team Registries,dc=orv";
constexpr const char *kAlice = "cn=alice,ou=people,dc=orv";
constexpr const char *kBob = "cn=bob,ou=people,dc=orv";
constexpr const char *kGroup = "cn=machines,ou=groups,dc=orv";
// A holder of a registry on another machine that does not answer claims.
constexpr const char *kSilentHolder = "ORV%3ARegistry%20Index elsewhere boot 1 1 taker";

// This machine as the lock's holders name it.
std::string ThisMachine() {
  // Takes the first line of the first file that has one, and falls back to the host name when
  // neither gives an id. A planted holder counts as one of this machine only if this text matches
  // what the registry's lock records.
  for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = OrvregRunner::ReadFile(path);
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) return id;
  }
  // The buffer is zeroed and its last byte is kept out of the call, so a host name that is cut
  // short still ends in a null.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Each test gets a server of its own with the site's rules, two users, a group, three registry
// objects and two machines. The access rules under test are not loaded by SetUp; a test loads them
// itself, so it can compare before and after.
class LdapAccessOnAnExistingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, before anything is created, and the test body does not
    // run.
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    // A database with no rules of ours: the site's come first.
    server_ = std::make_unique<LdapServer>(false, std::vector<std::string>{"--no-access-rules"});
    ASSERT_TRUE(server_->available());
    runner_ = std::make_unique<OrvregRunner>("ldap-access-server");
    // Cutting at the last '/' drops the base from each URL and leaves the server part, to which
    // commands and tree_ add their own base.
    host_ = server_->url().substr(0, server_->url().rfind('/'));
    socket_ = server_->socket_url().substr(0, server_->socket_url().rfind('/'));
    tree_ = host_ + "/ou=Team%20Registries,dc=orv";
    root_ = {LdapServer::kRootDn, server_->password_file()};

    // Replaces the whole olcAccess list, so the order of kOwnRules is the order in the server.
    // That matters because the first rule whose target matches decides: "to *" placed first would
    // hide the other two.
    std::string ldif = "dn: olcDatabase={1}mdb,cn=config\nchangetype: modify\nreplace: olcAccess\n";
    for (const std::string &rule : kOwnRules) ldif += "olcAccess: " + rule + "\n";
    ASSERT_EQ(OnConfig(ldif), 0) << output_;
    // Parents stand before their children, since a server refuses an entry whose parent does not
    // exist. The group names bob because groupOfNames requires at least one member.
    ASSERT_EQ(Modify(root_, "dn: ou=people,dc=orv\nchangetype: add\nobjectClass: organizationalUnit\n"
                            "ou: people\n\n"
                            "dn: " + std::string(kAlice) + "\nchangetype: add\nobjectClass: person\n"
                            "cn: alice\nsn: Example\n\n"
                            "dn: " + std::string(kBob) + "\nchangetype: add\nobjectClass: person\n"
                            "cn: bob\nsn: Example\n\n"
                            "dn: ou=groups,dc=orv\nchangetype: add\nobjectClass: organizationalUnit\n"
                            "ou: groups\n\n"
                            "dn: " + std::string(kGroup) + "\nchangetype: add\n"
                            "objectClass: groupOfNames\ncn: machines\nmember: " + kBob + "\n\n"
                            "dn: " + kBase + "\nchangetype: add\nobjectClass: organizationalUnit\n"
                            "ou: Team Registries\n"),
              0)
        << output_;
    alice_ = {kAlice, Secret("alice-1", "first of alice")};
    // The entry was added without a password, so alice cannot bind until the administrator sets
    // one here from her file.
    ASSERT_EQ(Run("ldappasswd " + Args(root_) + " -T " + Quoted(alice_.password_file) + " " +
                  Quoted(kAlice)),
              0)
        << output_;

    // The order counts: the class must exist before its objects, and RO gets its value before it
    // is marked read-only. PAIR is created but not written, so its streams are still without
    // values when the pair's case gives them.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"init"},
             {"class", "create", "Reg", "--registry"},
             {"object", "create", "PC1", "--class", "Reg"},
             {"object", "create", "RO", "--class", "Reg"},
             {"object", "create", "PAIR", "--class", "Reg"},
             {"-o", "RO", "set", "Soft", "V", "--string", "the administrator's"},
             {"object", "readonly", "RO"}}) {
      Admin(args);
    }
    for (Who *machine : {&pc1_, &pc2_}) {
      const std::string name = machine == &pc1_ ? "PC1" : "PC2";
      machine->password_file = Secret(name, "secret of " + name);
      // The first line that the command prints is the new machine's DN, which later serves as its
      // bind name.
      const std::string out =
          Admin({"machine", "create", name, "--password-file", machine->password_file});
      machine->dn = out.substr(0, out.find('\n'));
    }
    // PC1 is granted RO too, so that a refused write there comes from the read-only mark and not
    // from a missing grant. PC2 gets no grant at all and plays the outsider.
    Admin({"machine", "grant", "PC1", "PC1"});
    Admin({"machine", "grant", "PC1", "RO"});
    Admin({"machine", "grant", "PC1", "PAIR"});
  }

  // A password file of mode 600, without a final line break (ldapsearch -y
  // takes the whole file).
  std::string Secret(const std::string &name, const std::string &password) const {
    const std::string file = runner_->WriteFile(name + ".password", password);
    ::chmod(file.c_str(), 0600);
    return file;
  }
  std::string Args(const Who &who) const {
    // -x asks for a simple bind. Without a DN both -D and -y are left out, which makes the bind
    // anonymous.
    std::string args = "-x -H " + Quoted(host_);
    if (!who.dn.empty()) args += " -D " + Quoted(who.dn) + " -y " + Quoted(who.password_file);
    return args;
  }
  // Runs a shell command with input on its stdin: its exit status, with
  // what it printed in output_.
  int Run(const std::string &command, const std::string &input = "") {
    // A pipe from popen goes one way and is used here for the input, so the output goes through a
    // file. The parentheses make the redirection cover a whole pipeline, not just its last
    // command.
    const std::string file = (runner_->folder() / "shell-output").string();
    FILE *pipe = ::popen(("(" + command + ") >" + Quoted(file) + " 2>&1").c_str(), "w");
    if (pipe == nullptr) return -1;
    ::fwrite(input.data(), 1, input.size(), pipe);
    // pclose waits for the command to end, so the file is complete when it is read. Each call
    // replaces output_, so a caller must use the text before the next Run.
    const int status = ::pclose(pipe);
    output_ = OrvregRunner::ReadFile(file);
    // A shell ended by a signal has no exit status and gives -1, as does a popen that failed, so
    // neither can pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Modify(const Who &who, const std::string &ldif) { return Run("ldapmodify " + Args(who), ldif); }
  // As the config's administrator: the owner of the server's files, over its socket.
  int OnConfig(const std::string &ldif) {
    // With EXTERNAL over the local socket the server takes the identity from the connecting
    // process's user, so no DN or password is passed.
    return Run("ldapmodify -Q -Y EXTERNAL -H " + Quoted(socket_), ldif);
  }
  // Whether who finds entry dn with a search from base.
  bool Finds(const Who &who, const std::string &base, const std::string &dn,
             const char *scope = "sub") {
    // Long lines must not be folded, or a DN split over two lines would not match. "1.1" asks for
    // no attributes, so just DNs are printed. The exit status is not looked at: a refused search
    // prints no such line and counts as not found.
    Run("ldapsearch " + Args(who) + " -LLL -o ldif-wrap=no -b " + Quoted(base) + " -s " + scope +
        " '(objectClass=*)' 1.1");
    return Contains(output_, "dn: " + dn + "\n");
  }
  // Whether who finds any entry at all from base.
  bool FindsAny(const Who &who, const std::string &base) {
    Run("ldapsearch " + Args(who) + " -LLL -o ldif-wrap=no -b " + Quoted(base) +
        " -s sub '(objectClass=*)' 1.1");
    // One "dn: " line is enough, so this proves a base closed more strictly than Finds, which asks
    // for a single named entry.
    return Contains(output_, "dn: ");
  }
  // What the administrator reads of an entry: the attributes a machine must
  // not change.
  std::string Guarded(const std::string &dn) {
    // Read as the administrator, whose view does not depend on the access rules, so two results
    // differ when the entry does and not because a reader was refused.
    Run("ldapsearch " + Args(root_) + " -LLL -o ldif-wrap=no -b " + Quoted(dn) +
        " -s base '(objectClass=*)' objectClass orvClassName orvReadOnly orvGrantee");
    return output_;
  }
  // Makes holder the only holder of object's registry, as the
  // administrator, with a chunk entry at leftover that no commit names.
  bool PlantHolder(const std::string &object, const std::string &holder,
                   const std::string &leftover) {
    // This modifies the commit entry and does not create it, so the object's registry must have
    // had its first commit before.
    const std::string commit = "cn=commit," + ObjectDn(object);
    std::string ldif = "dn: " + commit + "\nchangetype: modify\nreplace: orvHolder\norvHolder: " +
                       holder + "\n";
    if (!leftover.empty()) {
      // The blank line ends the first change and starts a second one in the same input, so a
      // single ldapmodify does both.
      ldif += "\ndn: " + leftover +
              "\nchangetype: add\nobjectClass: orvStreamChunk\norvChunk: 7\n"
              "orvChunkData: left over\n";
    }
    const bool planted = Modify(root_, ldif) == 0;
    EXPECT_TRUE(planted) << output_;
    return planted;
  }
  // Gives object's registry streams their (empty) values as who, through
  // the directory client's interface, as the registry's first open does.
  static int32_t GiveValues(const Who &who, const std::string &tree, const std::string &object) {
    // The identity is created before the context and outlives it, so connecting, changing and
    // freeing all happen under who.
    AsIdentity identity(who);
    ORVDIR_CONTEXT context = 0;
    int32_t result = OrvDirCreateContext(tree.c_str(), &context);
    // Each stream gets a request of its own. A step runs only while result is still ORVDIR_OK, so
    // the first error stops the later steps, in the next round too, and is what the caller gets.
    for (const char *attribute : {"ORV:Registry Data", "ORV:Registry Index"}) {
      ORVDIR_REQUEST request = nullptr;
      const uint8_t empty[ORVDIR_STREAM_VALUE_SIZE] = {};
      if (result == ORVDIR_OK) result = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
      if (result == ORVDIR_OK) result = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_OBJECT, request);
      if (result == ORVDIR_OK) {
        result = OrvDirPutChange(context, request, ORVDIR_CHANGE_ADD_VALUE, attribute);
      }
      if (result == ORVDIR_OK) result = OrvDirPutValue(context, request, ORVDIR_SYNTAX_STREAM, empty);
      if (result == ORVDIR_OK) result = OrvDirModifyObject(context, object.c_str(), 0, 0, request);
      // Freed in each round whatever the result was, so an error halfway does not leak the buffer.
      if (request != nullptr) OrvDirFreeRequestBuffer(request);
    }
    if (context != 0) OrvDirFreeContext(context);
    return result;
  }
  std::string ObjectDn(const std::string &name) const {
    // The name is put in as it is, without escaping, so it must hold no character that has a
    // meaning in a DN, such as a comma.
    return "orvKey=" + name + ",cn=objects," + kBase;
  }
  RunResult As(const Who &who, const std::vector<std::string> &args,
               const std::string &tree = "") const {
    // The identity covers this one run and ends on return, so calls for different machines can
    // stand side by side in a condition.
    AsIdentity identity(who);
    return runner_->RunWithEnvTree(tree.empty() ? tree_ : tree, args);
  }
  std::string Admin(const std::vector<std::string> &args) const {
    const RunResult result = As(root_, args);
    // The expectation is not fatal: after a failed command the test goes on, and the caller gets
    // whatever was printed, possibly nothing.
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  }
  // Reads as the administrator, so it shows what is stored even where the machine itself may not
  // look. The text ends with the line break that the command prints, which is why comparisons use
  // "PC1's\n".
  std::string ValueOf(const std::string &object) const {
    return As(root_, {"-o", object, "get", "Soft", "V", "--string"}).out;
  }
  // Whether who's attempt at one of the guarded attributes of an object
  // changed them, or was reported done.
  bool ChangesGuarded(const std::string &object, const std::function<bool()> &attempt) {
    // Both signs count, because either would be wrong for a refused change: a command that claims
    // success without effect, or one that reports failure after altering the entry.
    const std::string before = Guarded(ObjectDn(object));
    const bool reported = attempt();
    const std::string after = Guarded(ObjectDn(object));
    return reported || after != before;
  }

  std::unique_ptr<LdapServer> server_;
  std::unique_ptr<OrvregRunner> runner_;
  std::string host_, socket_, tree_, output_;
  Who root_, alice_, pc1_, pc2_;
  // Its empty dn is what makes Args and AsIdentity act without a name.
  const Who anonymous_;
};

// The cases run in the order of the list and build on one another: PC1's first write creates the
// commit entry that the holder cases modify, and the last case expects the value an earlier one
// left. Moving or removing a case can break those after it.
TEST_F(LdapAccessOnAnExistingServer, OursDecideInsideTheBaseAndTheDatabasesOwnOutsideIt) {
  int passwords = 1;
  struct Case {
    const char *what;
    // Tells whether the attempt had its effect, not whether the rules are right; a case for
    // something forbidden expects false.
    std::function<bool()> happens;
    bool expected;
    bool outside;  // the database's own rules decide: the same before ours are loaded
  };
  const std::vector<Case> cases = {
      {"alice changes her own password",
       [&] {
         const Who next{kAlice, Secret("alice-" + std::to_string(++passwords),
                                       "alice, take " + std::to_string(passwords))};
         // The change alone is not proof, so ldapwhoami binds with the new password as well.
         const bool changed =
             Run("ldappasswd " + Args(alice_) + " -T " + Quoted(next.password_file)) == 0 &&
             Run("ldapwhoami " + Args(next)) == 0;
         // Taken over only after both commands succeeded, so the later cases bind as alice with a
         // password the server accepts. The case runs once before and once after the rules are
         // loaded, each time starting from the current one.
         if (changed) alice_ = next;
         return changed;
       },
       true, true},
      {"alice reads bob in ou=people", [&] { return Finds(alice_, "ou=people,dc=orv", kBob); },
       true, true},
      {"anonymous reads bob in ou=people",
       [&] { return Finds(anonymous_, "ou=people,dc=orv", kBob); }, false, true},
      {"anonymous reads the cn=machines group outside the base",
       [&] { return Finds(anonymous_, kGroup, kGroup, "base"); }, true, true},
      {"alice reads the cn=machines group", [&] { return Finds(alice_, "dc=orv", kGroup); }, true,
       true},
      {"anonymous reads the suffix entry", [&] { return Finds(anonymous_, "dc=orv", "dc=orv", "base"); },
       true, true},

      {"PC1 reads bob in ou=people", [&] { return Finds(pc1_, "ou=people,dc=orv", kBob); }, false,
       false},
      {"PC1 reads the cn=machines group", [&] { return Finds(pc1_, kGroup, kGroup, "base"); }, false,
       false},
      {"anonymous reads anything inside the base",
       [&] { return FindsAny(anonymous_, kBase); },
       false, false},
      {"alice reads anything inside the base",
       [&] { return FindsAny(alice_, kBase); }, false,
       false},
      {"PC1 finds anything in cn=machines or cn=trash",
       [&] {
         return FindsAny(pc1_, "cn=machines," + std::string(kBase)) ||
                FindsAny(pc1_, "cn=trash," + std::string(kBase));
       },
       false, false},

      {"PC1 opens and writes its registry (its first commit makes the commit entry)",
       [&] {
         // Writes and reads back as PC1, then reads as the administrator, so the value is known to
         // be in the directory and not just in PC1's own view.
         return As(pc1_, {"-o", "PC1", "set", "Soft", "V", "--string", "PC1's"}).status == 0 &&
                As(pc1_, {"-o", "PC1", "get", "Soft", "V", "--string"}).out == "PC1's\n" &&
                ValueOf("PC1") == "PC1's\n";
       },
       true, false},
      {"PC1 lists its objects and checks its registry",
       [&] {
         // Each line is the object's name, a tab and its class. All three objects are granted to
         // PC1, so all three must be listed.
         return As(pc1_, {"object", "list"}).out == "PAIR\tReg\nPC1\tReg\nRO\tReg\n" &&
                As(pc1_, {"-o", "PC1", "check"}).status == 0;
       },
       true, false},
      // A pair's client waits, after a change, for the other provider to
      // have the database's suffix as far as this one: a suffix above the base.
      {"PC1 gives a registry its values and writes it through a tree naming the server twice, "
       "as a pair's client does",
       [&] {
         // A space separates the two servers of a tree, which is why the one inside the base is
         // written %20. Both URLs lead to the same server, one over the network address and one
         // over the socket.
         const std::string both = tree_ + " " + socket_ + "/ou=Team%20Registries,dc=orv";
         // PAIR's streams have no values yet. They are given through the same two-server tree, so
         // this change, like the write that follows, has to pass with the access the rules leave
         // PC1.
         const int32_t given = GiveValues(pc1_, both, "PAIR");
         if (given != ORVDIR_OK) ADD_FAILURE() << "giving the values: " << given;
         return given == ORVDIR_OK &&
                As(pc1_, {"-o", "PAIR", "set", "Soft", "V", "--string", "both"}, both).status ==
                    0 &&
                ValueOf("PAIR") == "both\n";
       },
       true, false},
      {"PC1 claims its registry from a silent holder elsewhere and takes it over",
       [&] {
         // A plant that failed ends the case as false, so the write cannot succeed on a registry
         // nobody holds and pass for a takeover.
         if (!PlantHolder("PC1", kSilentHolder, "")) return false;
         return As(pc1_, {"-o", "PC1", "set", "Soft", "V", "--string", "taken over"}).status ==
                    0 &&
                ValueOf("PC1") == "taken over\n";
       },
       true, false},
      {"PC1 takes its registry from a holder of an earlier boot and deletes its leftover",
       [&] {
         const std::string leftover = "orvChunk=7,cn=commit," + ObjectDn("PC1");
         // The machine is this one but the boot is not the present one, so the holder's process
         // cannot still be running and its lock may be taken without a claim.
         if (!PlantHolder("PC1", "ORV%3ARegistry%20Index " + ThisMachine() + " earlier-boot 1 1 x",
                          leftover)) {
           return false;
         }
         return As(pc1_, {"-o", "PC1", "set", "Soft", "V", "--string", "mine again"}).status ==
                    0 &&
                ValueOf("PC1") == "mine again\n" &&
                !Finds(root_, "cn=commit," + ObjectDn("PC1"), leftover, "one");
       },
       true, false},
      {"PC1 clears RO's read-only mark with orvreg",
       [&] {
         return ChangesGuarded("RO", [&] {
           return As(pc1_, {"object", "readonly", "RO", "--off"}).status == 0;
         });
       },
       false, false},
      {"PC1 writes RO, which is read-only",
       [&] {
         // A reported success and a changed value both count as a write. The expected text is the
         // one SetUp stored before it marked RO read-only.
         return As(pc1_, {"-o", "RO", "set", "Soft", "V", "--string", "PC1's"}).status == 0 ||
                ValueOf("RO") != "the administrator's\n";
       },
       false, false},
      {"PC1 grants PC1 to PC2 with orvreg",
       [&] {
         return ChangesGuarded("PC1", [&] {
           return As(pc1_, {"machine", "grant", "PC2", "PC1"}).status == 0;
         });
       },
       false, false},
      {"PC1 adds PC2 to PC1's grantees",
       [&] {
         return ChangesGuarded("PC1", [&] {
           // The change goes straight to the server, without orvreg and its own checks in between,
           // so it is the server that has to refuse it. The cases below that use Modify do the
           // same for the other guarded attributes.
           return Modify(pc1_, "dn: " + ObjectDn("PC1") + "\nchangetype: modify\nadd: orvGrantee\n"
                               "orvGrantee: " + pc2_.dn + "\n") == 0;
         });
       },
       false, false},
      {"PC1 changes RO's read-only mark",
       [&] {
         return ChangesGuarded("RO", [&] {
           return Modify(pc1_, "dn: " + ObjectDn("RO") + "\nchangetype: modify\n"
                               "replace: orvReadOnly\norvReadOnly: FALSE\n") == 0;
         });
       },
       false, false},
      {"PC1 changes PC1's class",
       [&] {
         return ChangesGuarded("PC1", [&] {
           return Modify(pc1_, "dn: " + ObjectDn("PC1") + "\nchangetype: modify\n"
                               "replace: orvClassName\norvClassName: Other\n") == 0;
         });
       },
       false, false},
      {"PC1 drops orvGranted from PC1's objectClass",
       [&] {
         return ChangesGuarded("PC1", [&] {
           // Names the one value to delete, so the other object classes would stay. Guarded reads
           // objectClass too, so the loss would show.
           return Modify(pc1_, "dn: " + ObjectDn("PC1") + "\nchangetype: modify\n"
                               "delete: objectClass\nobjectClass: orvGranted\n") == 0;
         });
       },
       false, false},
      {"PC2 reads PC1's commit entry",
       [&] {
         const std::string commit = "cn=commit," + ObjectDn("PC1");
         return Finds(pc2_, commit, commit, "base");
       },
       false, false},
      {"PC2 changes PC1's commit entry",
       [&] {
         const std::string commit = "cn=commit," + ObjectDn("PC1");
         // Reads the generation as the administrator before and after, since PC2's own view of the
         // entry may be closed and would not show a change.
         const auto generation = [&] {
           Run("ldapsearch " + Args(root_) + " -LLL -b " + Quoted(commit) +
               " -s base '(objectClass=*)' orvGeneration");
           return output_;
         };
         const std::string before = generation();
         const bool reported = Modify(pc2_, "dn: " + commit + "\nchangetype: modify\n"
                                            "replace: orvGeneration\norvGeneration: 999\n") == 0;
         return reported || generation() != before;
       },
       false, false},
      {"PC2 reads PC1's registry",
       [&] { return As(pc2_, {"-o", "PC1", "get", "Soft", "V", "--string"}).status == 0; }, false,
       false},
      {"PC2 writes PC1's registry",
       [&] {
         // The value compared is the one PC1 wrote after taking over from the earlier boot's
         // holder, so this case must come after that one.
         return As(pc2_, {"-o", "PC1", "set", "Soft", "V", "--string", "PC2's"}).status == 0 ||
                ValueOf("PC1") != "mine again\n";
       },
       false, false},
  };

  // The database's own rules decide everything outside the base...
  for (const Case &c : cases) {
    // Cases inside the base are left out here: they expect the new rules, and running them now
    // would also alter the registries the second round starts from.
    if (!c.outside) continue;
    SCOPED_TRACE(std::string("before: ") + c.what);
    EXPECT_EQ(c.happens(), c.expected) << output_;
  }
  // ...and still do once ours are in front of them.
  ASSERT_EQ(Run(Quoted(ORVREG_BINARY) + " ldap-access " + Quoted(kBase) +
                " | ldapmodify -Q -Y EXTERNAL -H " + Quoted(socket_)),
            0)
      << output_;
  // All cases run now, those outside the base for the second time, so a rule that reached beyond
  // the base would show as a changed answer.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.happens(), c.expected) << output_;
  }

  // Theirs are all there, as they were, after ours.
  Run("ldapsearch -Q -Y EXTERNAL -H " + Quoted(socket_) +
      " -LLL -o ldif-wrap=no -b 'olcDatabase={1}mdb,cn=config' -s base olcAccess");
  std::vector<std::string> rules;
  std::istringstream lines(output_);
  for (std::string line; std::getline(lines, line);) {
    // The server prints each rule with its index in front: "olcAccess: {3}to * by * read" becomes
    // "to * by * read". The first '}' closes the index, so braces later in a rule are kept.
    if (line.rfind("olcAccess: {", 0) == 0) rules.push_back(line.substr(line.find('}') + 1));
  }
  // Fatal, because the next check steps back from the end by the number of own rules and needs at
  // least that many. More than that also shows that new rules were added.
  ASSERT_GT(rules.size(), kOwnRules.size());
  // The last three must equal kOwnRules in text and in order, since the order among them decides
  // which one applies.
  EXPECT_EQ(std::vector<std::string>(rules.end() - static_cast<std::ptrdiff_t>(kOwnRules.size()), rules.end()),
            kOwnRules);
  EXPECT_NE(rules.front().find(kBase), std::string::npos) << "ours do not come first";
}

}  // namespace
}  // namespace orvreg_test
