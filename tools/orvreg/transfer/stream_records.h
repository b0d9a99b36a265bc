// stream_records.h - a registry's records as its Data stream holds them.
#ifndef ORVREG_STREAM_RECORDS_H
#define ORVREG_STREAM_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "streams/stream_image.h"
#include "transfer/registry_image.h"

namespace orvreg {

struct StreamRecords {
  // Keys in byte order of their names (the empty name first), each key's
  // records in slot order; the key record stands where its slot puts it.
  RegistryImage image;
  int32_t live_records = 0;
  // Live records the export text cannot hold as stored, each with its slot:
  // a value whose length lies outside 0..512 (left out of the image), and a
  // key record that carries data or a sequence (in the image as a plain key
  // record).
  std::vector<std::string> inexact;
};

// Walks every slot of the Data stream and takes each live record as it is
// stored, names unchanged. The index is never consulted, so a damaged or
// stale Index stream cannot hide a record. A stream without a value, or an
// empty one, holds no records; a header of another slot size, or one cut
// short, throws ToolError naming the Data stream. A slot cut short at the
// end holds no record anyone was told is stored and is passed over.
StreamRecords ReadStreamRecords(const StreamImage &data);

// The records of one key (the name as stored, already upper-cased); empty
// when no record carries it.
const ImageKey *FindKey(const StreamRecords &records, const std::string &name);

}  // namespace orvreg

#endif  // ORVREG_STREAM_RECORDS_H
