// stream_records.h - a registry's records as its Data stream holds them.
#ifndef ORVREG_STREAM_RECORDS_H
#define ORVREG_STREAM_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "streams/stream_bytes.h"
#include "transfer/export_content.h"

namespace orvreg {

struct StreamRecords {
  // Keys in byte order of their names (the empty name first), each key's
  // records in slot order; the key record stands where its slot puts it.
  ExportContent stored;
  int32_t live_records = 0;
  // Live records the export text cannot hold as stored, each with its slot:
  // a value whose length lies outside 0..512 (left out of `stored`), a key
  // record that carries data or a sequence (in `stored` as a plain key
  // record), and a record of a case twin that the export leaves out.
  std::vector<std::string> inexact;

  // The keys as the export writes them, so that an import takes it back.
  // Another writer may store key names that are not upper case; the
  // registry reads every key by its upper-cased name (CharUpperA), and an
  // import stores every name that way, so two stored names that upper-case
  // alike ("Software", "SOFTWARE") are one key to both and two sections of
  // one key would be refused. Such case twins are written as one section
  // under the upper-cased name, their records in slot order. Each value
  // comes from one twin only: the twin stored under the upper-cased name
  // when it has the value (the instances the registry's lookups read), else
  // the twin that holds the value's first slot; the other twins' instances
  // of it are left out (listed in inexact), as are key records beyond the
  // first, and every key record where a value without a name is kept
  // (writing that value takes the key record's place). A key without a
  // twin is written as stored.
  ExportContent exported;
  // One line per case twin written in another twin's section.
  std::vector<std::string> joined;
};

// Walks every slot of the Data stream and takes each live record as it is
// stored, names unchanged. The index is never consulted, so a damaged or
// stale Index stream cannot hide a record. A stream without a value, or an
// empty one, holds no records; a header of another slot size, or one cut
// short, throws ToolError naming the Data stream. A slot cut short at the
// end holds no record anyone was told is stored and is passed over.
StreamRecords ReadStreamRecords(const StreamBytes &data);

// The records of one key (the name as stored, already upper-cased); empty
// when no record carries it.
const ExportKey *FindKey(const StreamRecords &records, const std::string &name);

}  // namespace orvreg

#endif  // ORVREG_STREAM_RECORDS_H
