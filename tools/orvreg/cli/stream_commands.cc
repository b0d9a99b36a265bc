// The stream commands: check, rebuild-index and dump.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "common/progress_line.h"
#include "common/text_codec.h"
#include "common/tool_error.h"
#include "directory/local/local_tree_store.h"
#include "directory/name_codec.h"
#include "platform/winapi.h"
#include "streams/index_rebuild.h"
#include "streams/registry_check.h"
#include "streams/registry_session.h"
#include "streams/stream_bytes.h"
#include "streams/stream_dump.h"

namespace orvreg {
namespace {

// The tree strings the directory client does not take for a folder.
bool IsLocalTree(const std::string &tree) {
  return tree != ORVDIR_MEMORY_TREE && tree.find("://") == std::string::npos;
}

// The registry's lock, taken for reading when the Index stream has a value
// that can be opened for writing.
// On a directory server nothing is locked or written: the streams are read
// as one commit of theirs while a read-only open keeps it, and a holder is
// only looked at.
class ReadLock {
 public:
  ReadLock(ORVDIR_CONTEXT context, const std::string &object, bool networked) {
    const int32_t rc = OrvDirOpenStream(context, object.c_str(), kIndexStream,
                                        networked ? ORVDIR_ACCESS_READ : ORVDIR_ACCESS_READ_WRITE,
                                        &stream_);
    if (rc == ORVDIR_ERR_NO_SUCH_OBJECT) throw ToolError::FromCode("cannot check " + QuoteName(object), rc);
    if (rc != ORVDIR_OK) {
      stream_ = ORVDIR_INVALID_STREAM;
      return;
    }
    if (networked) {
      held_elsewhere_ = OrvDirIsStreamLocked(context, object.c_str(), kIndexStream) == 1;
      return;
    }
    if (OrvDirLockStream(stream_) == ORVDIR_ERR_LOCKED) {
      (void)CloseHandle(stream_);
      stream_ = ORVDIR_INVALID_STREAM;
      held_elsewhere_ = true;
    }
  }
  // Another program holds the lock: what is read may be a change half made.
  bool held_elsewhere() const { return held_elsewhere_; }
  ~ReadLock() {
    if (stream_ != ORVDIR_INVALID_STREAM) (void)CloseHandle(stream_);
  }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;

 private:
  ORVDIR_STREAM stream_ = ORVDIR_INVALID_STREAM;
  bool held_elsewhere_ = false;
};

}  // namespace

void RunRebuildIndex(const ToolOptions &options, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  ProgressLine progress(STDERR_FILENO, "rebuild-index");
  progress.Update(0, 1);
  const RebuildOutcome outcome = RebuildIndex(directory.context(), object);
  progress.Finish();
  out << "rebuilt the index from " << outcome.live_records << " live records";
  if (outcome.data_bytes_cut > 0) {
    out << "; cut " << outcome.data_bytes_cut
        << " bytes of a slot cut short at the end of the Data stream";
  }
  out << '\n';
}

void RunDump(const ToolOptions &options, bool data, bool index, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  if (data) DumpDataStream(ReadStreamBytes(directory.context(), object, kDataStream), out);
  if (index) DumpIndexStream(ReadStreamBytes(directory.context(), object, kIndexStream), out);
}

int RunCheck(const ToolOptions &options, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  // Held while both streams are read, so no writer changes them half way.
  // An Index stream without a value has no holder, and a read-only object
  // refuses the writable open a lock needs but has no writer either; both
  // are read without it, and nothing about the object changes.
  ReadLock lock(directory.context(), object, directory.networked());
  // What the store itself finds (entries that lie, chunks missing, cut
  // short or too long), and the bytes that could not be read because of it.
  std::vector<std::string> store_faults;
  for (const std::string &problem : StoreProblems(directory.context(), object)) {
    store_faults.push_back("Directory: " + problem);
  }
  StreamBytes data, index;
  try {
    data = ReadStreamBytes(directory.context(), object, kDataStream);
    index = ReadStreamBytes(directory.context(), object, kIndexStream);
  } catch (const ToolError &error) {
    // Streams the store cannot open because of the damage it named.
    if (store_faults.empty()) throw;
    for (const std::string &fault : store_faults) out << fault << '\n';
    throw ToolError(error.what());
  }
  ProgressLine progress(STDERR_FILENO, "check");
  RegistryCheckReport report = CheckRegistry(data, index, &progress);
  for (const auto &[copy, name] : {std::pair<const StreamBytes *, const char *>{&data, "Data"},
                                    {&index, "Index"}}) {
    for (const auto &[from, to] : copy->unreadable) {
      store_faults.push_back("Directory: bytes " + std::to_string(from) + " to " +
                             std::to_string(to) + " of the " + name + " stream cannot be read");
    }
  }
  report.faults.insert(report.faults.begin(), store_faults.begin(), store_faults.end());
  // In a local tree a stream without a value is a file that is not there
  // yet; without the folder that holds those files no stream can ever get
  // one, and every open fails.
  if (IsLocalTree(options.tree) && (!data.has_value || !index.has_value)) {
    const std::filesystem::path values = std::filesystem::path(options.tree) /
                                         orv::LocalTreeStore::kObjectsFolder /
                                         orv::NameCodec::Encode(object) /
                                         orv::LocalTreeStore::kValuesFolder;
    std::error_code ec;
    if (!std::filesystem::is_directory(values, ec)) {
      report.faults.insert(report.faults.begin(),
                           "Directory: the object has no folder " + values.string() +
                               " for its stream values, so no stream can be given one and "
                               "every open fails.");
    }
  }
  for (const std::string &fault : report.faults) out << fault << '\n';
  for (const std::string &note : report.notes) out << "note: " << note << '\n';
  out << report.live_records << " live records, " << report.index_entries << " index entries: ";
  if (report.sound()) {
    out << "sound\n";
    return 0;
  }
  if (lock.held_elsewhere()) {
    // Faults seen beside a writer may be its changes in progress: a sound
    // registry is never called damaged.
    out << report.faults.size() << (report.faults.size() == 1 ? " fault" : " faults")
        << " seen while another program had the registry open\n";
    throw ToolError("the registry of " + QuoteName(object) +
                        " is in use by another program, which may be changing it: run check "
                        "again once it is closed",
                    ToolError::kInUse);
  }
  out << report.faults.size() << (report.faults.size() == 1 ? " fault\n" : " faults\n");
  return ToolError::kFailed;
}

}  // namespace orvreg
