// The stream layout's derived constants against the numbers stored streams
// were written with: a change in a derivation shows here, not in a registry.
#include <gtest/gtest.h>

#include <cstdint>

#include "storage/format.h"
#include "table/index_key.h"

namespace orv {
namespace {

struct Pinned {
  const char *name;
  int64_t value;
  int64_t stored;
};

TEST(StreamFormat, DerivedConstantsHoldTheStoredNumbers) {
  const int32_t registry_key = static_cast<int32_t>(IndexKeyLayout::kSize);
  const Pinned cases[] = {
      {"root page word offset", format::kRootWordOffset, 6},
      {"first leaf word offset", format::kFirstLeafWordOffset, 10},
      {"open mark offset", format::kOpenMarkOffset, 14},
      {"index slot size", format::kIndexSlotSize, 1024},
      {"page capacity for the registry key", format::PageCapacity(format::kPageSize, registry_key),
       7},
      {"first slot of the Index stream", format::SlotOffset(0, format::kIndexSlotSize), 1024},
  };
  for (const Pinned &c : cases) EXPECT_EQ(c.value, c.stored) << c.name;
}

}  // namespace
}  // namespace orv
