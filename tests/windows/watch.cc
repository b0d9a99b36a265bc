/*
 * The watch through ORVWATCH.dll, called as a Windows program calls it
 * (orvwatch.h's __stdcall exports, bound through the import library): the
 * table of changes each export must give, the one the Linux suite runs
 * (tests/support/watch_cases.h), on a local tree, on ":memory:" and, given an LDAP tree, there too; the
 * descriptor as an event HANDLE; a cancel from another thread; and an object
 * removed while it is watched.
 */
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "orvwatch.h"
#include "support/watch_cases.h"
#include "support/watch_events.h"
#include "temporary_tree.h"
#include "tkorv.h"

namespace {

namespace watch_cases = orv::test_support::watch_cases;
using orv::test_support::CollectChanges;
using watch_cases::kObject;
using watch_cases::kWatched;
using namespace std::chrono_literals;

// Upper bound on the wait for changes that must come, so a slow tree has ten seconds before a
// check fails. It is spent in full only when something is missing, unlike kQuiet, which every
// passing quiet check waits out.
constexpr auto kEventLimit = 10s;
// How long a watch must stay quiet once it has given a case's changes.
constexpr std::chrono::milliseconds kQuiet{300};

// Filled once by main before any Registry exists; local trees are folders beneath it.
char g_scratch[MAX_PATH];
// Incremented before use, so the first local registry lives in "tree-1", the next in "tree-2", and
// no case sees what an earlier one wrote.
int g_trees = 0;

// Puts each line on its own indented row, starting with the line break, so a message can append
// the result directly after a word such as "gave".
std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += "\n    " + line;
  return text.empty() ? " (none)" : text;
}

// A context of its own on a fresh tree, with the object's registry open in
// multi-value mode and filled as every case expects.
// The trees the checks run on: a fresh local tree, ":memory:", or the one
// LDAP tree of the run (given on the command line), where the object is
// removed and made again for each registry.
enum class Kind { kLocal, kMemory, kLdap };
const char *g_ldap_tree = nullptr;

// The constructor runs its setup as a chain: each step starts only while failed_ is empty, so
// failed_ keeps the first failure and later calls never run on a context or handle that was not
// obtained. Nothing is thrown; a check must look at failed() before it uses context() or handle().
class Registry {
 public:
  explicit Registry(Kind kind) {
    if (kind == Kind::kMemory) {
      tree_ = ":memory:";
    } else if (kind == Kind::kLdap) {
      // Needs a non-null g_ldap_tree, since a std::string cannot be assigned from null; main skips
      // the LDAP kind when no tree was given.
      tree_ = g_ldap_tree;
    } else {
      tree_ = std::string(g_scratch) + "\\tree-" + std::to_string(++g_trees);
    }
    failed_ = watch_cases::Expect("OrvDirCreateContext " + tree_,
                                  OrvDirCreateContext(tree_.c_str(), &context_));
    // An LDAP tree keeps its class and schema from the registry before.
    const bool again = kind == Kind::kLdap;
    if (failed_.empty()) {
      const int32_t made = OrvDirCreateClass(context_, "User");
      // Only the shared LDAP tree may already hold the class. On a fresh local or memory tree the
      // same answer counts as a failure.
      if (!(again && made == ORVDIR_ERR_ALREADY_EXISTS)) {
        failed_ = watch_cases::Expect("OrvDirCreateClass", made);
      }
    }
    if (failed_.empty()) {
      const int32_t updated = TKORVUpdateSchemaClass(context_, "User");
      if (!(again && updated == TKORV_ERR_ALREADY_IN_CLASS)) {
        failed_ = watch_cases::Expect("TKORVUpdateSchemaClass", updated);
      }
    }
    // The result is dropped because the first registry of a run may find no object to remove. If
    // an object does stay behind, the checked OrvDirCreateObject below is what has to report it.
    if (failed_.empty() && again) (void)OrvDirRemoveObject(context_, kObject);
    if (failed_.empty()) {
      failed_ = watch_cases::Expect("OrvDirCreateObject",
                                    OrvDirCreateObject(context_, kObject, "User"));
    }
    if (failed_.empty()) {
      failed_ = watch_cases::Expect("TKORVOpen",
                                    TKORVOpen(context_, kObject, &h_, TKORV_OPEN_MULTI_VALUE));
    }
    if (failed_.empty()) failed_ = watch_cases::Fill(h_);
  }
  // Closes the registry before freeing the context it was opened on. Both members start out empty,
  // so a setup that stopped halfway releases just what it obtained.
  ~Registry() {
    if (h_ != nullptr) TKORVClose(h_);
    if (context_ != 0) OrvDirFreeContext(context_);
  }
  // A copy would close the same handle and free the same context a second time.
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // "" once ready, else the call that failed.
  const std::string &failed() const { return failed_; }
  ORVDIR_CONTEXT context() const { return context_; }
  // Returned by reference so that CheckRemovedObject can close the handle early and set it to
  // null, which keeps the destructor from closing it again.
  TKORV_HANDLE &handle() { return h_; }

