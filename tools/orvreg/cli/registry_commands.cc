// The registry commands: keys and values through the exports, export and
// import.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "cli/output_file.h"
#include "transfer/export_format.h"
#include "transfer/import_plan.h"
#include "cli/progress_line.h"
#include "transfer/registry_importer.h"
#include "transfer/registry_reader.h"
#include "cli/registry_session.h"
#include "streams/stream_image.h"
#include "transfer/text_codec.h"
#include "cli/tool_error.h"

namespace orvreg {
namespace {

using Mode = RegistrySession::Mode;


// A tree and one open registry for the length of a command.
class RegistryCommand {
 public:
  RegistryCommand(const ToolOptions &options, Mode mode)
      : directory_(options.tree, DirectorySession::Existing::kRequired),
        session_(directory_.context(), RequireObject(options), mode) {}

  TKORV_HANDLE handle() const { return session_.handle(); }
  RegistrySession &session() { return session_; }
  ORVDIR_CONTEXT context() const { return directory_.context(); }

 private:
  DirectorySession directory_;
  RegistrySession session_;
};

Mode ModeFor(bool multi_value) { return multi_value ? Mode::kMultiValue : Mode::kSingleValue; }

std::string Where(const std::string &key) { return "key " + QuoteName(key); }
std::string Where(const std::string &key, const std::string &value) {
  return "value " + QuoteName(value) + " of key " + QuoteName(key);
}

void Check(int32_t rc, const std::string &what) {
  if (rc != TKORV_OK) throw ToolError::FromCode(what, rc);
}

std::string ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot open " + path + ": " + std::generic_category().message(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw ToolError("cannot read " + path);
  return bytes.str();
}

std::string DataFrom(const DataSource &source) {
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
  return ReadWholeFile(*source.file);
}

// The exports take a 16-bit length; anything longer is refused here rather
// than cut to its low 16 bits.
uint16_t LengthOf(const std::string &data) {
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

const std::string &RequireObject(const ToolOptions &options) {
  if (options.object.empty()) {
    throw ToolError("this command works on a registry object: give --object NAME",
                    ToolError::kUsage);
  }
  return options.object;
}

void RunKeys(const ToolOptions &options, bool quoted, std::ostream &out) {
  RegistryCommand command(options, Mode::kSingleValue);
  for (const std::string &name : ReadKeyNames(command.session())) {
    out << (quoted ? QuoteName(name) : PrintableName(name)) << '\n';
  }
}

void RunValues(const ToolOptions &options, const std::string &key, std::ostream &out) {
  RegistryCommand command(options, Mode::kMultiValue);
  for (const ImageRecord &record : ReadKey(command.session(), key).records) {
    if (!record.is_key_record) out << FormatValueRecord(record) << '\n';
  }
}

void RunGet(const ToolOptions &options, const std::string &key, const std::string &value,
            GetFormat format, bool multi_value, std::ostream &out) {
  RegistryCommand command(options, ModeFor(multi_value));
  char buffer[TKORV_MAX_VALUE_LENGTH];
  uint8_t type = 0;
  uint16_t length = sizeof buffer;
  Check(TKORVGetValue(command.handle(), key.c_str(), value.c_str(), buffer, &type, &length),
        "cannot read " + Where(key, value));
  const std::string_view data(buffer, length);
  switch (format) {
    case GetFormat::kFields:
      out << "type=" << static_cast<int>(type) << " length=" << length
          << " data=" << HexEncode(data) << '\n';
      break;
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
  const std::string data = DataFrom(source);
  uint16_t length = LengthOf(data);
  RegistryCommand command(options, ModeFor(multi_value));
  Check(TKORVWriteValue(command.handle(), key.c_str(), value.c_str(), data.data(), TypeOf(type),
                        &length),
        "cannot write " + Where(key, value));
}

void RunCreateKey(const ToolOptions &options, const std::string &key) {
  RegistryCommand command(options, Mode::kSingleValue);
  Check(TKORVCreateKey(command.handle(), key.c_str()), "cannot create " + Where(key));
}

void RunDeleteKey(const ToolOptions &options, const std::string &key) {
  RegistryCommand command(options, Mode::kSingleValue);
  Check(TKORVDeleteKey(command.handle(), key.c_str()), "cannot delete " + Where(key));
}

void RunDeleteValue(const ToolOptions &options, const std::string &key, const std::string &value,
                    bool multi_value) {
  RegistryCommand command(options, ModeFor(multi_value));
  Check(TKORVDeleteValue(command.handle(), key.c_str(), value.c_str()),
        "cannot delete " + Where(key, value));
}

void RunMultiGet(const ToolOptions &options, const std::string &key, const std::string &value,
                 std::ostream &out) {
  RegistryCommand command(options, Mode::kMultiValue);
  uint8_t type = 0;
  ValueListNode *first = nullptr;
  uint16_t count = 0;
  const int32_t rc =
      TKORVGetMultiValue(command.handle(), key.c_str(), value.c_str(), &type, &first, &count);
  std::unique_ptr<ValueListNode, int32_t (*)(ValueListNode *)> list(first, TKORVFreeValueList);
  Check(rc, "cannot read the instances of " + Where(key, value));
  out << "count=" << count;
  if (count != 0) out << " type=" << static_cast<int>(type);
  out << '\n';
  for (const ValueListNode *node = first; node != nullptr; node = node->next) {
    out << "seq=" << node->sequence << " length=" << node->length << " data="
        << HexEncode(std::string_view(static_cast<const char *>(node->data), node->length))
        << '\n';
  }
}

void RunMultiSet(const ToolOptions &options, const std::string &key, const std::string &value,
                 int type, const std::vector<std::string> &data, bool hex) {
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
  std::vector<ValueListNode> nodes(instances.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].data = instances[i].data();
    nodes[i].length = LengthOf(instances[i]);
    nodes[i].sequence = 0;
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
  RequireUnlocked(directory.context(), object);
  const int32_t rc = TKORVZero(directory.context(), object.c_str());
  // A registry never opened has streams without values: nothing to empty.
  if (rc != ORVDIR_OK && rc != ORVDIR_ERR_NO_SUCH_VALUE) throw ToolError::FromCode("cannot zero the registry of " + QuoteName(object), rc);
}

void RunExport(const ToolOptions &options, const std::string &file, std::ostream &out) {
  RegistryCommand command(options, Mode::kMultiValue);
  const std::string text = FormatExport(ReadRegistryImage(command.session()));
  if (file.empty() || file == "-") {
    out << text;
    return;
  }
  WriteWholeFile(file, text);
}

void RunImport(const ToolOptions &options, const std::string &file, bool merge,
               std::ostream &out) {
  const std::string text = ReadWholeFile(file);
  const ExportParseResult parsed = ParseExport(text);
  if (!parsed.ok()) {
    throw ToolError(file + ":" + std::to_string(parsed.error_line) + ": " + parsed.error);
  }
  ImportPlan plan;
  if (std::optional<PlanFault> fault = PlanImport(parsed.image, &plan)) {
    throw ToolError(file + ":" + std::to_string(fault->line) + ": " + fault->message);
  }

  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string &object = RequireObject(options);
  RequireUnlocked(directory.context(), object);
  RegistrySession session(directory.context(), object, Mode::kMultiValue);
  const bool empty = RegistryImporter::RegistryIsEmpty(session);
  if (!empty && !merge) {
    throw ToolError("the registry of " + QuoteName(object) +
                    " already holds records: zero it first to restore the file exactly, or "
                    "import with --merge");
  }
  if (!empty && !plan.mergeable) {
    throw ToolError(file + ":" + std::to_string(plan.first_unmergeable_line) +
                    ": this value's sequence numbers can only be restored into an empty "
                    "registry; zero it first");
  }

  ProgressLine progress(STDERR_FILENO, "import");
  RegistryImporter importer(directory.context(), &session, &progress);
  importer.Import(plan, empty ? RegistryImporter::Mode::kExact : RegistryImporter::Mode::kMerge);
  out << "imported " << plan.record_count << " records in " << plan.keys.size() << " keys\n";
}

}  // namespace orvreg
