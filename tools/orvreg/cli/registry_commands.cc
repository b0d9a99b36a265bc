// The registry commands: changes through the exports; reads from the
// records of the Data stream (or the exports, for get and multi-get of an
// open registry); export and import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "cli/output_file.h"
#include "transfer/export_format.h"
#include "transfer/import_plan.h"
#include "common/progress_line.h"
#include "transfer/registry_importer.h"
#include "transfer/stream_records.h"
#include "streams/registry_session.h"
#include "cli/registry_view.h"
#include "streams/registry_lock.h"
#include "common/text_codec.h"
#include "common/tool_error.h"

namespace orvreg {
namespace {

using Mode = RegistrySession::Mode;


// A tree and one open registry for the length of a command.
class RegistryCommand {
 public:
  // The tree must exist already, since a command on a registry has no reason to create one. It is
  // opened before RequireObject looks at the options, so when the tree is missing and --object was
  // left out as well, the tree is what gets reported.
  RegistryCommand(const ToolOptions &options, Mode mode)
      : directory_(options.tree, DirectorySession::Existing::kRequired),
        session_(directory_.context(), RequireObject(options), mode, options.notes) {}

  TKORV_HANDLE handle() const { return session_.handle(); }
  RegistrySession &session() { return session_; }
  ORVDIR_CONTEXT context() const { return directory_.context(); }

 private:
  // The order of these two members matters: session_ is built from directory_.context(), so
  // directory_ has to be constructed first, and being declared first it is also destroyed last,
  // after the session that works on its context.
  DirectorySession directory_;
  RegistrySession session_;
};

// Turns a command's multi-value flag into the mode its registry is opened with. RunMultiGet and
// RunMultiSet skip this and ask for kMultiValue directly.
Mode ModeFor(bool multi_value) { return multi_value ? Mode::kMultiValue : Mode::kSingleValue; }

// The exports answer an over-long name with TKORV_ERR_FAILED alone; the
// limits are said here instead.
void CheckNames(const std::string &key, const std::string *value = nullptr) {
  // Sizes are counted in bytes as typed, and a name exactly at the limit passes. The commands call
  // this before opening anything, so a name that is too long is a usage error and leaves the
  // registry untouched.
  if (key.size() > TKORV_MAX_KEY_NAME) {
    throw ToolError("the key name is " + std::to_string(key.size()) +
                        " bytes; a key name holds at most " + std::to_string(TKORV_MAX_KEY_NAME),
                    ToolError::kUsage);
  }
  // Commands that name just a key pass no value. An empty value name is accepted here.
  if (value != nullptr && value->size() > TKORV_MAX_VALUE_NAME) {
    throw ToolError("the value name is " + std::to_string(value->size()) +
                        " bytes; a value name holds at most " +
                        std::to_string(TKORV_MAX_VALUE_NAME),
                    ToolError::kUsage);
  }
}

// These two build the object of an error message; callers put the verb in front, as in "cannot
// delete " + Where(key, value).
std::string Where(const std::string &key) { return "key " + QuoteName(key); }
std::string Where(const std::string &key, const std::string &value) {
  return "value " + QuoteName(value) + " of key " + QuoteName(key);
}

// Suits calls where TKORV_OK is the one good answer. RunZero tests its code by hand because it
// accepts a second one.
void Check(int32_t rc, const std::string &what) {
  if (rc != TKORV_OK) throw ToolError::FromCode(what, rc);
}

// Reads an import file with no size limit. Inserting an empty buffer sets failbit on bytes, not on
// in, so an empty file comes back as an empty string and is left for ParseExport to judge.
std::string ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot open " + path + ": " + std::generic_category().message(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw ToolError("cannot read " + path);
  return bytes.str();
}

// A value holds at most 512 bytes, so no more than one byte past that is
// read: enough to refuse a longer file, without reading a device that never
// ends.
std::string ReadValueFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  // Opening a folder read-only succeeds, and the failure would surface later at read; testing here
  // gives a plainer message. If fstat itself fails, the read loop goes ahead and reports whatever
  // it meets.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ToolError("cannot read " + path + ": it is a folder, not a file");
  }
  std::string data(TKORV_MAX_VALUE_LENGTH + 1, '\0');
  size_t done = 0;
  // A pipe or terminal may hand over fewer bytes than asked, so reading goes on until the buffer
  // is full or the input ends. A signal that interrupts the call just causes another try.
  while (done < data.size()) {
    const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw ToolError("cannot read " + path + ": " + std::strerror(error));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  // With the 512-byte limit, a 600-byte file stops the loop at done = 513 and is refused here,
  // while one of exactly 512 bytes passes.
  if (done > TKORV_MAX_VALUE_LENGTH) {
    throw ToolError::FromCode(path + " holds more than " + std::to_string(TKORV_MAX_VALUE_LENGTH) +
                                  " bytes",
                              TKORV_ERR_VALUE_TOO_LONG);
  }
  // Drops the zero filler: a 5-byte file leaves 5 bytes, not 513.
  data.resize(done);
  return data;
}

