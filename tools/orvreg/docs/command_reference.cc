// command_reference.cc - reading the CLI11 tree.
#include "docs/command_reference.h"

#include <CLI/CLI.hpp>

namespace orvreg {
namespace {

// Short names come first and long ones last. Callers rely on this order when they use back() to
// get the long name, or the short one if there is no other.
std::vector<std::string> DashedNames(const CLI::Option &option) {
  std::vector<std::string> names;
  for (const std::string &name : option.get_snames()) names.push_back("-" + name);
  for (const std::string &name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// "INT:INT in [0 - 255]" reads as INT: the range is in the description.
std::string ValueName(const CLI::Option &option) {
  // A flag takes no word, and its empty value is how the page and the completion tell it from an
  // option with a value.
  if (option.get_type_size_max() == 0) return "";
  const std::string type = option.get_type_name();
  return type.substr(0, type.find(':'));
}

}  // namespace

std::string CommandEntry::Name() const {
  std::string name;
  for (const std::string &word : path) name += (name.empty() ? "" : " ") + word;
  return name;
}

CommandReference::CommandReference(const CLI::App &app) { Add(app, {}); }

// Each entry is stored before the recursion into its subcommands, so the tool is the first element
// and object comes directly before object create.
void CommandReference::Add(const CLI::App &app, std::vector<std::string> path) {
  CommandEntry entry;
  entry.path = path;
  entry.description = app.get_description();
  for (const CLI::Option *option : app.get_options()) {
    if (option->nonpositional()) {
      OptionEntry described;
      described.names = DashedNames(*option);
      described.value = ValueName(*option);
      described.default_value = option->get_default_str();
      described.description = option->get_description();
      described.required = option->get_required();
      for (const CLI::Option *other : option->get_excludes()) {
        // An excluded option must have a dashed name, since back() needs a list that is not empty.
        described.excludes.push_back(DashedNames(*other).back());
      }
      entry.options.push_back(described);
    } else if (option->get_positional()) {
      ArgumentEntry argument;
      argument.name = option->get_name();
      argument.description = option->get_description();
      argument.required = option->get_required();
      argument.repeated = option->get_items_expected_max() > 1;
      entry.arguments.push_back(argument);
    }
  }
  // The overload with a filter walks the subcommands that are defined; the one without arguments
  // gives only those matched by a parse.
  const std::vector<const CLI::App *> subcommands =
      app.get_subcommands([](const CLI::App *) { return true; });
  for (const CLI::App *subcommand : subcommands) entry.subcommands.push_back(subcommand->get_name());
  commands_.push_back(entry);
  for (const CLI::App *subcommand : subcommands) {
    // Each subcommand extends its own copy of the path, so the words of one do not leak into the
    // next.
    std::vector<std::string> below = path;
    below.push_back(subcommand->get_name());
    Add(*subcommand, below);
  }
}

}  // namespace orvreg
