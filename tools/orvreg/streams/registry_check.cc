// Both copies go through the engine's registry scan (the streams' own checks,
// then the index held against the records); its problems are put in words here.
#include "streams/registry_check.h"

#include "common/text_codec.h"
#include "table/registry_scan.h"

namespace orvreg {
namespace {

using orv::CrossCheckProblem;
using orv::CRegistryScan;

constexpr const char *kDataPrefix = "Data stream: ";
constexpr const char *kIndexPrefix = "Index stream: ";
constexpr const char *kCrossPrefix = "Index and records: ";

// A stream with no value and a value of zero bytes count alike: both get a note in CheckRegistry
// instead of going through the scan.
bool IsBlank(const StreamBytes &copy) { return !copy.has_value || copy.bytes.empty(); }

// The kind picks both the opening and the ending: entry kinds start from the index entry, record
// kinds from the slot. For kEntryKeyMismatch, an entry A #7 at slot 7 whose record has key B reads
// "the entry A #7 points at slot 7, whose record would be indexed as B #7".
std::string Describe(const CrossCheckProblem &problem) {
  const std::string slot = std::to_string(problem.slot);
  const std::string entry = "the entry " + QuoteName(problem.entry_key_name) + " #" +
                            std::to_string(problem.entry_record_number) + " points at slot " + slot;
  const std::string record =
      "The record in slot " + slot + " (key " + QuoteName(problem.record_key_name) + ")";
  switch (problem.kind) {
    case CrossCheckProblem::kEntryPastTheEnd:
      return entry + ", but the Data stream has " + std::to_string(problem.slot_count) + " slots.";
    case CrossCheckProblem::kEntryAtFreeSlot:
      return entry + ", which is free.";
    case CrossCheckProblem::kEntryKeyMismatch:
      return entry + ", whose record would be indexed as " + QuoteName(problem.record_key_name) +
             " #" + slot + ".";
    case CrossCheckProblem::kRecordNotIndexed:
      return record + " is not in the index.";
    case CrossCheckProblem::kRecordIndexedTwice:
      return record + " is indexed " + std::to_string(problem.times_indexed) + " times.";
  }
  // A kind that no case names ends here and gives the bare description of the record.
  return record;
}

}  // namespace

RegistryCheckReport CheckRegistry(const StreamBytes &data, const StreamBytes &index,
                                  ProgressLine *progress) {
  RegistryCheckReport report;

  // Stays default-built when the Data stream is blank, so live_records comes out as 0 and
  // CrossCheck still has a report to work from.
  orv::RecordFileReport records;
  if (IsBlank(data)) {
    report.notes.push_back(std::string(kDataPrefix) +
                           "empty; the next open gives it a fresh header");
  } else {
    records = CRegistryScan::CheckRecords(data.bytes);
    for (const std::string &problem : records.problems) report.faults.push_back(kDataPrefix + problem);
  }
  report.live_records = static_cast<int32_t>(records.live_slots.size());

  // A blank index ends the check here, with index_entries at 0 and the progress line unused.
  // Faults already found in the Data stream stay in the report, so it can still be unsound.
  if (IsBlank(index)) {
    report.notes.push_back(std::string(kIndexPrefix) +
                           "empty; the next open rebuilds it from the live records");
    return report;
  }
  const orv::IndexFileReport tree = CRegistryScan::CheckIndex(index.bytes);
  for (const std::string &problem : tree.problems) report.faults.push_back(kIndexPrefix + problem);
  report.index_entries = tree.entries.size();

  // Runs even when either stream has faults of its own. The progress pointer must not be null
  // here, since the callback and Finish use it untested.
  const std::vector<CrossCheckProblem> problems = CRegistryScan::CrossCheck(
      data.bytes, records, tree,
      [progress](uint64_t done, uint64_t total) { progress->Update(done, total); });
  for (const CrossCheckProblem &problem : problems) {
    report.faults.push_back(kCrossPrefix + Describe(problem));
  }
  progress->Finish();
  return report;
}

}  // namespace orvreg
