// orvreg_app.cc - the command line of orvreg, one group of commands at a time.
#include "cli/orvreg_app.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/access_rules.h"
#include "cli/commands.h"
#include "cli/object_names.h"
#include "common/tool_error.h"
#include "cli/watch_command.h"

namespace orvreg {
namespace {

constexpr const char *kSummary =
    "orvreg - keys and values of a registry kept in a directory object";
// A relative path, so without --tree and ORVREG_TREE the tree depends on the folder the tool is
// started in.
constexpr const char *kDefaultTree = "./orvtree";
constexpr int kDefaultType = 208;

// A directory name (an object, class or machine) given the way object list
// and machine list print it: one in double quotes is read back.
CLI::Validator DirectoryName() {
  // CLI11 takes an empty returned string as success and any other as the error text. The argument
  // comes by reference and is rewritten in place, so this has to be attached with transform: check
  // would throw the rewritten name away.
  return CLI::Validator(
      [](std::string &argument) -> std::string {
        std::string error;
        const std::optional<std::string> name = NameFromArgument(argument, &error);
        if (!name) return "the quoted name " + argument + ": " + error;
        // A quoted argument such as "a b" is replaced by a b without its quotes; an unquoted one
        // comes back from NameFromArgument as it was.
        argument = *name;
        return std::string();
      },
      "");
}

// The parsed command line: every command's options land in these members,
// and the chosen command's callback leaves its work in action_.
class CommandLine {
 public:
  // Keeps a reference to out and the address of err, so both streams must outlive this object.
  CommandLine(std::ostream &out, std::ostream &err) : out_(out) {
    options_.notes = &err;
    // Sets the tree before any option is parsed. As --tree is bound to the same member, the order
    // of precedence is --tree, then ORVREG_TREE, then kDefaultTree. A variable that is set but
    // empty counts as not set.
    const char *tree_from_env = std::getenv("ORVREG_TREE");
    options_.tree =
        tree_from_env != nullptr && *tree_from_env != '\0' ? tree_from_env : kDefaultTree;
  }

  void AddGlobalOptions(CLI::App *app) {
    // Has no transform, unlike the object: the text reaches options_.tree as typed, quotes
    // included.
    app->add_option("--tree", options_.tree,
                    "directory tree: a folder, :memory:, or the URL of an LDAP server and "
                    "base DN: ldap://HOST:PORT/BASE-DN, ldaps://HOST:PORT/BASE-DN or "
                    "ldapi://SOCKET-PATH-URL-ENCODED/BASE-DN (ldapi:///BASE-DN: the server's "
                    "default socket); several URLs separated by single spaces name the "
                    "providers of a replicated pair (default $ORVREG_TREE, else ./orvtree)");
    // Not marked as required, because commands such as init and ldap-schema run without an object.
    // A command that needs one has to check for itself, as RunLockShow does through RequireObject.
    app->add_option("-o,--object", options_.object,
                    "the registry object. A name in double quotes is read as object list prints "
                    "it, with \\\" for a quote, \\\\ for a backslash and \\xhh for any "
                    "other byte; any other argument is the name itself")
        ->transform(DirectoryName());
  }

