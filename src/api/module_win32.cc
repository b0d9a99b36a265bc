// Module start-up and shut-down on Windows: the loader's notifications to
// DllMain run the application object's hooks, once per process.
#include <windows.h>

#include "api/application.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The hooks are per process; thread notifications would only cost time.
      DisableThreadLibraryCalls(module);
      (void)orv::TheApplication().StartUp();
      break;
    case DLL_PROCESS_DETACH:
      orv::TheApplication().ShutDown();
      break;
    default:
      break;
  }
  return TRUE;
}
