// registry_check.h - is a registry's pair of streams sound?
#ifndef ORVREG_REGISTRY_CHECK_H
#define ORVREG_REGISTRY_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/progress_line.h"
#include "streams/stream_bytes.h"

namespace orvreg {

struct RegistryCheckReport {
  std::vector<std::string> faults;  // "Data stream: ...", "Index stream: ...", "Index and records: ..."
  std::vector<std::string> notes;   // states that are no fault, such as an index still to be built
  int32_t live_records = 0;
  size_t index_entries = 0;

  bool sound() const { return faults.empty(); }
};

// Runs the record-file check over the Data stream and the B+-tree check over
// the Index stream, then holds the two against each other: every live record
// must be indexed exactly once, under the key built from its key name and
// slot number, and every entry must point at a live record. A stream without
// a value, or an empty one, is what a registry has before its first open (an
// empty Index stream is rebuilt by the next open); that is a note, not a
// fault. Works on the copies alone and never fails on damaged bytes.
RegistryCheckReport CheckRegistry(const StreamBytes &data, const StreamBytes &index,
                                  ProgressLine *progress);

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_CHECK_H
