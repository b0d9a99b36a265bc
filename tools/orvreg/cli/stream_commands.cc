// The stream commands: check, rebuild-index and dump.
#include <unistd.h>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "cli/progress_line.h"
#include "streams/registry_check.h"
#include "cli/registry_session.h"
#include "streams/stream_dump.h"
#include "streams/stream_image.h"
#include "cli/tool_error.h"

namespace orvreg {

void RunRebuildIndex(const ToolOptions &options) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  RequireUnlocked(directory.context(), object);
  // Open first, so that an object that is no registry is refused before its
  // index is touched.
  { RegistrySession probe(directory.context(), object, RegistrySession::Mode::kSingleValue); }
  ProgressLine progress(STDERR_FILENO, "rebuild-index");
  progress.Update(0, 1);
  EmptyStream(directory.context(), object, kIndexStream);
  // An empty Index stream is given a fresh header on open and filled from
  // the live records of the Data stream.
  RegistrySession session(directory.context(), object, RegistrySession::Mode::kSingleValue);
  session.Close();
  progress.Update(1, 1);
}

void RunDump(const ToolOptions &options, bool data, bool index, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  if (data) DumpDataStream(ReadStreamImage(directory.context(), object, kDataStream), out);
  if (index) DumpIndexStream(ReadStreamImage(directory.context(), object, kIndexStream), out);
}

int RunCheck(const ToolOptions &options, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  const StreamImage data = ReadStreamImage(directory.context(), object, kDataStream);
  const StreamImage index = ReadStreamImage(directory.context(), object, kIndexStream);
  ProgressLine progress(STDERR_FILENO, "check");
  const RegistryCheckReport report = CheckRegistry(data, index, &progress);
  for (const std::string &fault : report.faults) out << fault << '\n';
  for (const std::string &note : report.notes) out << "note: " << note << '\n';
  out << report.live_records << " live records, " << report.index_entries << " index entries: ";
  if (report.sound()) {
    out << "sound\n";
    return 0;
  }
  out << report.faults.size() << (report.faults.size() == 1 ? " fault\n" : " faults\n");
  return ToolError::kFailed;
}

}  // namespace orvreg