  // init, class, object.
  void AddDirectoryCommands(CLI::App *app) {
    // CLI11 calls these callbacks while it is still parsing, so they must only store the work
    // through Then; RunChosen does it once the whole command line has been accepted.
    app->add_subcommand("init",
                        "create the directory tree: a folder and its layout, or the containers "
                        "below an LDAP base DN. The only command that makes a tree; every other "
                        "fails where there is none, writing nothing")
        ->callback([this] {
      Then([this] { RunInit(options_, out_); });
    });

    // Gets the output stream alone and no options_, so --tree and --object have no effect on it.
    app->add_subcommand("ldap-schema",
                        "print the directory schema as LDIF for an OpenLDAP server's cn=config")
        ->callback([this] { Then([this] { RunLdapSchema(out_); }); });

    CLI::App *ldap_access = app->add_subcommand(
        "ldap-access",
        "print the access rules for the registry trees at BASE-DN as LDIF that adds them in "
        "front of the database's own rules (load with ldapmodify -Y EXTERNAL -H ldapi:///)");
    ldap_access->add_option("BASE-DN", access_base_, "the registries' base DN")->required();
    // default_val both shows the default in the help and stores it in access_database_, which has
    // no initial value of its own.
    ldap_access->add_option("--database", access_database_,
                            "the database's entry in cn=config")
        ->default_val(std::string(kDefaultAccessDatabase));
    ldap_access->callback(
        [this] { Then([this] { RunLdapAccess(access_base_, access_database_, out_); }); });

    CLI::App *klass = app->add_subcommand("class", "schema classes");
    // Exactly one subcommand has to follow. A bare "orvreg class" ends in the RequiredError that
    // Run handles.
    klass->require_subcommand(1);
    CLI::App *class_create = klass->add_subcommand("create", "create a class");
    // Both class commands fill class_name_. They cannot get in each other's way, since one command
    // line selects only one of them.
    class_create->add_option("NAME", class_name_, "class name")
        ->required()
        ->transform(DirectoryName());
    class_create->add_flag("--registry", with_registry_,
                           "add the two registry streams to the class's attributes (also to a "
                           "class that exists already)");
    class_create->callback(
        [this] { Then([this] { RunClassCreate(options_, class_name_, with_registry_); }); });
    CLI::App *class_add_registry = klass->add_subcommand(
        "add-registry",
        "add the two registry streams to an existing class, so that its objects can hold a "
        "registry");
    class_add_registry->add_option("NAME", class_name_, "class name")
        ->required()
        ->transform(DirectoryName());
    class_add_registry->callback(
        [this] { Then([this] { RunClassAddRegistry(options_, class_name_); }); });

    CLI::App *object = app->add_subcommand("object", "directory objects");
    object->require_subcommand(1);
    CLI::App *object_create = object->add_subcommand("create", "create an object");
    // NAME goes to object_name_ and not to options_.object, so the object commands act on their
    // own argument and do not look at -o for it.
    object_create->add_option("NAME", object_name_, "object name")
        ->required()
        ->transform(DirectoryName());
    object_create->add_option("--class", object_class_, "the object's class")
        ->required()
        ->transform(DirectoryName());
    // The work captures this and not the values, so it reads the members when it runs, after every
    // option has been parsed and transformed.
    object_create->callback(
        [this] { Then([this] { RunObjectCreate(options_, object_name_, object_class_); }); });
    object->add_subcommand(
              "list",
              "list the objects and their classes, one object a line, tab between them. A "
              "name made of letters, digits and _ - . : @ + , / = % ~ (not starting with -) "
              "is printed as it is, any other in double quotes with \\\", \\\\ and "
              "\\xhh escapes: either form goes back as it is printed to -o and to every "
              "command's name arguments")
        ->callback([this] {
      Then([this] { RunObjectList(options_, out_); });
    });
    CLI::App *object_remove = object->add_subcommand(
        "remove",
        "remove an object with its registry. On an LDAP tree the machines granted it lose "
        "the grant, which goes with the object (a note names them), so an object made again "
        "under the name is granted to nobody");
    object_remove->add_option("NAME", object_name_, "object name")
        ->required()
        ->transform(DirectoryName());
    object_remove->callback([this] { Then([this] { RunObjectRemove(options_, object_name_); }); });
    CLI::App *object_readonly =
        object->add_subcommand("readonly", "make an object refuse changes (or accept them again)");
    object_readonly->add_option("NAME", object_name_, "object name")
        ->required()
        ->transform(DirectoryName());
    // The flag records the opposite of what the command is called, so it is negated on the way:
    // without --off writable_ is false and RunObjectReadOnly gets true; with --off it gets false.
    object_readonly->add_flag("--off", writable_, "accept changes again");
    object_readonly->callback(
        [this] { Then([this] { RunObjectReadOnly(options_, object_name_, !writable_); }); });

    CLI::App *object_limit = object->add_subcommand(
        "limit", "limit the bytes an object's registry may hold (LDAP trees, as their administrator)");
    object_limit->add_option("NAME", object_name_, "object name")
        ->required()
        ->transform(DirectoryName());
    // Kept as text, since the suffix and the word none do not fit a number. The parse accepts any
    // string here and RunObjectLimit receives it as typed.
    object_limit->add_option("SIZE", size_limit_,
                             "bytes, with K, M or G for KiB, MiB or GiB; none (or 0) for no limit")
        ->required();
    object_limit->callback(
        [this] { Then([this] { RunObjectLimit(options_, object_name_, size_limit_); }); });

    CLI::App *machine =
        app->add_subcommand("machine", "machine identities of an LDAP tree (as its administrator)");
    machine->require_subcommand(1);
    CLI::App *machine_create =
        machine->add_subcommand("create", "create an identity; prints its bind DN");
    machine_create->add_option("NAME", machine_name_, "machine name")
        ->required()
        ->transform(DirectoryName());
    // Only the path is taken here. The contents are read and checked in ReadPasswordFile when the
    // command runs, so the password itself stays out of the process's argument list.
    machine_create->add_option("--password-file", password_file_,
                               "file holding its password (mode 600)")
        ->required();
    machine_create->callback([this] {
      Then([this] { RunMachineCreate(options_, machine_name_, password_file_, out_); });
    });
    CLI::App *machine_grant =
        machine->add_subcommand("grant", "let the machine open an object's registry");
    machine_grant->add_option("NAME", machine_name_, "machine name")
        ->required()
        ->transform(DirectoryName());
    // Shares object_name_ with the object commands. CLI11 fills positional arguments in the order
    // they were added, so the machine stands first and the object second.
    machine_grant->add_option("OBJECT", object_name_, "registry object")
        ->required()
        ->transform(DirectoryName());
    machine_grant->callback(
        [this] { Then([this] { RunMachineGrant(options_, machine_name_, object_name_); }); });
    // Adds its commands to the same group, so they count towards the single subcommand that the
    // group requires.
    AddMachineAdministration(machine);
  }

