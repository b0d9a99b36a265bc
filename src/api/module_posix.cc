// Module start-up and shut-down on POSIX: the loader runs these when the
// shared library is loaded and unloaded, as the Windows loader notifies DllMain.
#include "api/application.h"

namespace {

__attribute__((constructor)) void OnModuleLoad() { (void)orv::TheApplication().StartUp(); }

__attribute__((destructor)) void OnModuleUnload() { orv::TheApplication().ShutDown(); }

}  // namespace
