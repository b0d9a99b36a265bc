// open_registry.cc - the order of an open (lock, construct, recover or mark)
// and of the last close (write back, clear the mark, close, unlock).
#include "api/open_registry.h"

#include <new>

#include "api/open_result.h"
#include "storage/format.h"
#include "storage/stream_access.h"
#include "storage/stream_image.h"
#include "table/registry_scan.h"
#include "tkorv.h"

namespace orv {

COpenRegistry::COpenRegistry(ORVDIR_CONTEXT context, const char *object)
    : context_(context),
      object_name_(object != nullptr ? object : ""),
      lock_(context, object, TKORV_INDEX_ATTRIBUTE) {}

COpenRegistry::~COpenRegistry() {
  // The streams close before the lock goes, so no other holder can come in
  // while they are still being written back.
  table_.reset();
}

int32_t COpenRegistry::Open(ORVDIR_CONTEXT context, const char *object,
                           std::unique_ptr<COpenRegistry> *out) {
  bool raced = false;
  int32_t result = OpenOnce(context, object, out, &raced);
  // The process whose commit came first may have died since (its lock-
  // taking write reached the server after it was killed): once its lock
  // is free to take, the open starts again from what the store holds now.
  if (raced && OrvDirIsStreamLocked(context, object, TKORV_INDEX_ATTRIBUTE) == 0) {
    result = OpenOnce(context, object, out, &raced);
  }
  return result;
}

int32_t COpenRegistry::OpenOnce(ORVDIR_CONTEXT context, const char *object,
                               std::unique_ptr<COpenRegistry> *out, bool *raced) {
  *raced = false;
  out->reset();
  std::unique_ptr<COpenRegistry> shared(new (std::nothrow) COpenRegistry(context, object));
  if (shared == nullptr) return TKORV_ERR_FAILED;
  // Any other outcome than a lock held by someone else (no such object, a
  // read-only object, ...) is left to the table's own open to report.
  if (shared->lock_.Acquire() == ORVDIR_ERR_LOCKED) return TKORV_ERR_STREAM_REFUSED;

  shared->table_.reset(new (std::nothrow) CRegistryTable(context, object));
  if (shared->table_ == nullptr) return TKORV_ERR_FAILED;
  const int32_t result = OpenResult(shared->table_->open_status());
  if (result != TKORV_OK) return result;
  if (!shared->lock_.held()) {
    const int32_t locked = shared->lock_.Acquire();
    if (locked == ORVDIR_ERR_LOCKED) return TKORV_ERR_STREAM_REFUSED;
    if (locked != ORVDIR_OK) return TKORV_ERR_FAILED;
    // The streams opened before the lock was held: images start only now.
    shared->ForEachStream([](StreamHandle stream) { CStreamAccess::AttachImage(stream); });
  }

  CRegistryTable &table = *shared->table_;
  // Damage found while opening (an index page it refuses, a header or a
  // last slot cut short) is mended like a registry left open, by rebuilding
  // from the records. A transfer that failed fails the open.
  bool damaged = false;
  auto take_damage = [&damaged](CStreamFile &file) {
    if (!file.io_failed() || file.transfer_failed()) return;
    damaged = true;
    file.ClearIoFailure();
  };
  take_damage(table);
  for (int32_t i = 0; i < table.index_count(); ++i) take_damage(*table.index(i));
  if (table.io_failed_anywhere()) return TKORV_ERR_FAILED;
  // A Data stream that lost its tail, or an Index stream closed beside
  // another Data stream, is mended before a handle is given out, not left
  // for the first export to trip over. The rule is the registry scan's, which
  // the tool also asks before it opens.
  const OpenFindings findings = CRegistryScan::FindingsOf(table, damaged);
  if (table.io_failed_anywhere()) return TKORV_ERR_FAILED;
  const bool recover = CRegistryScan::DecideRecovery(findings) != RecoveryReason::kNone;
  // A freshly created index is born marked and was filled during
  // construction. Otherwise the mark is set before anything else changes,
  // so that an open cut short is recovered again by the next one.
  if (!findings.index_created && !findings.left_open && !table.MarkIndexes(format::kMarkOpen)) {
    return TKORV_ERR_FAILED;
  }
  if (recover && table.Recover() != 0) return TKORV_ERR_FAILED;
  if (!table.FlushIndexes() || table.io_failed_anywhere()) return TKORV_ERR_FAILED;
  // On a store whose lock goes to the open's first commit, another process
  // that committed first has it.
  const int32_t committed = CStreamAccess::CommitStreamsCode(context);
  if (committed == ORVDIR_ERR_LOCKED) {
    *raced = true;
    return TKORV_ERR_STREAM_REFUSED;
  }
  if (committed != ORVDIR_OK) return TKORV_ERR_FAILED;
  *out = std::move(shared);
  return TKORV_OK;
}

template <typename Visit>
void COpenRegistry::ForEachStream(Visit visit) {
  if (table_ == nullptr) return;
  if (table_->is_open()) visit(table_->stream_handle());
  for (int32_t i = 0; i < table_->index_count(); ++i) {
    if (table_->index(i) != nullptr && table_->index(i)->is_open()) {
      visit(table_->index(i)->stream_handle());
    }
  }
}

void COpenRegistry::DropImages() {
  ForEachStream([](StreamHandle stream) { CStreamImage::Detach(stream); });
}

int32_t COpenRegistry::Settle(int32_t result) {
  // An export cut short by an exception leaves no batch running after it.
  table_->EndBatch();
  if (failed_) return TKORV_ERR_FAILED;
  // The export's record and index writes reach the directory together or
  // not at all; after a commit that failed, the caches above the streams
  // may hold bytes the directory does not, so the table is failed.
  const bool written = table_->FlushIndexes();
  if (!written || table_->io_failed_anywhere() || !CStreamAccess::CommitStreams(context_)) {
    Fail();
    return TKORV_ERR_FAILED;
  }
  return result;
}

void COpenRegistry::Fail() {
  failed_ = true;
  // What a failed table read may not match its streams; nothing is taken
  // from memory again.
  DropImages();
}

int32_t COpenRegistry::Close() {
  int32_t result = TKORV_OK;
  if (!failed_) {
    // Everything else reaches the stream before the mark is cleared.
    if (table_->FlushIndexes() && !table_->io_failed_anywhere()) {
      if (!table_->MarkIndexes(format::kMarkClosed)) {
        result = TKORV_ERR_FAILED;
      } else {
        // The cleared mark and the lock's release in one write where the
        // store can; otherwise the commit, and the lock goes with its stream.
        int32_t committed = lock_.CommitAndRelease();
        if (committed == ORVDIR_ERR_NOT_SUPPORTED) {
          committed = CStreamAccess::CommitStreams(context_) ? ORVDIR_OK : ORVDIR_ERR_IO;
        }
        if (committed != ORVDIR_OK) result = TKORV_ERR_FAILED;
      }
    } else {
      result = TKORV_ERR_FAILED;
    }
  }
  table_->CloseFiles();
  table_.reset();
  return result;
}

}  // namespace orv
