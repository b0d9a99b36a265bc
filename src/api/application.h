// application.h - the module's application object.
#ifndef ORV_API_APPLICATION_H
#define ORV_API_APPLICATION_H

namespace orv {

// One per loaded module, named "OrvDLL.dll". It carries the start-up and
// shut-down hooks the module loader runs, and no data of any registry.
class CApplication {
 public:
  static constexpr const char *kName = "OrvDLL.dll";

  const char *Name() const { return kName; }

  // Runs once after the module is loaded and before any export is called:
  // initialises the directory client with two nulls. Loading never fails on
  // the module's account, so this always reports success.
  bool StartUp();

  // Runs when the module is unloaded. It closes no registry and writes back
  // nothing: callers close their registries before they unload the module.
  void ShutDown();

  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// The module's one application object.
CApplication &TheApplication();

}  // namespace orv

#endif  // ORV_API_APPLICATION_H