std::string DataFrom(const DataSource &source) {
  // Adds up three booleans, so both no source (0) and two or more are refused. An option given
  // with an empty text still counts as given, which is how an empty value can be written.
  const int given = source.text.has_value() + source.hex.has_value() + source.file.has_value();
  if (given != 1) {
    throw ToolError("give the value's data with exactly one of --string, --hex or --file",
                    ToolError::kUsage);
  }
  if (source.text) return *source.text;
  if (source.hex) {
    std::optional<std::string> bytes = HexDecode(*source.hex);
    if (!bytes) throw ToolError("--hex needs hex digits, two a byte", ToolError::kUsage);
    return *bytes;
  }
  // Reached with file set: exactly one source was given, and the other two have been ruled out.
  return ReadValueFile(*source.file);
}

// The exports take a 16-bit length; anything longer is refused here rather
// than cut to its low 16 bits.
uint16_t LengthOf(const std::string &data) {
  // Without this test 65541 bytes would be passed on as a length of 5. Lengths up to 65535 go
  // through, even those above the value limit, and the exports decide on them.
  if (data.size() > 0xFFFF) {
    throw ToolError::FromCode("the data is " + std::to_string(data.size()) + " bytes",
                              TKORV_ERR_VALUE_TOO_LONG);
  }
  return static_cast<uint16_t>(data.size());
}

uint8_t TypeOf(int type) {
  // CLI11 keeps --type within 0..255; the exports judge the rest.
  return static_cast<uint8_t>(type);
}

}  // namespace

// Returns a reference into options, so the caller must keep options alive for as long as it uses
// the name. RunZero and RunImport hold on to it that way.
const std::string &RequireObject(const ToolOptions &options) {
  if (options.object.empty()) {
    throw ToolError("this command works on a registry object: give --object NAME",
                    ToolError::kUsage);
  }
  return options.object;
}

// Reads the records as stored, where RunExport takes the exported form. The quoted flag chooses
// between QuoteName and PrintableName for each line.
void RunKeys(const ToolOptions &options, bool quoted, std::ostream &out) {
  RegistryView view(options, Mode::kSingleValue);
  for (const ExportKey &key : view.records().stored.keys) {
    // The key with the empty name has no line of its own; export shows it.
    if (key.name.empty()) continue;
    out << (quoted ? QuoteName(key.name) : PrintableName(key.name)) << '\n';
  }
}

void RunValues(const ToolOptions &options, const std::string &key, std::ostream &out) {
  CheckNames(key);
  RegistryView view(options, Mode::kMultiValue);
  // The registry keeps its names upper-cased, so the typed key goes through RegistryName first; a
  // key typed in lower case is then found. An unknown key prints nothing and is not an error.
  const ExportKey *found = FindKey(view.records(), RegistryName(key));
  if (found == nullptr) return;
  for (const ExportRecord &record : found->records) {
    // A key's list also contains the record of the key itself, which is not a value and is
    // skipped.
    if (!record.is_key_record) out << FormatValueRecord(record) << '\n';
  }
}

