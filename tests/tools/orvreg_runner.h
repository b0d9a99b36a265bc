// orvreg_runner.h - runs the built orvreg program on a tree of its own.
#ifndef ORVREG_TESTS_ORVREG_RUNNER_H
#define ORVREG_TESTS_ORVREG_RUNNER_H

#include <filesystem>
#include <string>
#include <vector>

namespace orvreg_test {

struct RunResult {
  int status = -1;       // exit status; -1 when the program died of a signal
  int signal = 0;        // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Each instance owns a folder under the build tree: the directory tree at
// tree(), and room for files the test writes. The folder is emptied when the
// runner is made, so a test always starts from nothing.
class OrvregRunner {
 public:
  explicit OrvregRunner(const std::string &name);

  // Runs orvreg --tree TREE ARGS..., with stdin empty and ORVREG_TREE unset
  // unless env_tree is given.
  RunResult Run(const std::vector<std::string> &args) const;
  RunResult RunWithEnvTree(const std::string &env_tree, const std::vector<std::string> &args) const;
  // Runs orvreg --tree TREE ARGS... with the file at stdin_path as its stdin.
  RunResult RunWithStdin(const std::string &stdin_path, const std::vector<std::string> &args) const;

  // Runs and fails the test when the status is not 0.
  std::string Ok(const std::vector<std::string> &args) const;

  // A tree with class "Reg" (with the registry streams) and object "PC".
  void MakeRegistry() const;

  const std::filesystem::path &folder() const { return folder_; }
  std::string tree() const { return (folder_ / "tree").string(); }
  std::filesystem::path DataStreamFile(const std::string &object = "PC") const;
  std::filesystem::path IndexStreamFile(const std::string &object = "PC") const;
  std::string WriteFile(const std::string &name, const std::string &bytes) const;
  static std::string ReadFile(const std::filesystem::path &path);

 private:
  RunResult Spawn(const std::vector<std::string> &argv, const std::string *env_tree,
                  const std::string &stdin_path = "/dev/null") const;

  std::filesystem::path folder_;
};

}  // namespace orvreg_test

#endif  // ORVREG_TESTS_ORVREG_RUNNER_H