 private:
  std::string tree_;
  std::string failed_;
  ORVDIR_CONTEXT context_ = 0;
  TKORV_HANDLE h_ = nullptr;
};

// Frees the watch on every way out.
class Watch {
 public:
  Watch(ORVDIR_CONTEXT context, const char *key)
      : result_(OrvWatchCreate(context, kObject, key, 0, &handle_)) {}
  ~Watch() {
    if (handle_ != nullptr) OrvWatchFree(handle_);
  }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
  int32_t result() const { return result_; }
  ORVWATCH_HANDLE get() const { return handle_; }

 private:
  // Must stay declared above result_. Members are initialised in declaration order, and result_'s
  // initialiser calls OrvWatchCreate, which writes the handle here; the other way round, the
  // nullptr would overwrite the new handle and the watch would never be freed.
  ORVWATCH_HANDLE handle_ = nullptr;
  int32_t result_;
};

// Every case gets its own registry and watch, so the changes of one case cannot turn up in the
// next. A failed setup ends the whole table, as it takes nothing from the case and would be the
// same for the rest; a failed watch skips only its case.
void CheckChangeTable(Kind kind, const char *tree) {
  for (const watch_cases::ChangeCase &c : watch_cases::ChangeCases()) {
    Registry registry(kind);
    CHECK(registry.failed().empty(), "%s, %s: %s", tree, c.name, registry.failed().c_str());
    if (!registry.failed().empty()) return;
    // Created after the registry is filled and before the change is made, so the filling is
    // already over when watching begins.
    Watch watch(registry.context(), kWatched);
    CHECK(watch.result() == 0, "%s, %s: OrvWatchCreate gave %ld", tree, c.name,
          (long)watch.result());
    if (watch.result() != 0) continue;
    const std::string changed = c.change(registry.context(), registry.handle());
    CHECK(changed.empty(), "%s, %s: %s", tree, c.name, changed.c_str());
    if (c.expected.empty()) {
      OrvWatchEvents *events = nullptr;
      // Here the timeout is the passing result, so each case without expected changes takes the
      // full two seconds.
      const int32_t waited = OrvWatchWait(watch.get(), 2000, &events);
      CHECK(waited == ORVWATCH_TIMED_OUT, "%s, %s: a change beside the key woke the watch (%ld)",
            tree, c.name, (long)waited);
      if (waited == 0) OrvWatchFreeEvents(events);
      continue;
    }
    const auto got = CollectChanges(watch.get(), c.expected.size(), kEventLimit);
    CHECK(got.lines == c.expected, "%s, %s: the watch gave%s\n  not%s", tree, c.name,
          Joined(got.lines).c_str(), Joined(c.expected).c_str());
    // Comparing the lines alone would not notice a split: two expected changes delivered in two
    // lists give the same lines, but fail here.
    CHECK(got.lists == 1, "%s, %s: one export's changes came as %d lists", tree, c.name,
          got.lists);
    CHECK(!got.reset, "%s, %s: flagged as a reset", tree, c.name);
    const auto more = CollectChanges(watch.get(), 1, kQuiet);
    CHECK(more.lines.empty(), "%s, %s: more changes followed:%s", tree, c.name,
          Joined(more.lines).c_str());
  }
}

