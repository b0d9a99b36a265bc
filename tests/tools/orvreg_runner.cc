/*
 * Runs the orvreg binary as a child process and hands back its exit status or signal with all it
 * wrote. The public run methods differ in how the tree is named and what stdin is; each builds an
 * argument list and leaves the rest to Spawn. Output passes through two files in the runner's
 * folder that every run overwrites, so one runner must not run two commands at once. The registry
 * setup and the stream paths build on the same folder.
 */
#include "orvreg_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace orvreg_test {

// Two live runners with one name would wipe each other's files, so each test needs its own name.
// Only the folder is made here; the tree inside it is left to orvreg's init.
OrvregRunner::OrvregRunner(const std::string &name) : folder_(ORVREG_TEST_TREES) {
  folder_ /= name;
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
}

RunResult OrvregRunner::Run(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {ORVREG_BINARY, "--tree", tree()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, nullptr);
}

RunResult OrvregRunner::RunWithStdin(const std::string &stdin_path,
                                     const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {ORVREG_BINARY, "--tree", tree()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, nullptr, stdin_path);
}

RunResult OrvregRunner::RunWithEnvTree(const std::string &env_tree,
                                       const std::vector<std::string> &args) const {
  // No --tree here: the tree reaches the program through ORVREG_TREE alone.
  std::vector<std::string> argv = {ORVREG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, &env_tree);
}

std::string OrvregRunner::Ok(const std::vector<std::string> &args) const {
  const RunResult result = Run(args);
  std::string line;
  for (const std::string &arg : args) line += " " + arg;
  // A failed expectation does not stop the test, so the caller still gets whatever was printed.
  EXPECT_EQ(result.status, 0) << "orvreg" << line << "\n" << result.err;
  return result.out;
}

void OrvregRunner::MakeRegistry() const {
  // The order matters: the class needs a tree, and the object needs its class.
  Ok({"init"});
  Ok({"class", "create", "Reg", "--registry"});
  Ok({"object", "create", "PC", "--class", "Reg"});
}

std::filesystem::path OrvregRunner::DataStreamFile(const std::string &object) const {
  // The stream's name is percent-encoded on disk, ":" as %3A and a space as %20. The object's name
  // is used as given, so it must need no encoding.
  return folder_ / "tree" / "objects" / object / "values" / "ORV%3ARegistry%20Data";
}

std::filesystem::path OrvregRunner::IndexStreamFile(const std::string &object) const {
  return folder_ / "tree" / "objects" / object / "values" / "ORV%3ARegistry%20Index";
}

std::string OrvregRunner::WriteFile(const std::string &name, const std::string &bytes) const {
  const std::filesystem::path path = folder_ / name;
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before a child opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

std::string OrvregRunner::ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

RunResult OrvregRunner::Spawn(const std::vector<std::string> &argv, const std::string *env_tree,
                              const std::string &stdin_path) const {
  const std::filesystem::path out_path = folder_ / "stdout";
  const std::filesystem::path err_path = folder_ / "stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    // An ORVREG_TREE inherited from the caller's shell is dropped, so it cannot change a result.
    // The "=" keeps variables whose names are merely longer.
    if (std::string(*entry).rfind("ORVREG_TREE=", 0) != 0) env.emplace_back(*entry);
  }
  if (env_tree != nullptr) env.push_back("ORVREG_TREE=" + *env_tree);

  // The pointers refer into argv and env, so both must be complete by now: a later push_back could
  // move the strings. Each array ends with a null pointer.
  std::vector<char *> argv_pointers;
  for (const std::string &arg : argv) argv_pointers.push_back(const_cast<char *>(arg.c_str()));
  argv_pointers.push_back(nullptr);
  std::vector<char *> env_pointers;
  for (const std::string &entry : env) env_pointers.push_back(const_cast<char *>(entry.c_str()));
  env_pointers.push_back(nullptr);

  RunResult result;
  pid_t pid = 0;
  // posix_spawn does not search PATH, and it returns an error number instead of setting errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argv_pointers.data(),
                             env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  if (WIFEXITED(wait_status)) {
    // A normal exit fills in status only; a death by signal leaves status at -1.
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  // Read only after waitpid, when the child has written everything.
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

}  // namespace orvreg_test
