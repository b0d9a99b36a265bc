// orvfault.h - the programs of the fault suite (scripts/fault-suite), one
// binary with a subcommand each.
#ifndef ORV_TESTS_FAULTS_ORVFAULT_H
#define ORV_TESTS_FAULTS_ORVFAULT_H

#include <string>

namespace orvfault {

struct ClientOptions {
  std::string tree;        // OrvDirCreateContext's tree: one URL, or several
  std::string object;      // the registry object
  std::string name;        // the client's name: its key and its value names
  int session_ms = 3000;   // how long it holds the registry; 0 until a failure
  int interval_ms = 20;    // between two writes
  int pause_ms = 300;      // between a close and the next open
  int retry_ms = 250;      // after an open or a write that failed
};

// The workload: events on standard output until SIGTERM.
int RunClient(const ClientOptions &options);

// Reads every value of the registry through the tree and prints it as
// "KEY\tVALUE\tDATA" lines; waits up to wait_seconds for a holder to let go.
// 0 read, 1 a read failed, 3 the registry stayed held.
int RunInventory(const std::string &tree, const std::string &object, int wait_seconds);

// Timestamps each line of standard input into the log.
int RunStamp(const std::string &log_path);

// The counts of a scenario's folder; 0 when none but acked is above zero.
int RunVerdict(const std::string &folder);

// The verdict's own cases.
int RunSelfTest();

}  // namespace orvfault

#endif  // ORV_TESTS_FAULTS_ORVFAULT_H
