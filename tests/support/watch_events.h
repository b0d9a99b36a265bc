// watch_events.h - a watch's changes as lines of text, for comparing with a
// table of what a change must give.
//
//   WatchLines got = CollectChanges(watch, 3, std::chrono::seconds(10));
//   EXPECT_EQ(got.lines, (std::vector<std::string>{"key+ SOFTWARE\\NEW"}));
#ifndef ORV_TESTS_SUPPORT_WATCH_EVENTS_H
#define ORV_TESTS_SUPPORT_WATCH_EVENTS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvwatch.h"

namespace orv::test_support {

// "key+ K", "key- K", "value+ K V type seq data", "value~ ...", "value- ...".
inline std::string DescribeChange(const OrvWatchChange &change) {
  switch (change.kind) {
    case ORVWATCH_KEY_ADDED: return std::string("key+ ") + change.key;
    case ORVWATCH_KEY_REMOVED: return std::string("key- ") + change.key;
    default: break;
  }
  const char *sign = change.kind == ORVWATCH_VALUE_ADDED     ? "value+ "
                     : change.kind == ORVWATCH_VALUE_CHANGED ? "value~ "
                     : change.kind == ORVWATCH_VALUE_REMOVED ? "value- "
                                                             : "unknown ";
  return sign + std::string(change.key) + " " + change.value + " " + std::to_string(change.type) +
         " " + std::to_string(change.sequence) + " " +
         std::string(reinterpret_cast<const char *>(change.data), change.length);
}

struct WatchLines {
  std::vector<std::string> lines;
  uint64_t generation = 0;  // of the last list taken
  bool reset = false;       // some list taken was flagged ORVWATCH_RESET
  int lists = 0;            // how many waits gave a list
  int32_t last = 0;         // the last wait's result
};

// Waits until the watch has given at least `count` changes or `limit` ran
// out, freeing every list it takes.
inline WatchLines CollectChanges(ORVWATCH_HANDLE watch, size_t count,
                                 std::chrono::milliseconds limit) {
  WatchLines got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.lines.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    OrvWatchEvents *events = nullptr;
    got.last = OrvWatchWait(watch, static_cast<int32_t>(left.count()), &events);
    if (got.last != 0) break;
    ++got.lists;
    got.generation = events->generation;
    got.reset = got.reset || (events->flags & ORVWATCH_RESET) != 0;
    for (const OrvWatchChange *change = events->first; change != nullptr; change = change->next) {
      got.lines.push_back(DescribeChange(*change));
    }
    OrvWatchFreeEvents(events);
  }
  return got;
}

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_WATCH_EVENTS_H