// Follows the descriptor through one cycle: unsignalled at first, still so after a write outside
// the watched key, signalled by a write inside it, and unsignalled again once OrvWatchWait has
// taken the changes.
void CheckDescriptor(Kind kind, const char *tree) {
  Registry registry(kind);
  CHECK(registry.failed().empty(), "%s: %s", tree, registry.failed().c_str());
  if (!registry.failed().empty()) return;
  Watch watch(registry.context(), kWatched);
  CHECK(watch.result() == 0, "%s: OrvWatchCreate gave %ld", tree, (long)watch.result());
  if (watch.result() != 0) return;
  ORVWATCH_DESCRIPTOR ready = nullptr;
  CHECK(OrvWatchDescriptor(watch.get(), &ready) == 0 && ready != nullptr,
        "%s: no descriptor", tree);
  if (ready == nullptr) return;
  CHECK(WaitForSingleObject(ready, 0) == WAIT_TIMEOUT, "%s: signalled before any change", tree);
  std::string wrote = watch_cases::Write(registry.handle(), "Elsewhere", "V", 208, "x");
  CHECK(wrote.empty(), "%s: %s", tree, wrote.c_str());
  CHECK(WaitForSingleObject(ready, (DWORD)kQuiet.count()) == WAIT_TIMEOUT,
        "%s: a change beside the key signalled the descriptor", tree);
  wrote = watch_cases::Write(registry.handle(), "Software\\Acme", "Path", 208, "/new");
  CHECK(wrote.empty(), "%s: %s", tree, wrote.c_str());
  const DWORD limit = (DWORD)std::chrono::milliseconds(kEventLimit).count();
  CHECK(WaitForSingleObject(ready, limit) == WAIT_OBJECT_0, "%s: not signalled by a change", tree);
  // A successful wait resets an auto-reset event, so this second wait passes only if the signal
  // lasts until the changes are taken.
  CHECK(WaitForSingleObject(ready, 0) == WAIT_OBJECT_0,
        "%s: a wait on the descriptor took its signal", tree);
  OrvWatchEvents *events = nullptr;
  // With a timeout of 0 the change has to be ready already: a signalled descriptor promises a list
  // without further waiting.
  const int32_t waited = OrvWatchWait(watch.get(), 0, &events);
  CHECK(waited == 0, "%s: signalled, yet a wait gave %ld", tree, (long)waited);
  if (waited == 0) {
    CHECK(events->count == 1, "%s: %lu changes, not 1", tree, (unsigned long)events->count);
    CHECK(OrvWatchFreeEvents(events) == 0, "%s: freeing the list", tree);
  }
  CHECK(WaitForSingleObject(ready, 0) == WAIT_TIMEOUT, "%s: still signalled once taken", tree);

  // Starts as a valid descriptor, so finding it null afterwards proves that the refused call
  // cleared it. Its own address serves as the watch handle, a pointer OrvWatchCreate never
  // returned.
  ORVWATCH_DESCRIPTOR none = ready;
  CHECK(OrvWatchDescriptor(watch.get(), nullptr) == ORVDIR_ERR_BAD_ARGUMENT,
        "%s: a null out pointer", tree);
  CHECK(OrvWatchDescriptor(reinterpret_cast<ORVWATCH_HANDLE>(&none), &none) ==
                ORVDIR_ERR_BAD_ARGUMENT &&
            none == nullptr,
        "%s: a foreign watch gave a descriptor", tree);
}

void CheckCancel(Kind kind, const char *tree) {
  Registry registry(kind);
  CHECK(registry.failed().empty(), "%s: %s", tree, registry.failed().c_str());
  if (!registry.failed().empty()) return;
  Watch watch(registry.context(), kWatched);
  CHECK(watch.result() == 0, "%s: OrvWatchCreate gave %ld", tree, (long)watch.result());
  if (watch.result() != 0) return;
  int32_t waited = 0;
  // The thread writes waited and the main thread reads it only after join, so it needs no lock.
  std::thread waiter([&] {
    OrvWatchEvents *events = nullptr;
    waited = OrvWatchWait(watch.get(), ORVWATCH_FOREVER, &events);
    if (waited == 0) OrvWatchFreeEvents(events);
  });
  // Gives the thread time to enter its wait, but does not guarantee it. If the cancel comes first
  // the result is the same, because a cancelled watch also answers later waits with
  // ORVWATCH_CANCELLED, as checked below.
  std::this_thread::sleep_for(100ms);
  CHECK(OrvWatchCancel(watch.get()) == 0, "%s: OrvWatchCancel", tree);
  waiter.join();
  CHECK(waited == ORVWATCH_CANCELLED, "%s: the waiting thread got %ld", tree, (long)waited);
  OrvWatchEvents *events = nullptr;
  CHECK(OrvWatchWait(watch.get(), 0, &events) == ORVWATCH_CANCELLED && events == nullptr,
        "%s: a later wait is not cancelled", tree);
  ORVWATCH_DESCRIPTOR ready = nullptr;
  CHECK(OrvWatchDescriptor(watch.get(), &ready) == 0 && ready != nullptr &&
            WaitForSingleObject(ready, 0) == WAIT_OBJECT_0,
        "%s: a cancelled watch's descriptor is not signalled", tree);
}

