// The plan is written through the exports in order, with a model of the slots the writes will take.
#include "transfer/registry_importer.h"

#include <algorithm>
#include <set>

#include "streams/stream_bytes.h"
#include "transfer/stream_records.h"
#include "common/text_codec.h"
#include "common/tool_error.h"

namespace orvreg {
namespace {

constexpr const char *kStandInPrefix = "ORVREG STAND-IN ";

using SessionMode = RegistrySession::Mode;

std::string AtLine(int line) { return "line " + std::to_string(line) + ": "; }

void Check(int32_t rc, const std::string &what) {
  if (rc != TKORV_OK) throw ToolError::FromCode(what, rc);
}

// Instances of one value as comparable tuples, for a merge, whose record
// order is not restored.
std::vector<ExportRecord> InstancesOf(const ExportKey &key, const std::string &value_name) {
  std::vector<ExportRecord> instances;
  for (const ExportRecord &record : key.records) {
    // The key record is skipped by its flag, so it cannot pass for an instance of the value
    // without a name.
    if (!record.is_key_record && record.value_name == value_name) instances.push_back(record);
  }
  // A merge leaves the place of a record open, so both sides are put in sequence order before they
  // are compared.
  std::sort(instances.begin(), instances.end(), [](const ExportRecord &a, const ExportRecord &b) {
    return a.sequence < b.sequence;
  });
  return instances;
}

}  // namespace

// The slot freed last is reused first. With five slots in use and 2 then 4 freed, the next three
// calls give 4, 2 and 5.
int32_t RegistryImporter::SlotModel::Allocate() {
  if (free_slots_.empty()) return slot_count_++;
  const int32_t slot = free_slots_.back();
  free_slots_.pop_back();
  return slot;
}

void RegistryImporter::SlotModel::Free(int32_t slot) { free_slots_.push_back(slot); }

RegistryImporter::RegistryImporter(ORVDIR_CONTEXT context, RegistrySession *session,
                                   ProgressLine *progress)
    : context_(context), session_(session), progress_(progress) {}

bool RegistryImporter::RegistryIsEmpty(ORVDIR_CONTEXT context, const std::string &object) {
  return ReadStreamRecords(ReadStreamBytes(context, object, kDataStream)).live_records == 0;
}

// Reads the stream itself and not the exports, so the check sees the record order as stored.
StreamRecords RegistryImporter::ReadBack() const {
  return ReadStreamRecords(ReadStreamBytes(context_, session_->object(), kDataStream));
}

// kExact may be asked for only when the registry is known to be empty, because the zeroing
// discards whatever it holds; kMerge needs a plan whose mergeable flag is set. Neither is tested
// here.
void RegistryImporter::Import(const ImportPlan &plan, Mode mode) {
  records_total_ = plan.record_count;
  records_done_ = 0;
  session_->Reopen(RegistrySession::Mode::kMultiValue);
  if (mode == Mode::kMerge) {
    try {
      ApplyMerge(plan);
      Verify(plan, mode);
    } catch (const ToolError &error) {
      progress_->Finish();
      throw ToolError(Stopped(error) +
                          ": the values written replaced theirs, the rest is as it was",
                      error.status());
    }
    progress_->Finish();
    return;
  }

  // Stand-in names are short and skip every key name of the file, so none
  // can meet a key the import writes, however long or alike its name.
  file_key_names_.clear();
  for (const PlannedKey &key : plan.keys) file_key_names_.insert(key.name);

  session_->Close();
  // Stands before the try block: nothing has been written yet, so a failure here needs no emptying
  // and no count of records.
  Check(TKORVZero(context_, session_->object().c_str()), "cannot zero the empty registry");
  try {
    session_->Reopen(RegistrySession::Mode::kMultiValue);
    ApplyExact(plan);
    Verify(plan, mode);
  } catch (const ToolError &error) {
    progress_->Finish();
    // The handle is closed before the registry is zeroed, as it is before the first zeroing.
    session_->Close();
    // A server that went away takes this with it: then what was stored stays.
    const int32_t emptied = TKORVZero(context_, session_->object().c_str());
    if (emptied == TKORV_OK) {
      throw ToolError(Stopped(error) + "; the registry was emptied again", error.status());
    }
    throw ToolError(Stopped(error) + "; the registry could not be emptied again (" +
                        NameOfCode(emptied) + "), so it holds them" +
                        (stand_ins_.empty() ? "" : " and stand-in keys \"" +
                                                       std::string(kStandInPrefix) + "N\"") +
                        ": once the directory answers, run orvreg -o " + session_->object() +
                        " zero and import the file again",
                    error.status());
  }
  progress_->Finish();
}

std::string RegistryImporter::Stopped(const ToolError &error) const {
  const std::string reason = error.UnsaidReason();
  return std::string(error.what()) + (reason.empty() ? "" : ": " + reason) +
         "; the import stopped there, with " + std::to_string(records_done_) + " of " +
         std::to_string(records_total_) + " records stored";
}

void RegistryImporter::ApplyExact(const ImportPlan &plan) {
  for (const PlannedKey &key : plan.keys) {
    if (key.in_text_order) {
      WriteKeyInTextOrder(key);
    } else {
      WriteKeyArranged(key);
    }
    // Deleted list nodes leave freed slots; fill them so that the next key
    // again starts on never-used slots only.
    while (slots_.HasFreeSlots()) CreateStandIn();
  }
  ReleaseAllStandIns();
}

// Leaves slots_ alone, since the registry's free slots are unknown. WriteList makes neither
// deletions nor replacements, so a value that needs them must not get here.
void RegistryImporter::ApplyMerge(const ImportPlan &plan) {
  for (const PlannedKey &key : plan.keys) {
    if (key.key_record_position >= 0) CreateKey(key, /*may_exist=*/true);
    for (const PlannedValue &value : key.values) {
      if (value.single) {
        WriteSingle(key, value);
      } else {
        WriteList(key, value);
      }
    }
  }
}

// With no free slot at the start, the writes take consecutive new slots. The results of Allocate
// are dropped; the calls only keep the model in step, one for each record.
void RegistryImporter::WriteKeyInTextOrder(const PlannedKey &key) {
  if (key.key_record_position >= 0) {
    CreateKey(key, /*may_exist=*/false);
    slots_.Allocate();
  }
  for (const PlannedValue &value : key.values) {
    if (value.single) {
      WriteSingle(key, value);
      slots_.Allocate();
    } else {
      WriteList(key, value);
      for (size_t i = 0; i < value.node_data.size(); ++i) slots_.Allocate();
    }
  }
}

// Reserves a slot for each record and each node to be deleted, then frees the slots a write needs
// just before it. As a first key, sequences 2 and 5 get deleted slots 0 to 3 and place slots 4 and
// 5; the six nodes go to 0, 1, 4, 2, 3, 5, and deleting the four lowest leaves 4 and 5.
void RegistryImporter::WriteKeyArranged(const PlannedKey &key) {
  int deleted_total = 0;
  for (const PlannedValue &value : key.values) deleted_total += value.deleted_nodes;

  // Nodes deleted again take the lowest slots, below every record of the key,
  // so that the single-value deletes (lowest-numbered first) meet them first.
  std::vector<int32_t> deleted_slots;
  std::vector<int32_t> place_slots;
  for (int i = 0; i < deleted_total; ++i) deleted_slots.push_back(CreateStandIn());
  for (int i = 0; i < key.record_count; ++i) place_slots.push_back(CreateStandIn());

  // Checks the model against the plan, not the registry itself; what was really stored is compared
  // in Verify.
  auto expect = [this, &key](int32_t slot) {
    if (slots_.Allocate() != slot) {
      throw ToolError(AtLine(key.line) + "the import lost track of the registry's slots");
    }
  };

  if (key.key_record_position >= 0) {
    const int32_t slot = place_slots[key.key_record_position];
    ReleaseStandIn(slot);
    CreateKey(key, /*may_exist=*/false);
    expect(slot);
  }
  // Runs on across the values of the key, so no deleted slot is given to two nodes.
  size_t next_deleted = 0;
  for (const PlannedValue &value : key.values) {
    if (value.single) {
      const int32_t slot = place_slots[value.single_position];
      ReleaseStandIn(slot);
      WriteSingle(key, value);
      expect(slot);
      continue;
    }
    std::vector<int32_t> node_slots;
    for (int position : value.node_position) {
      node_slots.push_back(position >= 0 ? place_slots[position] : deleted_slots[next_deleted++]);
    }
    // Freed last, taken first: node 0 must find its slot on top.
    for (auto slot = node_slots.rbegin(); slot != node_slots.rend(); ++slot) ReleaseStandIn(*slot);
    WriteList(key, value);
    for (int32_t slot : node_slots) expect(slot);

    // Ordered by slot, so begin() is the record that the next single-value delete or replacement
    // meets.
    std::set<int32_t> live(node_slots.begin(), node_slots.end());
    const std::string what = AtLine(value.line) + "cannot restore the sequences of value " +
                             QuoteName(value.name) + " of key " + QuoteName(key.name);
    // In single-value mode a delete or write touches just the lowest-numbered instance and leaves
    // the rest of the list standing.
    if (value.deleted_nodes > 0 || value.replace_first) session_->Reopen(SessionMode::kSingleValue);
    for (int i = 0; i < value.deleted_nodes; ++i) {
      Check(TKORVDeleteValue(session_->handle(), key.name.c_str(), value.name.c_str()), what);
      // Slots freed here stay below those released for later values, so the later writes still
      // find their own slots on top.
      slots_.Free(*live.begin());
      live.erase(live.begin());
    }
    if (value.replace_first) {
      uint16_t length = static_cast<uint16_t>(value.first_record.data.size());
      Check(TKORVWriteValue(session_->handle(), key.name.c_str(), value.name.c_str(),
                            value.first_record.data.data(),
                            static_cast<uint8_t>(value.first_record.type), &length),
            what);
      const int32_t slot = *live.begin();
      slots_.Free(slot);
      expect(slot);
    }
    // Back to multi-value mode for the next value's list.
    session_->Reopen(SessionMode::kMultiValue);
  }
}

void RegistryImporter::WriteSingle(const PlannedKey &key, const PlannedValue &value) {
  const ExportRecord &record = value.single_record;
  uint16_t length = static_cast<uint16_t>(record.data.size());
  Check(TKORVWriteValue(session_->handle(), key.name.c_str(), value.name.c_str(),
                        record.data.data(), static_cast<uint8_t>(record.type), &length),
        AtLine(value.line) + "cannot write value " + QuoteName(value.name) + " of key " +
            QuoteName(key.name));
  Advance(1);
}

void RegistryImporter::WriteList(const PlannedKey &key, const PlannedValue &value) {
  // Sized once and never grown, because the next pointers lead to elements of this vector.
  std::vector<ValueListNode> nodes(value.node_data.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The export reads the nodes and keeps nothing of them.
    nodes[i].data = const_cast<char *>(value.node_data[i].data());
    nodes[i].length = static_cast<uint16_t>(value.node_data[i].size());
    nodes[i].sequence = static_cast<uint16_t>(i);
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  Check(TKORVWriteMultiValue(session_->handle(), key.name.c_str(), value.name.c_str(),
                             value.list_type, nodes.empty() ? nullptr : nodes.data()),
        AtLine(value.line) + "cannot write the instances of value " + QuoteName(value.name) +
            " of key " + QuoteName(key.name));
  Advance(value.node_data.size() - static_cast<size_t>(value.deleted_nodes));
}

void RegistryImporter::CreateKey(const PlannedKey &key, bool may_exist) {
  const int32_t rc = TKORVCreateKey(session_->handle(), key.name.c_str());
  // An existing key already has what the merge wants. It is not counted, so a merge can end below
  // the total.
  if (rc == TKORV_ERR_KEY_EXISTS && may_exist) return;
  Check(rc, AtLine(key.line) + "cannot create key " + QuoteName(key.name));
  Advance(1);
}

// Takes the next slot with a key record of its own and returns that slot, by which ReleaseStandIn
// finds the name again.
int32_t RegistryImporter::CreateStandIn() {
  std::string name;
  do {
    name = kStandInPrefix + std::to_string(stand_in_counter_++);
  } while (file_key_names_.count(name) != 0);
  Check(TKORVCreateKey(session_->handle(), name.c_str()), "cannot create a stand-in record");
  const int32_t slot = slots_.Allocate();
  stand_ins_[slot] = name;
  return slot;
}

void RegistryImporter::ReleaseStandIn(int32_t slot) {
  auto it = stand_ins_.find(slot);
  if (it == stand_ins_.end()) throw ToolError("the import lost track of its stand-in records");
  Check(TKORVDeleteValue(session_->handle(), it->second.c_str(), ""),
        "cannot delete a stand-in record");
  // Freed only once the delete has succeeded. The slot is now on top, so the next write must be
  // the one meant for it.
  slots_.Free(slot);
  stand_ins_.erase(it);
}

void RegistryImporter::ReleaseAllStandIns() {
  while (!stand_ins_.empty()) ReleaseStandIn(stand_ins_.begin()->first);
}

// An exact import must match in both directions: an extra, changed or missing key is an error. A
// merge looks only at the plan's keys and values and accepts whatever else the registry holds.
void RegistryImporter::Verify(const ImportPlan &plan, Mode mode) {
  session_->Reopen(RegistrySession::Mode::kMultiValue);
  if (mode == Mode::kExact) {
    std::map<std::string, const PlannedKey *> expected;
    for (const PlannedKey &key : plan.keys) expected[key.name] = &key;
    const StreamRecords stored = ReadBack();
    for (const ExportKey &key : stored.stored.keys) {
      auto it = expected.find(key.name);
      if (it == expected.end()) {
        throw ToolError("after the import the registry holds key " + QuoteName(key.name) +
                        ", which the file does not");
      }
      if (!(key == it->second->target)) {
        throw ToolError(AtLine(it->second->line) + "key " + QuoteName(key.name) +
                        " reads back differently after the import");
      }
      // Keys found are struck off, so what remains after the loop is missing from the registry.
      expected.erase(it);
    }
    if (!expected.empty()) {
      const PlannedKey &missing = *expected.begin()->second;
      throw ToolError(AtLine(missing.line) + "key " + QuoteName(missing.name) +
                      " is missing after the import");
    }
    return;
  }
  const StreamRecords records = ReadBack();
  for (const PlannedKey &key : plan.keys) {
    const ExportKey *found = FindKey(records, key.name);
    if (found == nullptr) {
      throw ToolError(AtLine(key.line) + "key " + QuoteName(key.name) +
                      " is missing after the import");
    }
    for (const PlannedValue &value : key.values) {
      if (InstancesOf(*found, value.name) != InstancesOf(key.target, value.name)) {
        throw ToolError(AtLine(value.line) + "value " + QuoteName(value.name) + " of key " +
                        QuoteName(key.name) + " reads back differently after the import");
      }
    }
  }
}

// Called after an export has returned success, so a failure message counts stored records only.
void RegistryImporter::Advance(size_t records) {
  records_done_ += records;
  progress_->Update(records_done_, records_total_);
}

}  // namespace orvreg
