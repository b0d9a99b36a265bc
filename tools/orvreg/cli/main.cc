// orvreg: the command-line tool over the registry module.
#include <iostream>

#include "orvdir.h"
#include "cli/orvreg_app.h"

int main(int argc, char **argv) {
  // The tool links the registry module statically, so no load hook runs:
  // start the directory client as that hook would.
  (void)OrvDirInitializeClient(nullptr, nullptr);
  orvreg::OrvregApp app;
  return app.Run(argc, argv, std::cout, std::cerr);
}
