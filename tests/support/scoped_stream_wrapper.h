// scoped_stream_wrapper.h - installs a stream wrapper for one scope.
//
//   auto counts = std::make_shared<orv::test_support::StreamCounts>();
//   orv::test_support::ScopedStreamWrapper watch(orv::test_support::CountStreams(counts));
//   ... every stream opened here counts into *counts ...
//
// Only one wrapper is installed at a time in the process; the scope removes
// it on the way out, whatever the test did.
#ifndef ORV_TESTS_SUPPORT_SCOPED_STREAM_WRAPPER_H
#define ORV_TESTS_SUPPORT_SCOPED_STREAM_WRAPPER_H

#include <memory>
#include <string>
#include <utility>

#include "platform/stream_table.h"
#include "support/counting_stream.h"
#include "support/faulty_stream.h"

namespace orv::test_support {

class ScopedStreamWrapper {
 public:
  explicit ScopedStreamWrapper(StreamWrapper wrapper) { SetStreamWrapper(std::move(wrapper)); }
  ~ScopedStreamWrapper() { SetStreamWrapper({}); }
  ScopedStreamWrapper(const ScopedStreamWrapper &) = delete;
  ScopedStreamWrapper &operator=(const ScopedStreamWrapper &) = delete;
};

// Wraps streams of the named attribute (every attribute when empty) in a CountingStream.
inline StreamWrapper CountStreams(std::shared_ptr<StreamCounts> counts,
                                  std::string only_attribute = "") {
  return [counts = std::move(counts), only_attribute = std::move(only_attribute)](
             std::unique_ptr<Stream> opened, const std::string &,
             const std::string &attribute) -> std::unique_ptr<Stream> {
    if (!only_attribute.empty() && attribute != only_attribute) return opened;
    return std::make_unique<CountingStream>(std::move(opened), counts, attribute);
  };
}

// Wraps streams of the named attribute (every attribute when empty) in a FaultyStream.
inline StreamWrapper InjectFaults(std::shared_ptr<FaultInjector> injector,
                                  std::string only_attribute = "") {
  return [injector = std::move(injector), only_attribute = std::move(only_attribute)](
             std::unique_ptr<Stream> opened, const std::string &,
             const std::string &attribute) -> std::unique_ptr<Stream> {
    if (!only_attribute.empty() && attribute != only_attribute) return opened;
    return std::make_unique<FaultyStream>(std::move(opened), injector);
  };
}

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_SCOPED_STREAM_WRAPPER_H
