// Filling an empty index from sorted entries in one pass: the trees it builds
// at the sizes where a level appears, what it refuses without writing, the
// index working on as usual afterwards, and failed writes reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/btree_index.h"
#include "storage/format.h"
#include "storage/store_checker.h"
#include "storage_fixture.h"
#include "support/faulty_stream.h"
#include "support/scoped_stream_wrapper.h"

namespace orv::storage_test {
namespace {

using Key = std::vector<uint8_t>;
using Model = std::map<Key, int32_t>;

// Registry-shaped entries: a handful of names, each with many record numbers.
Model MakeEntries(int32_t count, uint32_t first_record = 0) {
  Model model;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t record = first_record + static_cast<uint32_t>(i);
    model[RegistryKey("NAME" + std::to_string(record % 5), record)] = static_cast<int32_t>(record);
  }
  return model;
}

std::vector<CBTreeIndex::BulkEntry> EntriesOf(const Model &model) {
  std::vector<CBTreeIndex::BulkEntry> entries;
  for (const auto &[key, record] : model) entries.push_back({key.data(), record});
  return entries;
}

class BulkLoadTest : public StorageTest {
 protected:
  // A new index over an emptied stream, as a rebuild finds it.
  std::unique_ptr<CBTreeIndex> FreshIndex(int32_t key_length = kRegistryKeyLength) {
    LayDown(kIndexAttribute, {});
    auto index = std::make_unique<CBTreeIndex>(context(), kObject, "INDEX", key_length, 0);
    EXPECT_TRUE(index->usable());
    EXPECT_EQ(index->created(), 1);
    return index;
  }

  // The checker's report on the stream after a write-back; problems fail the test.
  IndexFileReport Checked(CBTreeIndex &index) {
    EXPECT_TRUE(index.Flush());
    IndexFileReport report = CStoreChecker::CheckIndexFile(Image(kIndexAttribute), kRegistryKeyLength);
    for (const std::string &problem : report.problems) ADD_FAILURE() << problem;
    return report;
  }