// On ":memory:" the watch reports the removal. A local tree's watch holds
// the object's values folder open, which a removal must claim alone: the
// removal is refused and changes nothing until the watch is freed.
void CheckRemovedObject(Kind kind, const char *tree) {
  Registry registry(kind);
  CHECK(registry.failed().empty(), "%s: %s", tree, registry.failed().c_str());
  if (!registry.failed().empty()) return;
  // Held by pointer so the local branch can free the watch midway while the registry's context
  // stays open. Being declared after registry, it is also destroyed first on the early returns.
  auto watch = std::make_unique<Watch>(registry.context(), "Software\\Acme\\Sub");
  CHECK(watch->result() == 0, "%s: OrvWatchCreate gave %ld", tree, (long)watch->result());
  if (watch->result() != 0) return;
  // With the registry handle closed, the watch is the only thing here that still holds the object
  // when its removal is tried.
  CHECK(TKORVClose(registry.handle()) == 0, "%s: TKORVClose", tree);
  registry.handle() = nullptr;
  const int32_t removed = OrvDirRemoveObject(registry.context(), kObject);
  // Taken for LDAP as well as for ":memory:". The value's removal must be reported before its
  // key's, with the key path in upper case although the watch was opened on "Software\\Acme\\Sub".
  if (kind != Kind::kLocal) {
    CHECK(removed == 0, "%s: removing the watched object gave %ld", tree, (long)removed);
    const auto got = CollectChanges(watch->get(), 2, kEventLimit);
    const std::vector<std::string> expected = {"value- SOFTWARE\\ACME\\SUB MODE 209 0 on",
                                               "key- SOFTWARE\\ACME\\SUB"};
    CHECK(got.lines == expected, "%s: the watch gave%s", tree, Joined(got.lines).c_str());
    return;
  }
  CHECK(removed == ORVDIR_ERR_IO, "%s: removing the watched object gave %ld", tree,
        (long)removed);
  TKORV_HANDLE h = nullptr;
  CHECK(TKORVOpen(registry.context(), kObject, &h, 0) == 0, "%s: the refused removal took the registry", tree);
  if (h != nullptr) {
    char buffer[TKORV_MAX_VALUE_LENGTH];
    uint8_t type = 0;
    // Passes the buffer's size in and takes the value's length back; the text is then built from
    // that length, so no terminating zero is relied on.
    uint16_t length = sizeof buffer;
    CHECK(TKORVGetValue(h, "Software\\Acme\\Sub", "Mode", buffer, &type, &length) == 0 &&
              std::string(buffer, length) == "on",
          "%s: the refused removal changed the registry", tree);
    TKORVClose(h);
  }
  watch.reset();
  // The same call that was refused above now has to succeed, which shows that the watch alone
  // stood in its way.
  CHECK(OrvDirRemoveObject(registry.context(), kObject) == 0,
        "%s: the removal is still refused once the watch is freed", tree);
}

}  // namespace

int main(int argc, char **argv) {
  // With an LDAP tree (with_ldap_server.sh gives it), the checks run there too.
  if (argc == 2) g_ldap_tree = argv[1];
  if (!TemporaryTreeName("orv-watch", g_scratch) || !CreateDirectoryA(g_scratch, nullptr)) {
    printf("no temporary folder\n");
    return 1;
  }
  const struct {
    Kind kind;
    const char *name;
  } trees[] = {{Kind::kLocal, "local tree"}, {Kind::kMemory, ":memory:"}, {Kind::kLdap, "LDAP"}};
  for (const auto &tree : trees) {
    // Without exactly one argument g_ldap_tree stays null and the LDAP row is passed over, leaving
    // the local and memory trees.
    if (tree.kind == Kind::kLdap && g_ldap_tree == nullptr) continue;
    CheckChangeTable(tree.kind, tree.name);
    CheckDescriptor(tree.kind, tree.name);
    CheckCancel(tree.kind, tree.name);
    CheckRemovedObject(tree.kind, tree.name);
  }
  // Each check has destroyed its registry and watch by the time it returns, so their handles are
  // released before the folder is deleted.
  RemoveTree(g_scratch);
  return check_finish("windows_watch");
}