namespace {

// Tells whether data can be shown as text: non-empty and entirely within 0x20 to 0x7E. Empty data
// says no, so RunGet prints it as an empty data= field.
bool Printable(std::string_view data) {
  if (data.empty()) return false;
  for (char c : data) {
    // Holds whether char is signed or not: byte 0xE9 is -23 when signed and fails the first test,
    // or 233 when unsigned and fails the second. Tabs and line ends fail the first test too.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

void RunGet(const ToolOptions &options, const std::string &key, const std::string &value,
            GetFormat format, bool multi_value, std::ostream &out) {
  CheckNames(key, &value);
  RegistryView view(options, ModeFor(multi_value));
  char buffer[TKORV_MAX_VALUE_LENGTH];
  uint8_t type = 0;
  // Goes in as the room in buffer and comes back as the length of the value. The data is not
  // treated as zero-terminated, so the view below is built from this length.
  uint16_t length = sizeof buffer;
  // An open registry answers through its handle; one read straight from
  // its streams through a copy of its records, by the same lookup.
  Check(TKORVGetValue(view.LookupHandle(), key.c_str(), value.c_str(), buffer, &type, &length),
        "cannot read " + Where(key, value));
  const std::string_view data(buffer, length);
  switch (format) {
    case GetFormat::kFields:
    case GetFormat::kHex:
      // Both forms start with type and length. The bytes 41 42 end as a text= field under kFields
      // and as data=4142 under kHex; kFields also falls back to hex when any byte is unprintable.
      out << "type=" << static_cast<int>(type) << " length=" << length;
      if (format == GetFormat::kFields && Printable(data)) {
        out << " text=" << QuoteName(data) << '\n';
      } else {
        out << " data=" << HexEncode(data) << '\n';
      }
      break;
    // Adds a line end for reading on a terminal; kRaw below writes the stored bytes and nothing
    // else, so its output can be saved as an exact copy.
    case GetFormat::kText:
      out << data << '\n';
      break;
    case GetFormat::kRaw:
      out << data;
      break;
  }
}

void RunSet(const ToolOptions &options, const std::string &key, const std::string &value,
            int type, const DataSource &source, bool multi_value) {
  CheckNames(key, &value);
  // The data is gathered and measured before the registry is opened, so a bad option or an
  // unreadable file fails without touching it.
  const std::string data = DataFrom(source);
  uint16_t length = LengthOf(data);
  RegistryCommand command(options, ModeFor(multi_value));
  Check(TKORVWriteValue(command.handle(), key.c_str(), value.c_str(), data.data(), TypeOf(type),
                        &length),
        "cannot write " + Where(key, value));
}

void RunCreateKey(const ToolOptions &options, const std::string &key) {
  CheckNames(key);
  RegistryCommand command(options, Mode::kSingleValue);
  Check(TKORVCreateKey(command.handle(), key.c_str()), "cannot create " + Where(key));
}

void RunDeleteKey(const ToolOptions &options, const std::string &key) {
  CheckNames(key);
  RegistryCommand command(options, Mode::kSingleValue);
  Check(TKORVDeleteKey(command.handle(), key.c_str()), "cannot delete " + Where(key));
}

void RunDeleteValue(const ToolOptions &options, const std::string &key, const std::string &value,
                    bool multi_value) {
  CheckNames(key, &value);
  RegistryCommand command(options, ModeFor(multi_value));
  Check(TKORVDeleteValue(command.handle(), key.c_str(), value.c_str()),
        "cannot delete " + Where(key, value));
}

void RunMultiGet(const ToolOptions &options, const std::string &key, const std::string &value,
                 std::ostream &out) {
  CheckNames(key, &value);
  RegistryView view(options, Mode::kMultiValue);
  struct Instance {
    uint16_t sequence;
    std::string_view data;
  };
  std::vector<Instance> instances;
  uint8_t type = 0;
  size_t count = 0;
  // The export allocates the list, and this owner gives it back through TKORVFreeValueList on
  // every way out, including a throw.
  std::unique_ptr<ValueListNode, int32_t (*)(ValueListNode *)> list(nullptr, TKORVFreeValueList);
  ValueListNode *first = nullptr;
  uint16_t count16 = 0;
  const int32_t rc =
      TKORVGetMultiValue(view.LookupHandle(), key.c_str(), value.c_str(), &type, &first, &count16);
  // Takes ownership before the code is checked, so whatever the call left in first is freed even
  // when Check throws. A null first is fine: unique_ptr does not call its deleter for null.
  list.reset(first);
  Check(rc, "cannot read the instances of " + Where(key, value));
  count = count16;
  for (const ValueListNode *node = first; node != nullptr; node = node->next) {
    // The views point into the list's own memory, without a copy, so list has to outlive
    // instances' last use in the printing loop.
    instances.push_back(
        {node->sequence, std::string_view(static_cast<const char *>(node->data), node->length)});
  }
  out << "count=" << count;
  // With no instances there is no type to report, so the line is just count=0.
  if (count != 0) out << " type=" << static_cast<int>(type);
  out << '\n';
  for (const Instance &instance : instances) {
    out << "seq=" << instance.sequence << " length=" << instance.data.size()
        << " data=" << HexEncode(instance.data) << '\n';
  }
}

void RunMultiSet(const ToolOptions &options, const std::string &key, const std::string &value,
                 int type, const std::vector<std::string> &data, bool hex) {
  CheckNames(key, &value);
  // The nodes built below point into these strings, so this vector must be complete before they
  // are made and stay unchanged until the write returns.
  std::vector<std::string> instances;
  for (const std::string &item : data) {
    if (!hex) {
      instances.push_back(item);
      continue;
    }
    std::optional<std::string> bytes = HexDecode(item);
    if (!bytes) throw ToolError("--hex needs hex digits, two a byte: " + item, ToolError::kUsage);
    instances.push_back(*bytes);
  }
  // Sized once, because each next holds the address of a neighbouring element and growing the
  // vector would move them.
  std::vector<ValueListNode> nodes(instances.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].data = instances[i].data();
    nodes[i].length = LengthOf(instances[i]);
    nodes[i].sequence = 0;
    // Three items give 0 -> 1 -> 2 -> null. An empty vector is passed on as a null list instead.
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  RegistryCommand command(options, Mode::kMultiValue);
  Check(TKORVWriteMultiValue(command.handle(), key.c_str(), value.c_str(), TypeOf(type),
                             nodes.empty() ? nullptr : nodes.data()),
        "cannot write the instances of " + Where(key, value));
}

void RunZero(const ToolOptions &options) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  // TKORVZero works on the context and object name rather than on an open handle, so no session is
  // opened here; the lock test comes first so that a registry in use is refused before anything is
  // emptied.
  RequireUnlocked(directory.context(), object);
  const int32_t rc = TKORVZero(directory.context(), object.c_str());
  // A registry never opened has streams without values: nothing to empty.
  if (rc != ORVDIR_OK && rc != ORVDIR_ERR_NO_SUCH_VALUE) throw ToolError::FromCode("cannot zero the registry of " + QuoteName(object), rc);
}

void RunExport(const ToolOptions &options, const std::string &file, std::ostream &out) {
  RegistryView view(options, Mode::kMultiValue);
  const StreamRecords &records = view.records();
  const std::string text = FormatExport(records.exported);
  if (file.empty() || file == "-") {
    out << text;
  } else {
    WriteWholeFile(file, text);
  }
  if (options.notes != nullptr) {
    for (const std::string &what : records.joined) *options.notes << "orvreg: note: " << what << "\n";
  }
  // The text has already been written in full at this point. The throw still makes the command
  // fail, so a script does not take an inexact export for a faithful one; joined records above are
  // just noted.
  if (!records.inexact.empty()) {
    std::string message = "the export could not write " + std::to_string(records.inexact.size()) +
                          " record(s) as stored:";
    for (const std::string &what : records.inexact) message += "\n  " + what;
    throw ToolError(message);
  }
}

void RunImport(const ToolOptions &options, const std::string &file, bool merge,
               std::ostream &out) {
  const bool from_stdin = file == "-";
  const std::string name = from_stdin ? std::string("(standard input)") : file;
  std::string text;
  if (from_stdin) {
    std::ostringstream bytes;
    bytes << std::cin.rdbuf();
    text = bytes.str();
  } else {
    text = ReadWholeFile(file);
  }
  // The whole file is parsed and planned before the tree is opened, so a fault in its last line is
  // reported as name:line: message with nothing imported.
  const ExportParseResult parsed = ParseExport(text);
  if (!parsed.ok()) {
    throw ToolError(name + ":" + std::to_string(parsed.error_line) + ": " + parsed.error);
  }
  ImportPlan plan;
  if (std::optional<PlanFault> fault = PlanImport(parsed.content, &plan)) {
    throw ToolError(name + ":" + std::to_string(fault->line) + ": " + fault->message);
  }
  // Counts every key or value name that RegistryName would alter. A name that occurs in several
  // records counts each time.
  size_t changed_names = 0;
  for (const ExportKey &key : parsed.content.keys) {
    if (RegistryName(key.name) != key.name) ++changed_names;
    for (const ExportRecord &record : key.records) {
      if (RegistryName(record.value_name) != record.value_name) ++changed_names;
    }
  }

  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  RequireUnlocked(directory.context(), object);
  RegistrySession session(directory.context(), object, Mode::kMultiValue, options.notes);
  const bool empty = RegistryImporter::RegistryIsEmpty(directory.context(), object);
  // An empty registry takes any valid plan. One with records needs --merge, and then also a plan
  // whose sequence numbers do not depend on starting empty. Both refusals come before the importer
  // is made.
  if (!empty && !merge) {
    throw ToolError("the registry of " + QuoteName(object) +
                    " already holds records: zero it first to restore the file exactly, or "
                    "import with --merge");
  }
  if (!empty && !plan.mergeable) {
    throw ToolError(name + ":" + std::to_string(plan.first_unmergeable_line) +
                    ": this value's sequence numbers can only be restored into an empty "
                    "registry; zero it first");
  }

  // Progress goes to standard error, so out carries just the summary line.
  ProgressLine progress(STDERR_FILENO, "import");
  RegistryImporter importer(directory.context(), &session, &progress);
  // The mode follows the state of the registry, not the option: --merge on an empty registry still
  // restores exactly.
  importer.Import(plan, empty ? RegistryImporter::Mode::kExact : RegistryImporter::Mode::kMerge);
  out << "imported " << plan.record_count << " records in " << plan.keys.size() << " keys\n";
  if (changed_names != 0 && options.notes != nullptr) {
    *options.notes << "orvreg: note: " << changed_names << " name(s) in " << name
                   << " were not upper case; they are stored upper-cased, as the registry "
                      "stores every name (code page 1252)\n";
  }
}

}  // namespace orvreg
