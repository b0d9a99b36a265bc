#include "streams/index_rebuild.h"

#include "api/open_result.h"
#include "common/text_codec.h"
#include "common/tool_error.h"
#include "storage/format.h"
#include "storage/stream_lock.h"
#include "streams/registry_lock.h"
#include "streams/registry_session.h"
#include "streams/stream_bytes.h"
#include "table/registry_table.h"

namespace orvreg {

RebuildOutcome RebuildIndex(ORVDIR_CONTEXT context, const std::string &object) {
  orv::CStreamLock lock(context, object.c_str(), kIndexStream);
  HoldLock(object, &lock);

  // The records are the source: a Data stream that holds none of this
  // registry's is refused before the Index stream is touched.
  const StreamBytes before = ReadStreamBytes(context, object, kDataStream);
  RequireRecordHeader(before);

  EmptyStream(context, object, kIndexStream);
  RebuildOutcome outcome;
  {
    // An empty Index stream is created afresh and filled from the records;
    // Recover then relinks the Data stream's free list and cuts a slot cut
    // short at its end.
    orv::CRegistryTable table(context, object.c_str());
    const orv::OpenStatus status = table.open_status();
    if (status != orv::OpenStatus::kOpened) {
      throw ToolError(DescribeOpenFailure(context, object, orv::OpenResult(status)));
    }
    if (table.Recover() != 0 || !table.MarkIndexes(orv::format::kMarkClosed) ||
        table.io_failed_anywhere()) {
      throw ToolError("cannot write the new Index stream of " + QuoteName(object) +
                      "; the records are untouched, run rebuild-index again");
    }
    table.CloseFiles();
  }
  const StreamBytes after = ReadStreamBytes(context, object, kDataStream);
  outcome.live_records = CountLiveRecords(before);
  outcome.data_bytes_cut = static_cast<int64_t>(before.bytes.size()) -
                           static_cast<int64_t>(after.bytes.size());
  return outcome;
}

}  // namespace orvreg
