// counting_stream.h - a stream that counts what passes through it.
//
// Test streams for the layers above the directory client (link orv_test_support,
// include "support/..."):
//   CountingStream       wraps a stream; counts reads, writes and bytes per call
//                        and, when asked, records every call's offset and size.
//                        It hands on the stream's view (MapView), whose reads
//                        are no calls and are not counted, unless map_views
//                        is cleared.
//   FaultyStream         fails the k-th read or write, or acts out a power cut:
//                        every write after the k-th is lost (faulty_stream.h).
//   ScopedStreamWrapper  installs a wrapper for one scope; CountStreams and
//                        InjectFaults build the wrappers (scoped_stream_wrapper.h).
//   TestDirectory        a memory or local-tree directory with the two stream
//                        attributes and a class listing them (test_directory.h).
//   TemporaryFolder      a fresh folder removed afterwards (temporary_folder.h).
// Counters are shared objects the test keeps, since the streams themselves
// belong to the stream table once opened.
#ifndef ORV_TESTS_SUPPORT_COUNTING_STREAM_H
#define ORV_TESTS_SUPPORT_COUNTING_STREAM_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace orv::test_support {

// What the counting streams of one test saw. Read it when no transfer runs.
struct StreamCounts {
  enum class Operation { kRead, kWrite, kTruncate };
  struct Call {
    Operation operation;
    std::string attribute;
    uint64_t offset;  // the new size for kTruncate
    uint32_t count;
    int64_t result;
  };

  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t truncates = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t closes = 0;
  uint64_t views = 0;         // views handed on
  bool record_calls = false;  // set before opening to fill calls
  bool map_views = true;      // clear before opening to refuse every view
  std::vector<Call> calls;

  std::mutex mutex;
};

class CountingStream : public Stream {
 public:
  CountingStream(std::unique_ptr<Stream> inner, std::shared_ptr<StreamCounts> counts,
                 std::string attribute = "")
      : inner_(std::move(inner)), counts_(std::move(counts)), attribute_(std::move(attribute)) {}

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override {
    const int64_t result = inner_->ReadAt(offset, buffer, count);
    std::lock_guard<std::mutex> lock(counts_->mutex);
    ++counts_->reads;
    if (result > 0) counts_->bytes_read += static_cast<uint64_t>(result);
    Record(StreamCounts::Operation::kRead, offset, count, result);
    return result;
  }

  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override {
    const int64_t result = inner_->WriteAt(offset, buffer, count);
    std::lock_guard<std::mutex> lock(counts_->mutex);
    ++counts_->writes;
    if (result > 0) counts_->bytes_written += static_cast<uint64_t>(result);
    Record(StreamCounts::Operation::kWrite, offset, count, result);
    return result;
  }

  int64_t Size() override { return inner_->Size(); }

  bool Truncate(uint64_t size) override {
    const bool result = inner_->Truncate(size);
    std::lock_guard<std::mutex> lock(counts_->mutex);
    ++counts_->truncates;
    Record(StreamCounts::Operation::kTruncate, size, 0, result ? 0 : -1);
    return result;
  }

  int32_t Lock() override { return inner_->Lock(); }
  int32_t LockOnCommit() override { return inner_->LockOnCommit(); }
  int32_t CommitAndUnlock() override { return inner_->CommitAndUnlock(); }

  bool Close() override {
    {
      std::lock_guard<std::mutex> lock(counts_->mutex);
      ++counts_->closes;
    }
    return inner_->Close();
  }

  void *MapView(uint64_t length) override {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    if (!counts_->map_views) return nullptr;
    void *view = inner_->MapView(length);
    if (view != nullptr) ++counts_->views;
    return view;
  }
  void ReleaseView(void *view, uint64_t length) override { inner_->ReleaseView(view, length); }

 private:
  void Record(StreamCounts::Operation operation, uint64_t offset, uint32_t count, int64_t result) {
    if (counts_->record_calls) counts_->calls.push_back({operation, attribute_, offset, count, result});
  }

  std::unique_ptr<Stream> inner_;
  std::shared_ptr<StreamCounts> counts_;
  const std::string attribute_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_COUNTING_STREAM_H