  // machine list, revoke, remove, passwd.
  void AddMachineAdministration(CLI::App *machine) {
    machine
        ->add_subcommand("list",
                         "list the identities, one a line: the machine's name, then the objects "
                         "granted to it, tab separated, names as object list prints them")
        ->callback([this] { Then([this] { RunMachineList(options_, out_); }); });
    CLI::App *revoke =
        machine->add_subcommand("revoke", "take back a grant: the machine may no longer open "
                                          "the object's registry");
    // The same order of arguments as in grant, machine then object, so a grant is undone by
    // changing only the verb.
    revoke->add_option("NAME", machine_name_, "machine name")
        ->required()
        ->transform(DirectoryName());
    revoke->add_option("OBJECT", object_name_, "registry object")
        ->required()
        ->transform(DirectoryName());
    revoke->callback(
        [this] { Then([this] { RunMachineRevoke(options_, machine_name_, object_name_); }); });
    CLI::App *remove = machine->add_subcommand(
        "remove",
        "remove an identity: first it is taken off every object's grantees (a note names "
        "them), then the identity goes, so that one made again under the name is granted "
        "nothing");
    remove->add_option("NAME", machine_name_, "machine name")
        ->required()
        ->transform(DirectoryName());
    remove->callback([this] { Then([this] { RunMachineRemove(options_, machine_name_); }); });
    CLI::App *passwd = machine->add_subcommand(
        "passwd", "give an identity a new password; the old one binds no more");
    passwd->add_option("NAME", machine_name_, "machine name")
        ->required()
        ->transform(DirectoryName());
    passwd->add_option("--password-file", password_file_,
                       "file holding the new password (mode 600; never on the command line)")
        ->required();
    passwd->callback(
        [this] { Then([this] { RunMachinePasswd(options_, machine_name_, password_file_); }); });
  }

