// Start-up initialises the directory client once; shut-down leaves every registry to its caller.
#include "api/application.h"

#include "orvdir.h"

namespace orv {

bool CApplication::StartUp() {
  (void)OrvDirInitializeClient(nullptr, nullptr);
  started_ = true;
  return true;
}

void CApplication::ShutDown() {}

CApplication &TheApplication() {
  static CApplication application;
  return application;
}

}  // namespace orv
