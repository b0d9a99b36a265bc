// command_reference.h - every command and option of orvreg, read from the
// same CLI11 command line the tool parses, for the pages written from it.
#ifndef ORVREG_COMMAND_REFERENCE_H
#define ORVREG_COMMAND_REFERENCE_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orvreg {

struct OptionEntry {
  std::vector<std::string> names;  // with their dashes: "-t", "--type"
  std::string value;               // "INT", "TEXT"; empty for a flag
  std::string default_value;       // empty when there is none
  std::string description;
  bool required = false;
  std::vector<std::string> excludes;  // the long (else short) names it cannot go with
};

struct ArgumentEntry {
  std::string name;  // "KEY"
  std::string description;
  bool required = false;
  bool repeated = false;  // takes any number of words
};

struct CommandEntry {
  std::vector<std::string> path;  // {"object", "create"}; empty for the tool itself
  std::string description;
  std::vector<ArgumentEntry> arguments;
  std::vector<OptionEntry> options;
  std::vector<std::string> subcommands;

  std::string Name() const;  // "object create"; "" for the tool
};

class CommandReference {
 public:
  // The tool first, then every command depth-first in the order of --help.
  explicit CommandReference(const CLI::App &app);

  const std::vector<CommandEntry> &commands() const { return commands_; }

 private:
  void Add(const CLI::App &app, std::vector<std::string> path);

  std::vector<CommandEntry> commands_;
};

}  // namespace orvreg

#endif  // ORVREG_COMMAND_REFERENCE_H
