// bash_completion.cc - the tables of the completion script come from the
// command line; the walk over the typed words is the same for every command.
#include "docs/bash_completion.h"

#include <set>
#include <string>

namespace orvreg {
namespace {

// An empty list gives an empty string, which the generated script tests to recognise a command
// without subcommands.
std::string Join(const std::vector<std::string> &words) {
  std::string joined;
  for (const std::string &word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

}  // namespace

void BashCompletion::Write(std::ostream &out) const {
  // The command reference puts the tool itself first, so the options of this entry are the global
  // ones.
  const CommandEntry &tool = reference_.commands().front();
  // Option names whose next word is a value. The generated walk has to step over that word, or the
  // folder in "orvreg --tree keys" would be taken for the command keys.
  std::set<std::string> with_value;
  for (const CommandEntry &command : reference_.commands()) {
    for (const OptionEntry &option : command.options) {
      if (!option.value.empty()) with_value.insert(option.names.begin(), option.names.end());
    }
  }
  std::vector<std::string> global_options;
  for (const OptionEntry &option : tool.options) {
    global_options.insert(global_options.end(), option.names.begin(), option.names.end());
  }

  out << "# bash completion for orvreg, written by orvreg_docs from the tool's own command "
         "line.\n\n";
  out << "# The commands below the command path in $1.\n"
      << "_orvreg_commands() {\n  case \"$1\" in\n";
  // The tool's own name is empty, so its line has the pattern '' and answers while no command has
  // been typed. The single quotes keep a path such as object create one pattern despite its space.
  for (const CommandEntry &command : reference_.commands()) {
    out << "    '" << command.Name() << "') echo '" << Join(command.subcommands) << "' ;;\n";
  }
  out << "  esac\n}\n\n";
  out << "# The options of the command path in $1; --tree and --object go with every command.\n"
      << "_orvreg_options() {\n  case \"$1\" in\n";
  for (const CommandEntry &command : reference_.commands()) {
    std::vector<std::string> names;
    for (const OptionEntry &option : command.options) {
      names.insert(names.end(), option.names.begin(), option.names.end());
    }
    // CLI11 gives each command its own help option, which the loop above has already added, so the
    // tool's help names are not added again.
    if (!command.path.empty()) {
      for (const std::string &name : global_options) {
        if (name != "-h" && name != "--help" && name != "--version") names.push_back(name);
      }
    }
    out << "    '" << command.Name() << "') echo '" << Join(names) << "' ;;\n";
  }
  out << "  esac\n}\n\n";
  // The loop rebuilds the command path from the words before the cursor. For "orvreg --tree t
  // object cr", --tree sets skip, t clears it, object becomes the path, and cr is completed from
  // the subcommands of object. The spaces around the list and the word allow whole-word matches
  // only, and a word that is no subcommand is passed over as an argument. If skip is still 1 after
  // the loop, the cursor stands on an option's value.
  out << "_orvreg() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
      << "  [ \"$COMP_CWORD\" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  local path= word i skip=0\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    if [ \"$skip\" = 1 ]; then skip=0; continue; fi\n"
      << "    case \"$word\" in\n"
      << "      " << [&] {
           std::string alternatives;
           for (const std::string &name : with_value) {
             alternatives += (alternatives.empty() ? "" : "|") + name;
           }
           // A case branch without a pattern is a shell syntax error, so a placeholder name stands
           // in when no option takes a value.
           return alternatives.empty() ? std::string("--orvreg-none") : alternatives;
         }() << ") skip=1 ;;\n"
      << "      -*) ;;\n"
      << "      *) if [[ \" $(_orvreg_commands \"$path\") \" == *\" $word \"* ]]; then\n"
      << "           path=${path:+$path }$word\n"
      << "         fi ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  if [ \"$skip\" = 1 ]; then\n"
      << "    case \"$prev\" in\n"
      << "      --tree) COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n"
      << "      *) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
      << "    esac\n"
      << "    return 0\n"
      << "  fi\n"
      << "  if [[ \"$cur\" == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$(_orvreg_options \"$path\")\" -- \"$cur\"))\n"
      << "    return 0\n"
      << "  fi\n"
      << "  local commands\n"
      << "  commands=$(_orvreg_commands \"$path\")\n"
      << "  if [ -n \"$commands\" ]; then\n"
      << "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "  fi\n"
      << "  return 0\n"
      << "}\n"
      << "complete -F _orvreg orvreg\n";
}

}  // namespace orvreg
