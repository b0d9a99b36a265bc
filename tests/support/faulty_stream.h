// faulty_stream.h - a stream that fails on purpose or loses its writes.
//
// One FaultInjector drives every FaultyStream made for it and counts reads and
// writes across all of them, so "the 3rd write" means the 3rd write of the
// test, whichever stream it goes to. Its plan says:
//   fail_read / fail_write   the k-th read or write (from 1) fails (-1) and
//                            reaches nothing; 0 = never; keep_failing makes
//                            every later one fail too.
//   power_cut_after_write    every write after the k-th, and every truncation
//                            after it, is lost as in a power cut: nothing more
//                            reaches the stream, and each lost call reports
//                            success (report_lost_as_success) or failure.
// Reads always see what did reach the stream, and so does a view of a file
// stream (MapView), which the streams hand on as the stream itself would:
// the holder's image reads a file through it just as it does unwrapped. A
// read through a view is no call of the stream, so it is neither counted nor
// failed; a plan that fails reads past the image's first ones sets
// map_views = false to keep the image reading through ReadAt.
#ifndef ORV_TESTS_SUPPORT_FAULTY_STREAM_H
#define ORV_TESTS_SUPPORT_FAULTY_STREAM_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/stream.h"

namespace orv::test_support {

struct FaultPlan {
  uint64_t fail_read = 0;
  uint64_t fail_write = 0;
  bool keep_failing = false;
  uint64_t power_cut_after_write = 0;
  bool report_lost_as_success = true;
  bool map_views = true;
};

class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan) : plan_(plan) {}

  enum class Verdict { kPass, kFail, kLose };

  Verdict NextRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    return Hits(plan_.fail_read, reads_) ? Verdict::kFail : Verdict::kPass;
  }

  Verdict NextWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    if (Hits(plan_.fail_write, writes_)) return Verdict::kFail;
    if (plan_.power_cut_after_write != 0 && writes_ > plan_.power_cut_after_write) {
      ++lost_writes_;
      return Verdict::kLose;
    }
    return Verdict::kPass;
  }

  // Truncation is a write to the stream's length: lost after the cut, like a write.
  Verdict NextTruncate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_.power_cut_after_write != 0 && writes_ >= plan_.power_cut_after_write
               ? Verdict::kLose
               : Verdict::kPass;
  }

  const FaultPlan &plan() const { return plan_; }
  uint64_t reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  uint64_t writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  uint64_t lost_writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_writes_;
  }

 private:
  bool Hits(uint64_t k, uint64_t n) const {
    return k != 0 && (n == k || (plan_.keep_failing && n > k));
  }

  const FaultPlan plan_;
  mutable std::mutex mutex_;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint64_t lost_writes_ = 0;
};

class FaultyStream : public Stream {
 public:
  FaultyStream(std::unique_ptr<Stream> inner, std::shared_ptr<FaultInjector> injector)
      : inner_(std::move(inner)), injector_(std::move(injector)) {}

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override {
    if (injector_->NextRead() == FaultInjector::Verdict::kFail) return -1;
    return inner_->ReadAt(offset, buffer, count);
  }

  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override {
    switch (injector_->NextWrite()) {
      case FaultInjector::Verdict::kFail: return -1;
      case FaultInjector::Verdict::kLose:
        return injector_->plan().report_lost_as_success ? count : -1;
      case FaultInjector::Verdict::kPass: break;
    }
    return inner_->WriteAt(offset, buffer, count);
  }

  int64_t Size() override { return inner_->Size(); }

  bool Truncate(uint64_t size) override {
    if (injector_->NextTruncate() == FaultInjector::Verdict::kLose) {
      return injector_->plan().report_lost_as_success;
    }
    return inner_->Truncate(size);
  }

  int32_t Lock() override { return inner_->Lock(); }
  int32_t LockOnCommit() override { return inner_->LockOnCommit(); }
  int32_t CommitAndUnlock() override { return inner_->CommitAndUnlock(); }
  bool Close() override { return inner_->Close(); }

  void *MapView(uint64_t length) override {
    return injector_->plan().map_views ? inner_->MapView(length) : nullptr;
  }
  void ReleaseView(void *view, uint64_t length) override { inner_->ReleaseView(view, length); }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<FaultInjector> injector_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_FAULTY_STREAM_H
