// manual_page.cc - the roff of orvreg(1). The commands and options come from
// the command line; only the sections around them are written here.
#include "docs/manual_page.h"

#include <cctype>

#include "common/tool_error.h"

namespace orvreg {
namespace {

// Text for roff: backslashes and hyphens escaped, and no line that begins
// with a control character.
std::string Roff(const std::string &text) {
  // Built in one pass, so the backslash that an escape adds is not escaped again: --tree becomes
  // \-\-tree and a\b becomes a\eb. Text that has already been through here must not come back, or
  // its escapes would print literally.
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
  // A line that starts with a dot or an apostrophe is a request to roff, not text. The zero-width
  // \& in front prevents that, so .profile becomes \&.profile. Only the first character is looked
  // at, so the text is expected to be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// "orvreg - what it does" as the tool describes itself: the part after the dash.
std::string Summary(const std::string &description) {
  // Cuts at the first dash with a space on both sides; 3 is the length of that separator. "orvreg
  // - keys and values" gives "keys and values", and a description without the separator is kept
  // whole.
  const std::string::size_type dash = description.find(" - ");
  return dash == std::string::npos ? description : description.substr(dash + 3);
}

// Takes plain text and escapes it here, so callers must not pass it through Roff() first. \fR goes
// back to roman and not to the font before, so one result should not be put inside another.
std::string Bold(const std::string &text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(const std::string &text) { return "\\fI" + Roff(text) + "\\fR"; }

// The names -o and --object with the value TEXT give \fB\-o\fR, \fB\-\-object\fR \fITEXT\fR. A
// flag ends after its names.
std::string OptionTag(const OptionEntry &option) {
  std::string tag;
  for (const std::string &name : option.names) tag += (tag.empty() ? "" : ", ") + Bold(name);
  if (!option.value.empty()) tag += " " + Italic(option.value);
  return tag;
}

std::string ArgumentTag(const ArgumentEntry &argument) {
  // The escaped space keeps the dots on the same line as the name. An optional argument DATA that
  // repeats reads [DATA ...], and a required KEY reads KEY.
  std::string tag = Italic(argument.name) + (argument.repeated ? "\\ ..." : "");
  return argument.required ? tag : "[" + tag + "]";
}

// Makes a sentence of a help text: "class name" becomes "Class name." It has to be applied before
// Roff(), since an escape at the front would hide the first letter.
std::string Sentence(const std::string &text) {
  if (text.empty()) return text;
  std::string sentence = text;
  // A plain char can be negative for a byte beyond ASCII, and toupper is undefined for such a
  // value, hence the cast to unsigned char.
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  if (sentence.back() != '.') sentence += '.';
  return sentence;
}

void WriteOptions(const std::vector<OptionEntry> &options, bool with_help, std::ostream &out) {
  for (const OptionEntry &option : options) {
    // The long name is last in the list, so back() finds --help even with -h beside it. Commands
    // leave the entry out because the description section says once that every command takes it.
    if (!with_help && option.names.back() == "--help") continue;
    // .TP takes the next line as the tag and what follows as the indented body, so the line break
    // after the tag must stay. The remarks below continue the same body line, each starting with
    // its own space.
    out << ".TP\n" << OptionTag(option) << "\n" << Roff(Sentence(option.description));
    if (option.required) out << " Required.";
    if (!option.default_value.empty()) out << " Default: " << Roff(option.default_value) << ".";
    if (!option.excludes.empty()) {
      out << " Not together with";
      // The first name follows a space, the last of several follows "or", and those between follow
      // a comma: two names read "A or B", three read "A, B or C".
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
  // The quotes make the whole heading one argument of .SS, so nothing written between them may
  // hold a double quote.
  out << ".SS \"" << Bold("orvreg " + command.Name());
  for (const ArgumentEntry &argument : command.arguments) out << " " << ArgumentTag(argument);
  if (!command.subcommands.empty()) out << " " << Italic("COMMAND");
  out << "\"\n" << Roff(Sentence(command.description)) << "\n";
  // Only the names are listed here; each subcommand has its own entry in the reference and so gets
  // its own section.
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
  // Entry 0 is the tool itself: its description feeds the NAME section and its options the OPTIONS
  // section.
  const CommandEntry &tool = reference_.commands().front();
  // The literals go to the page as they stand and carry their roff escapes by hand, while Bold(),
  // Italic() and Roff() take plain text and escape it. The NAME line needs its "name \- summary"
  // form because manual page indexers read it. .nh and .ad l turn off hyphenation and
  // justification, so commands and paths are neither hyphenated nor stretched with extra spaces.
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
      << "), " << Bold(":memory:") << ", or the URL of an LDAP server and the base DN the "
      << "tree lives below: " << Italic("ldap://HOST:PORT/BASE-DN") << ", "
      << Italic("ldaps://HOST:PORT/BASE-DN") << " or "
      << Italic("ldapi://SOCKET-PATH-URL-ENCODED/BASE-DN") << " (" << Italic("ldapi:///BASE-DN")
      << " for the server's default socket); several URLs separated by single spaces name the "
         "providers of a replicated pair. Any other scheme, and a mistyped LDAP URL, is refused, "
         "never taken for a folder. The server needs this directory's schema, which "
      << Bold("orvreg ldap-schema") << " prints. The commands that work on a registry name its "
      << "object with " << Bold("-o") << "; " << Bold("--tree") << " and " << Bold("-o")
      << " may stand before or after the command. Every command takes " << Bold("-h")
      << ", " << Bold("--help") << ".\n"
      << ".PP\n"
      << "Names of objects, classes and machines may hold any bytes. "
      << Bold("object list") << " and " << Bold("machine list")
      << " print a name made only of letters, digits and "
      << Roff("_ - . : @ + , / = % ~") << " (and not starting with " << Roff("-")
      << ") as it is, and any other in double quotes, with " << Roff("\\\"") << " for a quote, "
      << Roff("\\\\") << " for a backslash and " << Roff("\\x") << Italic("hh")
      << " for a control byte or a byte beyond ASCII, as the export writes names. "
      << "An argument that begins with a double quote is read the same way, so either form "
         "goes back to " << Bold("-o") << " and to every name argument as it was printed "
         "(in single quotes on a shell's command line): "
      << Bold("orvreg -o '\"caf\\xc3\\xa9\"' keys") << ". Any other argument is the name "
         "itself.\n"
      << ".PP\n"
      << "On an LDAP tree a registry's lock is a holder value kept with it, which outlives a "
         "program killed with the registry open and comes back with a backup restored while it "
         "was open. " << Bold("orvreg lock show") << " names each holder and whether it is "
      << "alive; " << Bold("orvreg unlock") << ", for the tree's administrator, removes a dead "
      << "holder's lock and refuses a live one (exit status 3). On a folder the lock is the "
         "system's and ends with its process.\n"
      << ".SH OPTIONS\n";
  // \- was already written above; the option names go through Roff().
  WriteOptions(tool.options, true, out);
  out << ".SH COMMANDS\n";
  // Starts at 1 because entry 0 is the tool, whose options have just been written. Depth-first
  // order puts the subcommands of object directly after object.
  for (size_t i = 1; i < reference_.commands().size(); ++i) {
    WriteCommand(reference_.commands()[i], out);
  }
  // The failure statuses are printed from the ToolError constants and follow them; the wording,
  // the environment variables, the files and the examples are literals that have to be kept in
  // step by hand. Each entry needs .TP, a tag line and a body, in that order. Between .nf and .fi
  // lines are not joined, so each example keeps its own line; there \e prints the backslash in
  // Software\Acme and \- a plain hyphen that can be pasted into a shell.
  out << ".SH EXIT STATUS\n"
      << ".TP\n0\nThe command did its work (and " << Bold("check") << " found the streams sound).\n"
      << ".TP\n" << ToolError::kFailed << "\nThe work failed, or " << Bold("check")
      << " found a fault; a message on standard error says which.\n"
      << ".TP\n" << ToolError::kUsage << "\nThe command line was wrong.\n"
      << ".TP\n" << ToolError::kInUse
      << "\nAnother program has the registry open (holds its lock), and nothing was changed; "
      << "for " << Bold("check") << ", faults were seen while another program had it open.\n"
      << ".PP\n"
      << "Where the directory client knows more about a failure than its code (which server "
         "did not answer, which credential cannot be used, what the server refused), that "
         "reason follows the code on standard error.\n"
      << ".SH ENVIRONMENT\n"
      << ".TP\n" << Bold("ORVREG_TREE") << "\nThe tree used when " << Bold("--tree")
      << " is not given.\n"
      << ".TP\n" << Bold("ORVDIR_LDAP_BIND_DN")
      << "\nOn an LDAP tree, the DN to bind as, with a simple bind; the password is in the file "
      << Bold("ORVDIR_LDAP_PASSWORD_FILE") << " names. Without either, the client binds with "
      << "SASL EXTERNAL, on " << Italic("ldapi://") << " only. Credentials never go on the "
      << "command line.\n"
      << ".TP\n" << Bold("ORVDIR_LDAP_PASSWORD_FILE")
      << "\nThe file that holds the bind DN's password (a final line break is not part of "
         "it). It must be a regular file that nobody but its owner may read (mode 600), and "
         "hold 1 to 4096 bytes and no NUL byte; otherwise nothing is sent to the server.\n"
      << ".TP\n" << Bold("ORVDIR_LDAP_CA_FILE")
      << "\nThe CA certificates to trust. With it, " << Italic("ldap://")
      << " URLs use StartTLS, so that nothing goes in clear; " << Italic("ldaps://")
      << " URLs use TLS either way. The server's certificate must chain to them and name the "
         "host of the URL.\n"
      << ".TP\n" << Bold("ORVDIR_LDAP_TIMEOUT")
      << "\nThe seconds each operation on an LDAP server may take before it fails, a whole "
         "number from 1 to 300 (default 5); connecting takes at most 3 s, or that bound if it "
         "is shorter. Any other value is refused. A server that let an operation run out its "
         "bound is not asked again by the same process for as long again, so that a stalled "
         "server fails a command within about the bound.\n"
      << ".TP\n" << Bold("ORV_IMAGE_BUDGET")
      << "\nThe most memory the process keeps of the streams of the registries it has open "
         "where they are not files (an LDAP tree, " << Bold(":memory:")
      << "): a count of bytes with an optional K, M or G; 0 keeps none. Default 256M; a value "
         "of another form counts as the default.\n"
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
