// manual_page.cc - the roff of orvreg(1). The commands and options come from
// the command line; only the sections around them are written here.
#include "docs/manual_page.h"

#include <cctype>

#include "cli/tool_error.h"

namespace orvreg {
namespace {

// Text for roff: backslashes and hyphens escaped, and no line that begins
// with a control character.
std::string Roff(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// "orvreg - what it does" as the tool describes itself: the part after the dash.
std::string Summary(const std::string &description) {
  const std::string::size_type dash = description.find(" - ");
  return dash == std::string::npos ? description : description.substr(dash + 3);
}

std::string Bold(const std::string &text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(const std::string &text) { return "\\fI" + Roff(text) + "\\fR"; }

std::string OptionTag(const OptionEntry &option) {
  std::string tag;
  for (const std::string &name : option.names) tag += (tag.empty() ? "" : ", ") + Bold(name);
  if (!option.value.empty()) tag += " " + Italic(option.value);
  return tag;
}

std::string ArgumentTag(const ArgumentEntry &argument) {
  std::string tag = Italic(argument.name) + (argument.repeated ? "\\ ..." : "");
  return argument.required ? tag : "[" + tag + "]";
}

std::string Sentence(const std::string &text) {
  if (text.empty()) return text;
  std::string sentence = text;
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  if (sentence.back() != '.') sentence += '.';
  return sentence;
}

void WriteOptions(const std::vector<OptionEntry> &options, bool with_help, std::ostream &out) {
  for (const OptionEntry &option : options) {
    if (!with_help && option.names.back() == "--help") continue;
    out << ".TP\n" << OptionTag(option) << "\n" << Roff(Sentence(option.description));
    if (option.required) out << " Required.";
    if (!option.default_value.empty()) out << " Default: " << Roff(option.default_value) << ".";
    if (!option.excludes.empty()) {
      out << " Not together with";
      for (size_t i = 0; i < option.excludes.size(); ++i) {
        out << (i == 0 ? " " : i + 1 == option.excludes.size() ? " or " : ", ")
            << Bold(option.excludes[i]);
      }
      out << ".";
    }
    out << "\n";
  }
}

void WriteCommand(const CommandEntry &command, std::ostream &out) {
  out << ".SS \"" << Bold("orvreg " + command.Name());
  for (const ArgumentEntry &argument : command.arguments) out << " " << ArgumentTag(argument);
  if (!command.subcommands.empty()) out << " " << Italic("COMMAND");
  out << "\"\n" << Roff(Sentence(command.description)) << "\n";
  if (!command.subcommands.empty()) {
    out << "The " << Italic("COMMAND") << " is one of";
    for (size_t i = 0; i < command.subcommands.size(); ++i) {
      out << (i == 0 ? " " : ", ") << Bold(command.subcommands[i]);
    }
    out << ".\n";
  }
  for (const ArgumentEntry &argument : command.arguments) {
    out << ".TP\n" << Italic(argument.name) << "\n" << Roff(Sentence(argument.description));
    if (!argument.required) out << " Optional.";
    out << "\n";
  }
  WriteOptions(command.options, false, out);
}

}  // namespace

void ManualPage::Write(std::ostream &out) const {
  const CommandEntry &tool = reference_.commands().front();
  out << ".\\\" orvreg(1), written by orvreg_docs from the tool's own command line.\n"
      << ".TH ORVREG 1 \"\" \"orvreg " << Roff(version_) << "\" \"User Commands\"\n"
      << ".nh\n.ad l\n"
      << ".SH NAME\norvreg \\- " << Roff(Summary(tool.description)) << "\n"
      << ".SH SYNOPSIS\n"
      << Bold("orvreg") << " [" << Bold("--tree") << " " << Italic("TREE") << "] ["
      << Bold("-o") << " " << Italic("OBJECT") << "] " << Italic("COMMAND") << " ["
      << Italic("ARGUMENTS") << "]\n.br\n"
      << Bold("orvreg") << " " << Italic("COMMAND") << " " << Bold("--help") << "\n"
      << ".SH DESCRIPTION\n"
      << Bold("orvreg")
      << " works on the registries of a directory tree: it creates the tree, its classes and "
         "objects, reads and writes the keys and typed values of the registry kept in an object's "
         "two stream attributes, exports them as text and imports them again, and checks, "
         "dumps and rebuilds the streams.\n"
      << ".PP\n"
      << "The tree is a folder (the local directory, created by " << Bold("orvreg init")
      << ") or " << Bold(":memory:") << ". The commands that work on a registry name its "
      << "object with " << Bold("-o") << "; " << Bold("--tree") << " and " << Bold("-o")
      << " may stand before or after the command. Every command takes " << Bold("-h")
      << ", " << Bold("--help") << ".\n"
      << ".SH OPTIONS\n";
  // \- was already written above; the option names go through Roff().
  WriteOptions(tool.options, true, out);
  out << ".SH COMMANDS\n";
  for (size_t i = 1; i < reference_.commands().size(); ++i) {
    WriteCommand(reference_.commands()[i], out);
  }
  out << ".SH EXIT STATUS\n"
      << ".TP\n0\nThe command did its work (and " << Bold("check") << " found the streams sound).\n"
      << ".TP\n" << ToolError::kFailed << "\nThe work failed, or " << Bold("check")
      << " found a fault; a message on standard error says which.\n"
      << ".TP\n" << ToolError::kUsage << "\nThe command line was wrong.\n"
      << ".SH ENVIRONMENT\n"
      << ".TP\n" << Bold("ORVREG_TREE") << "\nThe tree used when " << Bold("--tree")
      << " is not given.\n"
      << ".SH FILES\n"
      << ".TP\n" << Italic("./orvtree") << "\nThe tree used when neither " << Bold("--tree")
      << " nor " << Bold("ORVREG_TREE") << " names one.\n"
      << ".TP\n" << Italic("TREE") << Roff("/objects/") << Italic("OBJECT") << Roff("/values/")
      << "\nThe stream values of an object, one plain file each; a registry's two streams are "
         "ORV:Registry Data and ORV:Registry Index (names encoded as in the tree's layout).\n"
      << ".SH EXAMPLES\n"
      << ".nf\n"
      << "orvreg init\n"
      << "orvreg class create Machine \\-\\-registry\n"
      << "orvreg object create PC1 \\-\\-class Machine\n"
      << "orvreg \\-o PC1 set 'Software\\eAcme' Path \\-\\-string /usr/lib/acme\n"
      << "orvreg \\-o PC1 get 'software\\eacme' path\n"
      << "orvreg \\-o PC1 export backup.txt\n"
      << "orvreg \\-o PC1 check\n"
      << ".fi\n"
      << ".SH SEE ALSO\n"
      << "The C interface is in the headers " << Italic("tkorv.h") << " and " << Italic("orvdir.h")
      << "; " << Bold("pkg-config --cflags --libs orvdll95") << " gives the flags to "
      << "build against it.\n";
}

}  // namespace orvreg
