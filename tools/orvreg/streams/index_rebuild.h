// index_rebuild.h - a new Index stream from the records of the Data stream.
#ifndef ORVREG_INDEX_REBUILD_H
#define ORVREG_INDEX_REBUILD_H

#include <cstdint>
#include <string>

#include "orvdir.h"

namespace orvreg {

struct RebuildOutcome {
  int32_t live_records = 0;
  int64_t data_bytes_cut = 0;  // of a slot cut short at the end of the Data stream
};

// Holds the registry's lock from before the Index stream is emptied until
// the new one is written and closed, so no other program can open the
// registry half way. Whatever the Index stream holds (a header of another
// slot size, random bytes, nothing) is thrown away; the Data stream's free
// list is relinked from its slots. Throws ToolError naming the stream a
// failure is about, with status kInUse when another program holds the lock.
RebuildOutcome RebuildIndex(ORVDIR_CONTEXT context, const std::string &object);

}  // namespace orvreg

#endif  // ORVREG_INDEX_REBUILD_H
