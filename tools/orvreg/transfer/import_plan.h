// import_plan.h - how the exports can rebuild the keys and values of an export text.
//
// The exports cannot place a record or choose its sequence number directly:
// TKORVWriteMultiValue writes a list with the sequences 0, 1, 2, ..., and a
// single-value handle deletes or replaces only the lowest-numbered instance
// (a replacement takes sequence 0 and the freed slot). So an instance list
// such as sequences 2, 5 is written as a list of six and the four lowest
// instances are deleted again, and a value whose first instance was replaced
// (two instances of sequence 0, or a first instance of another type) gets a
// stand-in that is then replaced. The plan says, per key, which of these steps
// each value needs, and refuses what no sequence of export calls can build.
#ifndef ORVREG_IMPORT_PLAN_H
#define ORVREG_IMPORT_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/export_content.h"

namespace orvreg {

struct PlannedValue {
  std::string name;  // upper-cased, as the registry stores it
  int line = 0;

  // A single instance of sequence 0: one TKORVWriteValue.
  bool single = false;
  ExportRecord single_record;
  int single_position = 0;  // the instance's place among the key's records

  // Otherwise a list for TKORVWriteMultiValue, node s getting sequence s.
  uint8_t list_type = 0;
  std::vector<std::string> node_data;
  std::vector<int> node_position;  // place among the key's records; -1: deleted again
  int deleted_nodes = 0;           // nodes with position -1

  // The instance at the lowest place is rewritten afterwards by a
  // single-value TKORVWriteValue with this record's type and data.
  bool replace_first = false;
  ExportRecord first_record;
};

struct PlannedKey {
  std::string name;  // upper-cased
  int line = 0;
  int record_count = 0;
  int key_record_position = -1;  // -1: the key has no key record
  std::vector<PlannedValue> values;  // in order of first appearance
  // Writing the values one after the other already gives every record its
  // place: no slot needs to be arranged in advance.
  bool in_text_order = false;
  ExportKey target;  // what reading the key back must give
};

struct ImportPlan {
  std::vector<PlannedKey> keys;
  size_t record_count = 0;
  // True when every value is a single instance or a list 0..n-1: such a file
  // can be merged into a registry that already holds records.
  bool mergeable = true;
  int first_unmergeable_line = 0;
};

struct PlanFault {
  int line;
  std::string message;
};

// Names are upper-cased as the registry does (code page 1252) before keys and
// values are matched up. Returns the first fault, if any; *plan is complete
// only when none is returned.
std::optional<PlanFault> PlanImport(const ExportContent &content, ImportPlan *plan);

// The name upper-cased as the registry stores it.
std::string RegistryName(const std::string &name);

}  // namespace orvreg

#endif  // ORVREG_IMPORT_PLAN_H
