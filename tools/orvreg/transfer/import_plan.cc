// Each key's records are ordered so that writing them through the exports recreates the parsed keys and values.
#include "transfer/import_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/winapi.h"
#include "common/text_codec.h"

namespace orvreg {
namespace {

// Turns parsed export keys into a plan of writes and refuses what those writes cannot rebuild.
// PlanImport upper-cases the names, gathers the instances of each value with their places among
// the key's records, and hands them to PlanValue, which chooses a single write, a list, or a list
// whose first instance is replaced later. WrittenInTextOrder then looks at the finished key and
// tells whether plain writes already give the right places. Places count from 0 within a key and
// include the key record. The first fault ends the planning and leaves the plan partly filled.
constexpr unsigned kSequenceCount = 0x10000;

// instances and positions run in parallel, in file order, and must not be empty. *value is
// complete only when no fault is returned.
std::optional<PlanFault> PlanValue(const std::string &key_name, const std::string &value_name,
                                   const std::vector<const ExportRecord *> &instances,
                                   const std::vector<int> &positions, PlannedValue *value) {
  const ExportRecord &first = *instances.front();
  value->name = value_name;
  value->line = first.line;
  const std::string where = "value " + QuoteName(value_name) + " of key " + QuoteName(key_name);

  // A lone instance of another sequence does not count as single: sequence 3 alone becomes a list
  // of four nodes, three of them deleted again.
  if (instances.size() == 1 && first.sequence == 0) {
    value->single = true;
    value->single_record = first;
    value->single_position = positions.front();
    return std::nullopt;
  }

  // The instances written as one list: all but a replaced first one.
  bool replace_first = false;
  // A replacement gets sequence 0, so only a first instance of sequence 0 can be made that way.
  // Types 208 then 209, or sequences 0, 0, 1, set the flag; sequences 0, 1, 2 of one type do not.
  if (first.sequence == 0 && instances.size() > 1) {
    for (size_t i = 1; i < instances.size(); ++i) {
      if (instances[i]->sequence == 0 || instances[i]->type != first.type) replace_first = true;
    }
  }
  const size_t list_begin = replace_first ? 1 : 0;
  const uint8_t list_type = static_cast<uint8_t>(instances[list_begin]->type);
  std::map<unsigned, size_t> by_sequence;  // sequence -> index into instances
  for (size_t i = list_begin; i < instances.size(); ++i) {
    const ExportRecord &record = *instances[i];
    if (record.type != list_type) {
      return PlanFault{record.line, where + ": instance of type " + std::to_string(record.type) +
                                        " after one of type " + std::to_string(list_type) +
                                        "; only the first instance can differ in type"};
    }
    // With the first instance left out, sequences 0, 0, 1 pass as 0 and 1, while 0, 0, 0 still
    // fails here.
    if (!by_sequence.emplace(record.sequence, i).second) {
      return PlanFault{record.line,
                       where + ": sequence " + std::to_string(record.sequence) +
                           " stands twice; only the first instance can repeat sequence 0"};
    }
  }

  // The list must reach the highest sequence. by_sequence is never empty, since the first instance
  // is left out only when others follow. Sequences 2 and 5 at places 0 and 1 give six nodes with
  // the places -1, -1, 0, -1, -1, 1.
  unsigned node_count = by_sequence.rbegin()->first + 1;
  std::vector<int> node_position(node_count, -1);
  for (const auto &[sequence, index] : by_sequence) node_position[sequence] = positions[index];
  if (replace_first) {
    // The stand-in takes the first place; an unused sequence serves, or one more.
    auto unused = std::find(node_position.begin(), node_position.end(), -1);
    // Types 208 and 209 with sequences 0 and 1 leave node 0 unused, and it takes the first place.
    // Sequences 0, 0, 1 leave no node unused, so a third one is added.
    if (unused == node_position.end()) {
      // Node sequences are 16 bits wide, so a list that already ends at 65535 cannot grow.
      if (node_count == kSequenceCount) {
        return PlanFault{first.line, where + ": no sequence is left for the first instance"};
      }
      node_position.push_back(-1);
      ++node_count;
      // push_back may have moved the elements, so the iterator is taken anew.
      unused = node_position.end() - 1;
    }
    *unused = positions.front();
  }

  value->list_type = list_type;
  value->node_position = node_position;
  value->node_data.assign(node_count, std::string());
  for (const auto &[sequence, index] : by_sequence) value->node_data[sequence] = instances[index]->data;
  value->deleted_nodes =
      static_cast<int>(std::count(node_position.begin(), node_position.end(), -1));
  value->replace_first = replace_first;
  if (replace_first) value->first_record = first;
  return std::nullopt;
}

// Walks the places as WriteKeyInTextOrder would fill them and demands 0, 1, 2, ... without a gap.
// Value A at places 0 and 2 with B at 1 fails, because A's list would fill 0 and 1.
bool WrittenInTextOrder(const PlannedKey &key) {
  // The key record is written before the values, so it has to stand first.
  if (key.key_record_position > 0) return false;
  int next = key.key_record_position == 0 ? 1 : 0;
  // Values in order of first appearance; each must fill the next places.
  std::vector<const PlannedValue *> values;
  for (const PlannedValue &value : key.values) values.push_back(&value);
  // The front of a list is the place of node 0, or -1 if that node is deleted; such a list is
  // refused below wherever it sorts. For a key that passes, this order is also that of key.values,
  // which the writes follow.
  std::sort(values.begin(), values.end(), [](const PlannedValue *a, const PlannedValue *b) {
    const int pa = a->single ? a->single_position : a->node_position.front();
    const int pb = b->single ? b->single_position : b->node_position.front();
    return pa < pb;
  });
  for (const PlannedValue *value : values) {
    if (value->single) {
      if (value->single_position != next++) return false;
      continue;
    }
    if (value->replace_first || value->deleted_nodes != 0) return false;
    for (int position : value->node_position) {
      if (position != next++) return false;
    }
  }
  return true;
}

}  // namespace

std::string RegistryName(const std::string &name) {
  std::string upper = name;
  CharUpperA(upper.data());
  return upper;
}

std::optional<PlanFault> PlanImport(const ExportContent &content, ImportPlan *plan) {
  *plan = ImportPlan();
  std::map<std::string, int> key_lines;
  for (const ExportKey &content_key : content.keys) {
    PlannedKey key;
    key.name = RegistryName(content_key.name);
    key.line = content_key.line;
    const std::string where = "key " + QuoteName(key.name);
    // Names are compared after upper-casing, so two sections that differ only in case are one key.
    if (auto [it, added] = key_lines.emplace(key.name, key.line); !added) {
      return PlanFault{key.line, where + " has a second section (the first is at line " +
                                     std::to_string(it->second) + ")"};
    }
    if (content_key.records.empty()) {
      return PlanFault{key.line, where + " has no records; a key without values needs a \"key\" line"};
    }

    // Group the instances of each value, in order of first appearance.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const ExportRecord *>> instances;
    std::map<std::string, std::vector<int>> positions;
    int position = 0;
    for (const ExportRecord &record : content_key.records) {
      if (record.is_key_record) {
        if (key.key_record_position >= 0) {
          return PlanFault{record.line, where + " has a second key record"};
        }
        // The key record uses up a place like any instance, since it takes a slot of its own.
        key.key_record_position = position++;
        continue;
      }
      const std::string value_name = RegistryName(record.value_name);
      if (instances.find(value_name) == instances.end()) order.push_back(value_name);
      instances[value_name].push_back(&record);
      positions[value_name].push_back(position++);
    }
    key.record_count = position;
    // Tested after the loop because the two may stand in either order.
    if (key.key_record_position >= 0 && instances.count("") != 0) {
      return PlanFault{instances[""].front()->line,
                       where + " has a key record and a value without a name; writing such a "
                               "value replaces the key record, so the two cannot be restored"};
    }

    for (const std::string &value_name : order) {
      PlannedValue value;
      if (auto fault = PlanValue(key.name, value_name, instances[value_name], positions[value_name],
                                 &value)) {
        return fault;
      }
      const bool mergeable = value.single || (!value.replace_first && value.deleted_nodes == 0);
      // Not a fault: an exact import can still write such a value. Only the first one's line is
      // kept.
      if (!mergeable && plan->mergeable) {
        plan->mergeable = false;
        plan->first_unmergeable_line = value.line;
      }
      key.values.push_back(std::move(value));
    }
    key.in_text_order = WrittenInTextOrder(key);

    // Read back, every record stands where the file has it and names are
    // upper-cased.
    key.target.name = key.name;
    // The target keeps the file's record order, which the check after an exact import compares.
    // Line numbers belong to the text, so they are cleared.
    for (const ExportRecord &record : content_key.records) {
      ExportRecord stored = record;
      stored.value_name = RegistryName(record.value_name);
      stored.line = 0;
      key.target.records.push_back(std::move(stored));
    }
    plan->record_count += content_key.records.size();
    plan->keys.push_back(std::move(key));
  }
  return std::nullopt;
}

}  // namespace orvreg
