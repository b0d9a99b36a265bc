// watch_command.h - `orvreg watch`: one line per change of a registry.
#ifndef ORVREG_WATCH_COMMAND_H
#define ORVREG_WATCH_COMMAND_H

#include <functional>
#include <ostream>
#include <string>

#include "cli/commands.h"
#include "orvwatch.h"

namespace CLI {
class App;
}

namespace orvreg {

// One change in the export text's form: the key's section header, then the
// key record's line or the value instance's line, after what happened:
//
//   added ["SOFTWARE\\ACME"] key
//   added ["SOFTWARE\\ACME"] "PATH" type=208 seq=0 data=2f6f7074
//   changed ["SOFTWARE\\ACME"] "PATH" type=208 seq=0 data=2f757372
//   removed ["SOFTWARE\\ACME"] "PATH" type=208 seq=0 data=2f757372
//
// A removed instance shows what it held. A list flagged ORVWATCH_RESET
// starts with the line "reset".
std::string FormatWatchChange(const OrvWatchChange &change);

// Watches the registry of options.object below key and writes every change
// to out as it comes, flushed after each list: with once, only the first
// list; with timeout_seconds > 0, until that long passes without a change.
void RunWatch(const ToolOptions &options, const std::string &key, bool once,
              double timeout_seconds, std::ostream &out);

// Adds the `watch` command to app; the chosen command's work goes to then.
void AddWatchCommand(CLI::App *app, const ToolOptions &options, std::ostream &out,
                     const std::function<void(std::function<void()>)> &then);

}  // namespace orvreg

#endif  // ORVREG_WATCH_COMMAND_H
