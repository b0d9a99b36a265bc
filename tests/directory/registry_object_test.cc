// The page and segment arithmetic of an LDAP registry's streams, against a
// plain byte string: random writes, cuts and growth, with commits that fold
// pages into segments, read back byte for byte and through the encoded state.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "directory/ldap/registry_object.h"
#include "directory/ldap/registry_state.h"

namespace orv {
namespace {

constexpr const char *kStream = "S";

std::string ReadAll(RegistryObject &object) {
  const int64_t size = object.Size(kStream);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (size > 0) {
    EXPECT_EQ(object.ReadAt(kStream, 0, bytes.data(), static_cast<uint32_t>(size)), size);
  }
  return bytes;
}

TEST(RegistryObjectTest, WritesCutsAndFoldsReadBackAsAPlainString) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    RegistryObject object(nullptr, "orvKey=t,cn=objects,dc=orv");
    std::string model;
    uint64_t generation = 0;
    for (int step = 0; step < 300; ++step) {
      const int what = std::uniform_int_distribution<int>(0, 9)(random);
      if (what < 6) {
        const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, model.size() + 3000)(random);
        const uint32_t count = std::uniform_int_distribution<uint32_t>(1, 5000)(random);
        std::string bytes(count, '\0');
        for (char &c : bytes) c = static_cast<char>(random());
        ASSERT_EQ(object.WriteAt(kStream, offset, bytes.data(), count), count);
        if (model.size() < offset + count) model.resize(offset + count, '\0');
        model.replace(offset, count, bytes);
      } else if (what < 8) {
        // Cuts below the end and growth past it: bytes past a cut read as
        // zeros when the stream grows again.
        const uint64_t size = std::uniform_int_distribution<uint64_t>(0, model.size() + 40000)(random);
        ASSERT_TRUE(object.Truncate(kStream, size));
        model.resize(size, '\0');
      } else {
        RegistryObject::Plan plan;
        ASSERT_TRUE(object.PlanCommit(++generation, &plan));
        object.Committed(generation, &plan);
        EXPECT_LE(object.committed().PageCount(), RegistryState::kMaxInlinePages);
        RegistryState decoded;
        std::string problem;
        ASSERT_TRUE(RegistryState::Decode(plan.state, &decoded, &problem)) << problem;
        EXPECT_EQ(decoded, object.committed()) << "the state does not survive its encoding";
      }
      ASSERT_EQ(static_cast<uint64_t>(object.Size(kStream)), model.size()) << "step " << step;
      ASSERT_EQ(ReadAll(object), model) << "step " << step;
    }
  }
}

TEST(RegistryObjectTest, AnAbandonedExportLeavesTheCommittedBytesAndFailsAfter) {
  RegistryObject object(nullptr, "orvKey=t,cn=objects,dc=orv");
  const std::string kept(3000, 'k');
  ASSERT_EQ(object.WriteAt(kStream, 0, kept.data(), 3000), 3000);
  RegistryObject::Plan plan;
  ASSERT_TRUE(object.PlanCommit(1, &plan));
  object.Committed(1, &plan);
  ASSERT_EQ(object.WriteAt(kStream, 100, "xxxx", 4), 4);
  object.Abandon();
  EXPECT_EQ(object.ReadAt(kStream, 0, nullptr, 1), -1) << "a failed object fails every call";
  EXPECT_EQ(object.committed().Encode(), plan.state) << "the committed state is what the server has";
}

}  // namespace
}  // namespace orv