  // lock show, unlock.
  void AddLockCommands(CLI::App *app) {
    // Both lock commands work on the object given with -o or --object and take no name of their
    // own.
    CLI::App *lock = app->add_subcommand("lock", "the lock of the object's registry");
    lock->require_subcommand(1);
    lock->add_subcommand("show",
                         "show who holds each locked stream of the registry: the holder's "
                         "process, when it started and its machine, and whether it is alive, "
                         "dead or unknown (on another machine, which only asking tells)")
        ->callback([this] { Then([this] { RunLockShow(options_, out_); }); });
    // Added to app and not to the lock group, so it is typed "orvreg unlock" and not "orvreg lock
    // unlock".
    app->add_subcommand(
           "unlock",
           "remove the lock a dead holder left on the registry (a process killed with it "
           "open, or a backup restored while it was open). LDAP trees, as their "
           "administrator: a holder on this machine is dead once its process is gone; one "
           "elsewhere is asked as an opener asks, and removed only when it leaves the claim "
           "unanswered for 12 s (the command then takes up to 15 s). A live holder is "
           "refused, exit status 3. On a folder the lock is the system's and ends with its "
           "process: there is never one to remove")
        ->callback([this] { Then([this] { RunUnlock(options_, out_); }); });
  }

  // keys, values, get, set, create-key, delete-key, delete-value, multi-get, multi-set.
  void AddRegistryCommands(CLI::App *app) {
    // These helpers bind the same members for every command that calls them, so an argument is
    // described and checked alike everywhere. Key and value names get no DirectoryName transform:
    // a double quote in them is an ordinary character.
    auto add_key = [this](CLI::App *command) {
      command->add_option("KEY", key_, "key name")->required();
    };
    auto add_value = [this](CLI::App *command) {
      command->add_option("VALUE", value_, "value name")->required();
    };
    // The range check belongs to the parse: 256 is refused with the usage status before any tree
    // is opened, while a number from 0 to 255 is passed on to the command.
    auto add_type = [this](CLI::App *command) {
      command->add_option("-t,--type", type_, "value type, 208 to 211")
          ->default_val(kDefaultType)
          ->check(CLI::Range(0, 255));
    };
    auto add_multi = [this](CLI::App *command) {
      command->add_flag("--multi", multi_value_,
                        "open the registry in multi-value mode (every instance at once)");
    };

    CLI::App *keys = app->add_subcommand("keys", "list the key names");
    keys->add_flag("--quoted", quoted_, "quote names as the export does");
    keys->callback([this] { Then([this] { RunKeys(options_, quoted_, out_); }); });

    CLI::App *values = app->add_subcommand("values", "list every value instance of a key");
    add_key(values);
    values->callback([this] { Then([this] { RunValues(options_, key_, out_); }); });

    CLI::App *get = app->add_subcommand(
        "get",
        "read a value: its type, length and data, shown as text=\"...\" when every byte is "
        "printable and as data=HEX otherwise");
    add_key(get);
    add_value(get);
    // The three output flags shut each other out. CLI11 records an exclusion on both options, so
    // each pair is declared only once: hex with text here, then raw with each of the two.
    CLI::Option *text_flag = get->add_flag("--string", as_text_, "print the data alone, as text");
    CLI::Option *hex_flag =
        get->add_flag("--hex", as_hex_, "always show the data as hex digits")->excludes(text_flag);
    get->add_flag("--raw", as_raw_, "write the data bytes and nothing else")
        ->excludes(text_flag)
        ->excludes(hex_flag);
    add_multi(get);
    get->callback([this] {
      Then([this] {
        // At most one of the flags can be set by now, so the order of the tests does not change
        // the result; with none set the format is kFields.
        const GetFormat format = as_raw_    ? GetFormat::kRaw
                                 : as_text_ ? GetFormat::kText
                                 : as_hex_  ? GetFormat::kHex
                                            : GetFormat::kFields;
        RunGet(options_, key_, value_, format, multi_value_, out_);
      });
    });

    CLI::App *set = app->add_subcommand(
        "set",
        "write a value (one instance, sequence 0). Key and value names are stored upper-cased "
        "under code page 1252, byte by byte, so a UTF-8 name with letters beyond ASCII comes "
        "back changed; a key name holds at most 127 bytes, a value name 63, the data 512");
    add_key(set);
    add_value(set);
    add_type(set);
    // Three sources make three pairs to exclude: string with hex, string with file, hex with file.
    // Leaving all three out is not refused by the parse, so source_ can reach RunSet untouched.
    CLI::Option *string_option = set->add_option("--string", source_.text, "the data as text");
    CLI::Option *hex_option = set->add_option("--hex", source_.hex, "the data as hex digits");
    CLI::Option *file_option = set->add_option("--file", source_.file, "the data from a file");
    string_option->excludes(hex_option)->excludes(file_option);
    hex_option->excludes(file_option);
    add_multi(set);
    set->callback(
        [this] { Then([this] { RunSet(options_, key_, value_, type_, source_, multi_value_); }); });

    CLI::App *create_key = app->add_subcommand("create-key", "create a key without values");
    add_key(create_key);
    create_key->callback([this] { Then([this] { RunCreateKey(options_, key_); }); });

    // Nothing here asks for confirmation: once the line is parsed, the key goes together with all
    // that is below it.
    CLI::App *delete_key =
        app->add_subcommand("delete-key", "delete a key, its values and every key below it");
    add_key(delete_key);
    delete_key->callback([this] { Then([this] { RunDeleteKey(options_, key_); }); });

    CLI::App *delete_value = app->add_subcommand("delete-value", "delete a value");
    add_key(delete_value);
    add_value(delete_value);
    add_multi(delete_value);
    delete_value->callback(
        [this] { Then([this] { RunDeleteValue(options_, key_, value_, multi_value_); }); });

    // Takes no --multi flag, since reading every instance is all this command does.
    CLI::App *multi_get =
        app->add_subcommand("multi-get", "read every instance of a value, by sequence number");
    add_key(multi_get);
    add_value(multi_get);
    multi_get->callback([this] { Then([this] { RunMultiGet(options_, key_, value_, out_); }); });

    CLI::App *multi_set = app->add_subcommand(
        "multi-set", "replace every instance of a value with the DATA given (sequences 0, 1, ...)");
    // KEY and VALUE have to be added before DATA: positional arguments fill in that order, and
    // DATA takes all the words that remain.
    add_key(multi_set);
    add_value(multi_set);
    add_type(multi_set);
    // Deliberately not required. "multi-set K V" leaves instances_ empty, which is a valid request
    // that deletes every instance, so a forgotten DATA is not caught by the parse.
    multi_set->add_option("DATA", instances_, "one instance each; none deletes every instance");
    // One flag for all the instances, without an argument; the --hex of set is different and takes
    // the data itself.
    multi_set->add_flag("--hex", instances_hex_, "DATA are hex digits");
    multi_set->callback([this] {
      Then([this] { RunMultiSet(options_, key_, value_, type_, instances_, instances_hex_); });
    });
  }

