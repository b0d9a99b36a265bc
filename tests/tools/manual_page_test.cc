// orvreg(1) as orvreg_docs writes it: every exit status the tool uses and
// every variable of the environment it reads, and --tree's own help names
// each form of tree string.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/orvreg_app.h"
#include "common/tool_error.h"
#include "docs/command_reference.h"
#include "docs/manual_page.h"

namespace orvreg {
namespace {

// The page is written out inside the callback, where the app that Describe passes is at hand; only
// the finished text leaves it.
std::string Page() {
  std::ostringstream page;
  OrvregApp::Describe([&](const CLI::App &app) {
    const CommandReference reference(app);
    ManualPage(reference, "test").Write(page);
  });
  return page.str();
}

// The roff from one section heading to the next.
std::string Section(const std::string &page, const std::string &heading) {
  // The newline after the heading makes the match a whole one: "ENVIRONMENT" does not find a
  // heading that merely begins with that word. A missing heading gives "", which the tests assert
  // against before they search.
  const size_t start = page.find(".SH " + heading + "\n");
  if (start == std::string::npos) return "";
  // The last section has no heading after it and runs to the end of the page.
  const size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ManualPageTest, ListsEveryExitStatusTheToolUses) {
  const std::string statuses = Section(Page(), "EXIT STATUS");
  ASSERT_FALSE(statuses.empty());
  for (int status : {0, ToolError::kFailed, ToolError::kUsage, ToolError::kInUse}) {
    // The number has to stand alone on the line after .TP, so a 1 inside another number or in
    // running text does not count as an entry.
    EXPECT_NE(statuses.find(".TP\n" + std::to_string(status) + "\n"), std::string::npos)
        << "exit status " << status << " is not in:\n" << statuses;
  }
}

TEST(ManualPageTest, NamesEveryVariableOfTheEnvironmentTheToolReads) {
  const std::string environment = Section(Page(), "ENVIRONMENT");
  ASSERT_FALSE(environment.empty());
  for (const char *variable :
       {"ORVREG_TREE", "ORVDIR_LDAP_BIND_DN", "ORVDIR_LDAP_PASSWORD_FILE", "ORVDIR_LDAP_CA_FILE",
        "ORVDIR_LDAP_TIMEOUT", "ORV_IMAGE_BUDGET"}) {
    // Only a bold tag of its own counts; a variable merely mentioned in another entry's text does
    // not.
    EXPECT_NE(environment.find(".TP\n\\fB" + std::string(variable) + "\\fR\n"), std::string::npos)
        << variable << " has no entry in:\n" << environment;
  }
}

TEST(ManualPageTest, TheTreeOptionNamesEveryFormOfTreeString) {
  std::string help;
  OrvregApp::Describe([&](const CLI::App &app) {
    // The description is copied out because the checks run after the callback has returned.
    help = app.get_option("--tree")->get_description();
  });
  for (const char *form : {":memory:", "ldap://HOST:PORT/BASE-DN", "ldaps://HOST:PORT/BASE-DN",
                           "ldapi://SOCKET-PATH-URL-ENCODED/BASE-DN", "ldapi:///BASE-DN",
                           "separated by single spaces", "$ORVREG_TREE"}) {
    EXPECT_NE(help.find(form), std::string::npos) << form << " is not in: " << help;
  }
}

}  // namespace
}  // namespace orvreg
