// orvreg_docs: writes orvreg(1) and the bash completion from the tool's own
// command line, at build time.
//   orvreg_docs MANUAL_PAGE BASH_COMPLETION
#include <fstream>
#include <iostream>

#include "cli/orvreg_app.h"
#include "docs/bash_completion.h"
#include "docs/command_reference.h"
#include "docs/manual_page.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: orvreg_docs MANUAL_PAGE BASH_COMPLETION\n";
    return 2;
  }
  std::ofstream page(argv[1]);
  std::ofstream completion(argv[2]);
  orvreg::OrvregApp::Describe([&](const CLI::App &app) {
    const orvreg::CommandReference reference(app);
    orvreg::ManualPage(reference, ORVREG_VERSION).Write(page);
    orvreg::BashCompletion(reference).Write(completion);
  });
  page.close();
  completion.close();
  if (!page || !completion) {
    std::cerr << "orvreg_docs: cannot write " << argv[1] << " or " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
