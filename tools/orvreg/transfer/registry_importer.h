// registry_importer.h - writes an import plan into a registry.
#ifndef ORVREG_REGISTRY_IMPORTER_H
#define ORVREG_REGISTRY_IMPORTER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transfer/import_plan.h"
#include "common/progress_line.h"
#include "streams/registry_session.h"
#include "transfer/stream_records.h"

namespace orvreg {

// Restores a plan through the exports alone.
//
// Into an empty registry (kExact) every record gets back its place among the
// records of its key and its exact sequence number. The importer zeroes the
// empty registry first, so that no freed slot is left, and then knows where
// each append lands: the next never-used slot, or the slot freed last. Where
// writing in file order would not give the right places, it first fills the
// slots a key needs with stand-in key records and frees each just before the
// write that must land there.
//
// Into a registry that holds records (kMerge) each value of the file replaces
// every instance of that value; only single instances and lists 0..n-1 can be
// merged, because the free slots of such a registry are unknown.
//
// Either way the records are read back from the Data stream at the end and
// compared with the file.
// An exact import that fails part way zeroes the registry again, so it is
// left as empty as it was found; where even that fails (the server went
// away) the message says so. Either way it says how many records had been
// stored when the import stopped: those whose export had returned.
class RegistryImporter {
 public:
  enum class Mode { kExact, kMerge };

  RegistryImporter(ORVDIR_CONTEXT context, RegistrySession *session, ProgressLine *progress);

  // True when the Data stream holds no live record, whatever the index says.
  static bool RegistryIsEmpty(ORVDIR_CONTEXT context, const std::string &object);

  // Throws ToolError on failure; see the class comment for what is left.
  void Import(const ImportPlan &plan, Mode mode);

 private:
  // Where the next appends land in an exactly known Data stream.
  class SlotModel {
   public:
    int32_t Allocate();
    void Free(int32_t slot);
    bool HasFreeSlots() const { return !free_slots_.empty(); }

   private:
    int32_t slot_count_ = 0;
    std::vector<int32_t> free_slots_;  // the last freed at the back
  };

  void ApplyExact(const ImportPlan &plan);
  void ApplyMerge(const ImportPlan &plan);
  void WriteKeyInTextOrder(const PlannedKey &key);
  void WriteKeyArranged(const PlannedKey &key);
  void WriteList(const PlannedKey &key, const PlannedValue &value);
  void WriteSingle(const PlannedKey &key, const PlannedValue &value);
  void CreateKey(const PlannedKey &key, bool may_exist);
  int32_t CreateStandIn();
  void ReleaseStandIn(int32_t slot);
  void ReleaseAllStandIns();
  void Verify(const ImportPlan &plan, Mode mode);
  // The records as the Data stream now holds them.
  StreamRecords ReadBack() const;
  void Advance(size_t records);
  // The failure's message, with the directory's reason, and how far the
  // import had come.
  std::string Stopped(const ToolError &error) const;

  ORVDIR_CONTEXT context_;
  RegistrySession *session_;
  ProgressLine *progress_;
  SlotModel slots_;
  std::set<std::string> file_key_names_;  // never taken by a stand-in
  uint64_t stand_in_counter_ = 0;
  std::map<int32_t, std::string> stand_ins_;  // slot -> stand-in key name
  size_t records_done_ = 0;
  size_t records_total_ = 0;
};

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_IMPORTER_H
