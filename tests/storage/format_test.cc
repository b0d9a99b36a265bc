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
      {"Data identity offset", format::kDataIdentityOffset, 18},
      {"index slot size", format::kIndexSlotSize, 1024},
      {"page capacity for the registry key", format::PageCapacity(format::kPageSize, registry_key),
       7},
      {"first slot of the Index stream", format::SlotOffset(0, format::kIndexSlotSize), 1024},
  };
  for (const Pinned &c : cases) EXPECT_EQ(c.value, c.stored) << c.name;
}

// The identity word is stored: the mix must not change, and 0 stays free to
// mean "none recorded".
TEST(StreamFormat, DataIdentityIsTheStoredMix) {
  EXPECT_EQ(format::DataIdentity(0, -1), 0xb4512201u);  // an empty Data stream
  EXPECT_EQ(format::DataIdentity(1, -2), 0x73f687f1u);  // one slot, none free
  EXPECT_NE(format::DataIdentity(2, -3), format::DataIdentity(2, 0));
}

}  // namespace
}  // namespace orv