  // The index holds exactly the model: in the checker's leaf order, by a
  // walk from the start, and by Find for every key and every name.
  void ExpectHolds(CBTreeIndex &index, const Model &model) {
    const IndexFileReport report = Checked(index);
    std::vector<IndexEntry> want;
    for (const auto &[key, record] : model) want.push_back({record, std::string(key.begin(), key.end())});
    EXPECT_EQ(report.entries, want);

    index.Rewind();
    for (const auto &[key, record] : model) ASSERT_EQ(index.Next(1), record);
    EXPECT_EQ(index.Next(1), -1);
    for (const auto &[key, record] : model) ASSERT_EQ(index.Find(key.data()), record);
    for (int name = 0; name < 5; ++name) {
      const Key first = RegistryKey("NAME" + std::to_string(name), 0);
      auto it = model.lower_bound(first);
      const bool present = it != model.end() && std::memcmp(it->first.data(), first.data(), 128) == 0;
      EXPECT_EQ(index.Find(first.data()), present ? it->second : -1) << "name " << name;
    }
  }
};

TEST_F(BulkLoadTest, BuildsASoundTreeAtEverySizeWhereALevelAppears) {
  struct Case {
    int32_t entries;
    int32_t depth;  // levels, the leaves included
    size_t pages;   // every page of the stream, all in the tree
  } cases[] = {
      {0, 1, 1},     {1, 1, 1},     {6, 1, 1},     {7, 2, 3},      {36, 2, 7},
      {37, 3, 10},   {216, 3, 43},  {217, 4, 47},  {3000, 5, 602},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries");
    auto index = FreshIndex();
    const Model model = MakeEntries(c.entries);
    ASSERT_EQ(index->BulkLoad(EntriesOf(model)), 0);
    EXPECT_FALSE(index->io_failed());
    EXPECT_EQ(index->first_leaf(), 0) << "the empty root leaf becomes the first leaf";
    ASSERT_NO_FATAL_FAILURE(ExpectHolds(*index, model));
    const IndexFileReport report = Checked(*index);
    EXPECT_EQ(report.depth, c.depth);
    EXPECT_EQ(report.root_page, index->root_page());
    const RecordFileReport records = CStoreChecker::CheckRecordFile(Image(kIndexAttribute), 1024);
    EXPECT_EQ(records.live_slots.size(), c.pages);
    EXPECT_TRUE(records.free_chain.empty());
  }
}

TEST_F(BulkLoadTest, FullPagesSplitAndEmptiedPagesGoAfterALoad) {
  // 217 entries: every leaf and inner page but the last of its level is full,
  // so the first insertions split at every level on their way up.
  auto index = FreshIndex();
  Model model = MakeEntries(217);
  ASSERT_EQ(index->BulkLoad(EntriesOf(model)), 0);
  const Model originals = model;
  for (const auto &[key, record] : MakeEntries(217, 1000)) {
    ASSERT_EQ(index->Insert(record, key.data()), 0) << record;
    model[key] = record;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectHolds(*index, model));
  for (const auto &[key, record] : originals) {
    ASSERT_EQ(index->Find(key.data()), record);
    ASSERT_EQ(index->DeleteCurrent(), 0) << record;
    model.erase(key);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectHolds(*index, model));
}

TEST_F(BulkLoadTest, RefusesWithoutWritingAnything) {
  const Key k1 = RegistryKey("A", 1);
  const Key k2 = RegistryKey("A", 2);
  const Key wide_a(400, 'a');
  const Key wide_b(400, 'b');
  struct Case {
    const char *what;
    int32_t key_length;
    int32_t inserted_before;  // entries inserted one by one first
    bool delete_them;         // and deleted again, leaving one empty leaf
    std::vector<CBTreeIndex::BulkEntry> entries;
    int32_t result;
  } cases[] = {
      {"entries out of order", kRegistryKeyLength, 0, false, {{k2.data(), 2}, {k1.data(), 1}}, -1},
      {"two entries with one key", kRegistryKeyLength, 0, false, {{k1.data(), 1}, {k1.data(), 7}}, -3},
      {"a tree that holds entries", kRegistryKeyLength, 1, false, {{k2.data(), 2}}, -1},
      {"an empty tree with more pages than its root", kRegistryKeyLength, 10, true,
       {{k2.data(), 2}}, -1},
      {"pages that hold two keys at most", 400, 0, false, {{wide_a.data(), 1}, {wide_b.data(), 2}}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto index = FreshIndex(c.key_length);
    for (int32_t n = 1; n <= c.inserted_before; ++n) {
      ASSERT_EQ(index->Insert(100 + n, RegistryKey("B", 100 + n).data()), 0);
    }
    for (int32_t n = 1; c.delete_them && n <= c.inserted_before; ++n) {
      ASSERT_EQ(index->Find(RegistryKey("B", 100 + n).data()), 100 + n);
      ASSERT_EQ(index->DeleteCurrent(), 0);
    }
    ASSERT_TRUE(index->Flush());
    const std::vector<uint8_t> before = Image(kIndexAttribute);
    EXPECT_EQ(index->BulkLoad(c.entries), c.result);
    ASSERT_TRUE(index->Flush());
    EXPECT_EQ(Image(kIndexAttribute), before);
    EXPECT_FALSE(index->io_failed());
    if (c.inserted_before > 0 && !c.delete_them) {
      EXPECT_EQ(index->Find(RegistryKey("B", 101).data()), 101) << "the tree still serves";
    }
  }
}

TEST_F(BulkLoadTest, EachFailedWriteInTurnIsReported) {
  const Model model = MakeEntries(217);
  const std::vector<CBTreeIndex::BulkEntry> entries = EntriesOf(model);
  // Opens the stream of one empty root leaf behind the faults, loads and
  // writes back; returns the writes the stream was asked for.
  auto load_with_failure = [&](uint64_t fail_write, bool *reported) {
    FreshIndex().reset();
    test_support::FaultPlan plan;
    plan.fail_write = fail_write;
    auto injector = std::make_shared<test_support::FaultInjector>(plan);
    test_support::ScopedStreamWrapper faults(test_support::InjectFaults(injector, kIndexAttribute));
    auto index = std::make_unique<CBTreeIndex>(context(), kObject, "INDEX", kRegistryKeyLength, 0);
    EXPECT_TRUE(index->usable());
    const bool loaded = index->BulkLoad(entries) == 0;
    const bool flushed = index->Flush();
    *reported = !loaded || !flushed;
    EXPECT_EQ(*reported, index->io_failed());
    index.reset();
    return injector->writes();
  };
  bool reported = true;
  const uint64_t total = load_with_failure(0, &reported);
  ASSERT_FALSE(reported);
  // The new pages go out in runs of several pages a write.
  ASSERT_GE(Image(kIndexAttribute).size(), static_cast<size_t>(format::SlotOffset(47, 1024)))
      << "the 47 pages reach the stream";
  ASSERT_GE(total, 3u) << "a run, the free-list word and the root word at the least";
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total) + " fails");
    load_with_failure(k, &reported);
    EXPECT_TRUE(reported) << "a failed write went unreported";
  }
}

}  // namespace
}  // namespace orv::storage_test