  // zero, export, import.
  void AddTransferCommands(CLI::App *app) {
    // Then is private, so the watch command, which is defined elsewhere, gets it wrapped in a
    // function and can leave its work in action_ like the others.
    AddWatchCommand(app, options_, out_, [this](std::function<void()> work) { Then(work); });
    app->add_subcommand("zero", "empty both streams of the object: the registry becomes empty")
        ->callback([this] { Then([this] { RunZero(options_); }); });

    CLI::App *export_command = app->add_subcommand(
        "export",
        "write every record as text, read from the Data stream's slots themselves (never "
        "from the index), so a damaged index cannot leave anything out");
    // Optional: without FILE file_ stays empty, which is how RunExport learns that the text goes
    // to out_.
    export_command->add_option("FILE", file_, "file to write (default: standard output)");
    export_command->callback([this] { Then([this] { RunExport(options_, file_, out_); }); });

    CLI::App *import_command = app->add_subcommand(
        "import",
        "read an export. Into an empty registry every record comes back with its key, value "
        "name, type, sequence and data, in its place among its key's records (slot numbers "
        "themselves may differ); names are stored upper-cased. Anything the exports cannot "
        "store is refused, naming its line, before the registry is changed");
    // Required here, unlike in export, so standard input has to be asked for with a single dash.
    // That dash reaches RunImport unchanged.
    import_command->add_option("FILE", file_, "export file to read; - reads standard input")
        ->required();
    import_command->add_flag("--merge", merge_,
                             "import into a registry that holds records: each value of the file "
                             "replaces the value of that name");
    import_command->callback(
        [this] { Then([this] { RunImport(options_, file_, merge_, out_); }); });
  }

