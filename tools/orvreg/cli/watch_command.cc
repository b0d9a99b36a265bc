// watch_command.cc - OrvWatch* from the command line, one line per change.
#include "cli/watch_command.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <memory>

#include "cli/directory_session.h"
#include "common/tool_error.h"
#include "transfer/export_format.h"
#include "common/text_codec.h"

namespace orvreg {
namespace {

// Both added kinds share one word, since FormatWatchChange tells keys from values later in the
// line. Any kind not named here reads as "removed".
const char *Verb(int32_t kind) {
  switch (kind) {
    case ORVWATCH_KEY_ADDED:
    case ORVWATCH_VALUE_ADDED: return "added";
    case ORVWATCH_VALUE_CHANGED: return "changed";
    default: return "removed";
  }
}

// The watch, freed on every way out.
class WatchHandle {
 public:
  WatchHandle(ORVDIR_CONTEXT context, const std::string &object, const std::string &key) {
    const int32_t rc = OrvWatchCreate(context, object.c_str(), key.c_str(), 0, &handle_);
    if (rc == ORVDIR_ERR_NO_SUCH_OBJECT) {
      throw ToolError("there is no object " + QuoteName(object));
    }
    // The key comes from the command line, so this counts as a usage error, with status 2 instead
    // of 1.
    if (rc == ORVDIR_ERR_BAD_NAME) {
      throw ToolError("the key name is longer than " + std::to_string(TKORV_MAX_KEY_NAME) +
                          " bytes",
                      ToolError::kUsage);
    }
    if (rc != ORVDIR_OK) {
      throw ToolError::FromCode("cannot watch the registry of " + QuoteName(object), rc);
    }
  }
  ~WatchHandle() { OrvWatchFree(handle_); }
  WatchHandle(const WatchHandle &) = delete;
  WatchHandle &operator=(const WatchHandle &) = delete;
  ORVWATCH_HANDLE get() const { return handle_; }

 private:
  ORVWATCH_HANDLE handle_ = nullptr;
};

}  // namespace

std::string FormatWatchChange(const OrvWatchChange &change) {
  std::string line = std::string(Verb(change.kind)) + " [" + QuoteName(change.key) + "] ";
  // A key change ends here; the value, type, sequence and data fields are read only for value
  // instances.
  if (change.kind == ORVWATCH_KEY_ADDED || change.kind == ORVWATCH_KEY_REMOVED) {
    return line + "key";
  }
  ExportRecord record;
  record.value_name = change.value;
  record.type = change.type;
  record.sequence = change.sequence;
  // The length is passed along because value data may hold zero bytes, which would end a plain C
  // string early.
  record.data.assign(reinterpret_cast<const char *>(change.data), change.length);
  return line + FormatValueRecord(record);
}

void RunWatch(const ToolOptions &options, const std::string &key, bool once,
              double timeout_seconds, std::ostream &out) {
  // The negated test also refuses NaN, for which every comparison is false. The upper bound keeps
  // the milliseconds within int32_t: 24 days are 2073600000 ms, below 2147483647, while 25 days
  // would be 2160000000.
  if (!(timeout_seconds >= 0) || timeout_seconds > 86400.0 * 24) {
    throw ToolError("--timeout takes a number of seconds from 0 to 2073600", ToolError::kUsage);
  }
  const std::string &object = RequireObject(options);
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  // Declared after directory, so it is destroyed first and the watch is freed while its context is
  // still open.
  WatchHandle watch(directory.context(), object, key);
  // Rounding up keeps a tiny timeout from becoming 0: 0.0004 s is 0.4 ms and waits 1 ms. A timeout
  // of 0 waits without limit.
  const int32_t wait = timeout_seconds > 0
                           ? static_cast<int32_t>(std::ceil(timeout_seconds * 1000))
                           : ORVWATCH_FOREVER;
  for (;;) {
    OrvWatchEvents *events = nullptr;
    // Each pass waits the full time again, so the timeout measures quiet since the last list, not
    // the whole run.
    const int32_t rc = OrvWatchWait(watch.get(), wait, &events);
    if (rc == ORVWATCH_TIMED_OUT || rc == ORVWATCH_CANCELLED) return;
    if (rc != ORVDIR_OK) throw ToolError::FromCode("the watch failed", rc);
    // The whole list is gathered first, so the events can be freed before the output is written
    // and checked.
    std::string text;
    if ((events->flags & ORVWATCH_RESET) != 0) text += "reset\n";
    for (const OrvWatchChange *change = events->first; change != nullptr; change = change->next) {
      text += FormatWatchChange(*change);
      text += '\n';
    }
    OrvWatchFreeEvents(events);
    out << text << std::flush;
    // Tested after the flush, so a reader that has gone away ends the watch instead of leaving it
    // running unheard.
    if (!out) throw ToolError("cannot write the changes");
    if (once) return;
  }
}

void AddWatchCommand(CLI::App *app, const ToolOptions &options, std::ostream &out,
                     const std::function<void(std::function<void()>)> &then) {
  struct Arguments {
    std::string key;
    bool once = false;
    double timeout = 0;
  };
  // Parsing happens after this function returns, so the option targets live on the heap, kept by
  // the callback's copy of the pointer. options and out are held by reference and must outlive the
  // callback.
  auto arguments = std::make_shared<Arguments>();
  CLI::App *watch = app->add_subcommand(
      "watch",
      "print each change of the registry below KEY as it is committed, one line per key or "
      "value instance in the export text's form (added, changed or removed, then the key's "
      "section and its record's line); reads the streams without their lock");
  watch->add_option("KEY", arguments->key, "the key to watch with all below it (default: all)");
  watch->add_flag("--once", arguments->once, "stop after the first changes");
  watch->add_option("--timeout", arguments->timeout,
                    "stop once S seconds pass without a change (default: never)")
      ->type_name("S");
  watch->callback([&options, &out, then, arguments] {
    then([&options, &out, arguments] {
      RunWatch(options, arguments->key, arguments->once, arguments->timeout, out);
    });
  });
}

}  // namespace orvreg
