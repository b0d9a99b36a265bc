/*
 * Builds the orvreg command line with CLI11, runs the one command given and turns its outcome into
 * an exit status. Parsing and working are kept apart: a command's callback, called during the
 * parse, only stores a closure in action, which runs once the whole line has been accepted. The
 * closures refer to locals of Run that the options fill, so those must live until action has
 * returned. Several commands share these locals, which works because exactly one command is
 * accepted. Failures arrive as exceptions and are mapped to statuses at the end.
 */
#include "orvreg_app.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>

#include "commands.h"
#include "tool_error.h"

namespace orvreg {
namespace {

constexpr const char *kDefaultTree = "./orvtree";
constexpr int kDefaultType = 208;

}  // namespace

int OrvregApp::Run(int argc, char **argv, std::ostream &out, std::ostream &err) {
  CLI::App app{"orvreg - keys and values of a registry kept in a directory object"};
  // Exactly one command is required, so a bare "orvreg" is a parse error. Fallthrough has to be
  // set before the commands are added, because a CLI11 subcommand copies that setting from its
  // parent when it is created.
  app.require_subcommand(1);
  // --tree and --object may stand before or after the command.
  app.fallthrough();

  ToolOptions options;
  const char *tree_from_env = std::getenv("ORVREG_TREE");
  // An empty ORVREG_TREE counts as unset. The result is only a starting value: --tree is bound to
  // the same field and overwrites it.
  options.tree = tree_from_env != nullptr && *tree_from_env != '\0' ? tree_from_env : kDefaultTree;
  app.add_option("--tree", options.tree,
                 "directory tree folder, or :memory: (default $ORVREG_TREE, else ./orvtree)");
  app.add_option("-o,--object", options.object, "the registry object");

  std::function<int()> action;
  // Adapts work that returns nothing to an action with status 0; such work reports failure by
  // throwing. The closure copies work because the parameter is gone by the time action runs. The
  // check command sets action directly, since its status is the result of RunCheck.
  auto run = [&action](std::function<void()> work) {
    action = [work] {
      work();
      return 0;
    };
  };

  // Directory.
  app.add_subcommand("init", "create the directory tree")->callback([&] {
    run([&] { RunInit(options, out); });
  });

  CLI::App *klass = app.add_subcommand("class", "schema classes");
  klass->require_subcommand(1);
  std::string class_name;
  bool with_registry = false;
  CLI::App *class_create = klass->add_subcommand("create", "create a class");
  class_create->add_option("NAME", class_name, "class name")->required();
  class_create->add_flag("--registry", with_registry,
                         "add the two registry streams to the class's attributes");
  class_create->callback([&] { run([&] { RunClassCreate(options, class_name, with_registry); }); });

  CLI::App *object = app.add_subcommand("object", "directory objects");
  object->require_subcommand(1);
  // Filled by create, remove and readonly alike; object accepts only one of them in a run.
  std::string object_name;
  std::string object_class;
  CLI::App *object_create = object->add_subcommand("create", "create an object");
  object_create->add_option("NAME", object_name, "object name")->required();
  object_create->add_option("--class", object_class, "the object's class")->required();
  object_create->callback(
      [&] { run([&] { RunObjectCreate(options, object_name, object_class); }); });
  object->add_subcommand("list", "list the objects and their classes")->callback([&] {
    run([&] { RunObjectList(options, out); });
  });
  CLI::App *object_remove = object->add_subcommand("remove", "remove an object");
  object_remove->add_option("NAME", object_name, "object name")->required();
  object_remove->callback([&] { run([&] { RunObjectRemove(options, object_name); }); });
  // Holds --off and is inverted in the call: "readonly PC1" passes true to RunObjectReadOnly, and
  // with --off it passes false.
  bool writable = false;
  CLI::App *object_readonly =
      object->add_subcommand("readonly", "make an object refuse changes (or accept them again)");
  object_readonly->add_option("NAME", object_name, "object name")->required();
  object_readonly->add_flag("--off", writable, "accept changes again");
  object_readonly->callback(
      [&] { run([&] { RunObjectReadOnly(options, object_name, !writable); }); });

  // Registry.
  std::string key;
  std::string value;
  int type = kDefaultType;
  bool multi_value = false;
  // CLI11 fills positional arguments in the order they were added, so a command has to call
  // add_key before add_value to read KEY VALUE.
  auto add_key = [&](CLI::App *command) {
    command->add_option("KEY", key, "key name")->required();
  };
  auto add_value = [&](CLI::App *command) {
    command->add_option("VALUE", value, "value name")->required();
  };
  // A number outside 0 to 255 already fails in the parse and ends with the usage status.
  auto add_type = [&](CLI::App *command) {
    command->add_option("-t,--type", type, "value type, 208 to 211")
        ->default_val(kDefaultType)
        ->check(CLI::Range(0, 255));
  };
  auto add_multi = [&](CLI::App *command) {
    command->add_flag("--multi", multi_value,
                      "open the registry in multi-value mode (every instance at once)");
  };

  bool quoted = false;
  CLI::App *keys = app.add_subcommand("keys", "list the key names");
  keys->add_flag("--quoted", quoted, "quote names as the export does");
  keys->callback([&] { run([&] { RunKeys(options, quoted, out); }); });

  CLI::App *values = app.add_subcommand("values", "list every value instance of a key");
  add_key(values);
  values->callback([&] { run([&] { RunValues(options, key, out); }); });

  bool as_text = false;
  bool as_raw = false;
  CLI::App *get = app.add_subcommand("get", "read a value");
  add_key(get);
  add_value(get);
  CLI::Option *text_flag = get->add_flag("--string", as_text, "print the data as text");
  get->add_flag("--raw", as_raw, "write the data bytes and nothing else")->excludes(text_flag);
  add_multi(get);
  get->callback([&] {
    run([&] {
      // The parse refuses --raw together with --string, so at most one of the two is set here;
      // with neither, the fields are printed.
      const GetFormat format =
          as_raw ? GetFormat::kRaw : (as_text ? GetFormat::kText : GetFormat::kFields);
      RunGet(options, key, value, format, multi_value, out);
    });
  });

  DataSource source;
  CLI::App *set = app.add_subcommand("set", "write a value (one instance, sequence 0)");
  add_key(set);
  add_value(set);
  add_type(set);
  CLI::Option *string_option =
      set->add_option("--string", source.text, "the data as text");
  CLI::Option *hex_option = set->add_option("--hex", source.hex, "the data as hex digits");
  CLI::Option *file_option = set->add_option("--file", source.file, "the data from a file");
  // CLI11 records an exclusion on both options, so these calls cover all three pairs. None of the
  // options is required, so RunSet can also be called with none of them given.
  string_option->excludes(hex_option)->excludes(file_option);
  hex_option->excludes(file_option);
  add_multi(set);
  set->callback([&] { run([&] { RunSet(options, key, value, type, source, multi_value); }); });

  CLI::App *create_key = app.add_subcommand("create-key", "create a key without values");
  add_key(create_key);
  create_key->callback([&] { run([&] { RunCreateKey(options, key); }); });

  CLI::App *delete_key =
      app.add_subcommand("delete-key", "delete a key, its values and every key below it");
  add_key(delete_key);
  delete_key->callback([&] { run([&] { RunDeleteKey(options, key); }); });

  CLI::App *delete_value = app.add_subcommand("delete-value", "delete a value");
  add_key(delete_value);
  add_value(delete_value);
  add_multi(delete_value);
  delete_value->callback(
      [&] { run([&] { RunDeleteValue(options, key, value, multi_value); }); });

  CLI::App *multi_get =
      app.add_subcommand("multi-get", "read every instance of a value, by sequence number");
  add_key(multi_get);
  add_value(multi_get);
  multi_get->callback([&] { run([&] { RunMultiGet(options, key, value, out); }); });

  std::vector<std::string> instances;
  // A flag that says how to read DATA, unlike the --hex of set, which takes the digits as its own
  // value.
  bool instances_hex = false;
  CLI::App *multi_set = app.add_subcommand(
      "multi-set", "replace every instance of a value with the DATA given (sequences 0, 1, ...)");
  add_key(multi_set);
  add_value(multi_set);
  add_type(multi_set);
  multi_set->add_option("DATA", instances, "one instance each; none deletes every instance");
  multi_set->add_flag("--hex", instances_hex, "DATA are hex digits");
  multi_set->callback([&] {
    run([&] { RunMultiSet(options, key, value, type, instances, instances_hex); });
  });

  app.add_subcommand("zero", "empty both streams of the object: the registry becomes empty")
      ->callback([&] { run([&] { RunZero(options); }); });

  // Shared by export and import. It stays empty when export gets no FILE, while import requires
  // one.
  std::string file;
  CLI::App *export_command =
      app.add_subcommand("export", "write every key and value instance as text");
  export_command->add_option("FILE", file, "file to write (default: standard output)");
  export_command->callback([&] { run([&] { RunExport(options, file, out); }); });

  bool merge = false;
  CLI::App *import_command = app.add_subcommand(
      "import", "read an export; into an empty registry it is restored exactly");
  import_command->add_option("FILE", file, "export file to read")->required();
  import_command->add_flag("--merge", merge,
                           "import into a registry that holds records: each value of the file "
                           "replaces the value of that name");
  import_command->callback([&] { run([&] { RunImport(options, file, merge, out); }); });

  // Streams.
  app.add_subcommand("check", "check both streams and the index against the records; "
                              "exit 1 when anything is wrong")
      ->callback([&] { action = [&] { return RunCheck(options, out); }; });

  app.add_subcommand("rebuild-index", "empty the Index stream and rebuild it from the records")
      ->callback([&] { run([&] { RunRebuildIndex(options); }); });

  bool dump_data = false;
  bool dump_index = false;
  CLI::App *dump = app.add_subcommand("dump", "show the slots and pages of the streams");
  CLI::Option *data_flag = dump->add_flag("--data", dump_data, "the Data stream only");
  dump->add_flag("--index", dump_index, "the Index stream only")->excludes(data_flag);
  dump->callback([&] {
    // Each part is shown unless only the other was asked for. Without flags both arguments are
    // true; --data gives true and false, --index false and true. The exclusion above rules out
    // both flags at once.
    run([&] { RunDump(options, dump_data || !dump_index, dump_index || !dump_data, out); });
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 also reports --help by throwing. exit() prints the help or the error and returns 0
    // only for the former; its other codes are folded into the one usage status.
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : ToolError::kUsage;
  }

  try {
    // Calling an empty std::function would throw, hence the test.
    return action ? action() : 0;
  } catch (const ToolError &e) {
    // This handler must stand before the one for std::exception, from which ToolError derives, or
    // statuses such as 3 for a registry in use would be lost. The flush puts output already
    // written ahead of the message when both streams go to the same place.
    out.flush();
    err << "orvreg: " << e.what() << '\n';
    return e.status();
  } catch (const std::exception &e) {
    out.flush();
    err << "orvreg: " << e.what() << '\n';
    return ToolError::kFailed;
  }
}

}  // namespace orvreg