  // check, rebuild-index, dump.
  void AddStreamCommands(CLI::App *app) {
    // Sets action_ directly instead of going through Then, because RunCheck returns an exit status
    // of its own. Then would turn every check that does not throw into 0, faults or not.
    app->add_subcommand("check",
                        "check both streams and the index against the records, holding the "
                        "registry's lock when it is free; exit 1 when anything is wrong, 3 "
                        "when faults were seen while another program had the registry open")
        ->callback([this] { action_ = [this] { return RunCheck(options_, out_); }; });

    app->add_subcommand("rebuild-index",
                        "throw the Index stream away, whatever state it is in, and build it "
                        "again from the records, holding the registry's lock throughout")
        ->callback([this] { Then([this] { RunRebuildIndex(options_, out_); }); });

    // The two flags exclude each other, so three cases are left: --data, --index and neither.
    CLI::App *dump = app->add_subcommand("dump", "show the slots and pages of the streams");
    CLI::Option *data_flag = dump->add_flag("--data", dump_data_, "the Data stream only");
    dump->add_flag("--index", dump_index_, "the Index stream only")->excludes(data_flag);
    dump->callback([this] {
      Then([this] {
        // Each stream is shown unless only the other was asked for. With no flag both arguments
        // are true; with --data they are true and false; with --index false and true.
        RunDump(options_, dump_data_ || !dump_index_, dump_index_ || !dump_data_, out_);
      });
    });
  }

  // The chosen command's exit status; 0 when none was chosen (--help).
  int RunChosen() { return action_ ? action_() : 0; }

 private:
  // Makes work the command to run; it succeeds unless it throws.
  void Then(std::function<void()> work) {
    // work is copied into the stored function, because the parameter is gone by the time RunChosen
    // calls it. Storing replaces what was there, so action_ holds one command at most.
    action_ = [work] {
      work();
      return 0;
    };
  }

  // CLI11 holds references to the members below and the callbacks hold this, so the object must
  // neither move nor end between AddCommands and the end of RunChosen.
  std::ostream &out_;
  ToolOptions options_;
  // Empty until a command's callback has run; its result becomes the exit status of the tool.
  std::function<int()> action_;

  std::string class_name_;
  bool with_registry_ = false;
  // The object named by a command's own argument, in the object group and in machine grant and
  // revoke. The one given with -o is in options_.
  std::string object_name_;
  std::string object_class_;
  bool writable_ = false;
  std::string size_limit_;
  std::string key_;
  std::string value_;
  // Holds the same default that add_type declares, so the member is never read without a value.
  int type_ = kDefaultType;
  bool multi_value_ = false;
  bool quoted_ = false;
  bool as_text_ = false;
  bool as_raw_ = false;
  bool as_hex_ = false;
  DataSource source_;
  std::vector<std::string> instances_;
  bool instances_hex_ = false;
  std::string file_;
  std::string machine_name_;
  std::string password_file_;
  std::string access_base_;
  std::string access_database_;
  bool merge_ = false;
  // Both false means that neither stream was singled out, and dump then shows both.
  bool dump_data_ = false;
  bool dump_index_ = false;
};

// Every command and option on app; line receives what is parsed.
void AddCommands(CLI::App &app, CommandLine &line) {
  // This text is the promise that scripts rely on. Run keeps it by mapping parse errors to kUsage
  // and taking the other failures from the ToolError, so the two have to change together.
  app.footer(
      "Exit status: 0 done; 1 the work failed (check: faults found); 2 the command line was "
      "wrong; 3 another program has the registry open, and nothing was changed.");
  // Exactly one command for each run. Without one CLI11 throws RequiredError, which Run also uses
  // to recognise a mistyped command.
  app.require_subcommand(1);
  // --tree and --object may stand before or after the command.
  app.fallthrough();
  app.set_version_flag("--version", std::string("orvreg ") + ORVREG_VERSION,
                       "print the version and exit");

  // The commands are added after the settings above, because a CLI11 subcommand copies fallthrough
  // from its parent when it is created. Set later, it would not reach them, and --tree after a
  // command would be refused.
  line.AddGlobalOptions(&app);
  line.AddDirectoryCommands(&app);
  line.AddRegistryCommands(&app);
  line.AddTransferCommands(&app);
  line.AddStreamCommands(&app);
  line.AddLockCommands(&app);
}

}  // namespace

// Builds the same commands as Run but parses nothing, so no callback fires and nothing is written
// to the dummy stream. The App lives only for the duration of the call: use must not keep the
// reference.
void OrvregApp::Describe(const std::function<void(const CLI::App &)> &use) {
  std::ostringstream unused;
  CLI::App app{kSummary};
  CommandLine line(unused, unused);
  AddCommands(app, line);
  use(app);
}

int OrvregApp::Run(int argc, char **argv, std::ostream &out, std::ostream &err) {
  // Both objects live until Run returns, which the second step needs: the stored work still reads
  // the members of line.
  CLI::App app{kSummary};
  CommandLine line(out, err);
  AddCommands(app, line);

  // Parsing is kept apart from the work. Everything that throws here does so before a command has
  // run, so a wrong command line changes nothing.
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError &e) {
    // A word that is no command reaches CLI11 as a stray argument, which it
    // reports as a missing subcommand; name it instead.
    CLI::App *level = &app;
    std::string chosen;
    // Follows the subcommands that were recognised down to the last one. For "orvreg machine frob"
    // chosen becomes "machine " and the stray word is frob, so the message names "machine frob"
    // and points to "orvreg machine --help". For "orvreg frob" chosen stays empty.
    while (!level->get_subcommands().empty()) {
      level = level->get_subcommands().front();
      chosen += level->get_name() + " ";
    }
    // The argument true collects the leftovers of the subcommands as well, where the stray word of
    // a group such as machine is kept.
    const std::vector<std::string> stray = app.remaining(true);
    if (!stray.empty()) {
      err << "orvreg: unknown command \"" << chosen << stray.front() << "\" (orvreg " << chosen
          << "--help lists them)\n";
      return ToolError::kUsage;
    }
    // With no stray word something required really is missing, such as the KEY of set, and CLI11's
    // own message fits.
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : ToolError::kUsage;
  } catch (const CLI::ParseError &e) {
    // --help and --version also arrive here, as exceptions whose exit status is 0; exit prints
    // their text to out and errors to err. The other codes of CLI11 are all turned into kUsage, so
    // they do not mix with the statuses in the footer.
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : ToolError::kUsage;
  }

  try {
    // The tree is first touched here, by the work that the chosen command stored.
    return line.RunChosen();
  } catch (const ToolError &e) {
    // Output already written goes out before the message, so the two keep their order when out and
    // err lead to the same place.
    out.flush();
    // Added after a colon only when there is one, so a message without a further reason does not
    // end in a dangling colon.
    const std::string reason = e.UnsaidReason();
    err << "orvreg: " << e.what() << (reason.empty() ? "" : ": " + reason) << '\n';
    // The error carries its own status: RunUnlock, for one, throws kInUse when a live process
    // holds the registry, which a script can tell from an ordinary failure.
    return e.status();
  } catch (const std::exception &e) {
    // Other standard exceptions, such as a failed allocation, end as an ordinary failure with a
    // message instead of terminating the process.
    out.flush();
    err << "orvreg: " << e.what() << '\n';
    return ToolError::kFailed;
  }
}

}  // namespace orvreg
