// The index against an ordered set, over tens of thousands of insertions and
// deletions of registry-shaped keys: few key names with many record numbers
// each, deletions that leave separators high, walks by Find and Next, the
// checker over the stream, and closing and reopening between phases; from an
// empty tree and from one filled by a bulk load.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "storage/btree_index.h"
#include "storage/store_checker.h"
#include "storage_fixture.h"

namespace orv::storage_test {
namespace {

using Key = std::vector<uint8_t>;

const char *const kNames[] = {"HKCU", "HKCU\\SOFTWARE", "HKCU\\SOFTWARE\\ORV", "HKLM",
                              "HKLM\\SYSTEM\\X", "USERS\\DEFAULT"};
constexpr int kNameCount = sizeof(kNames) / sizeof(kNames[0]);

class RandomIndexTest : public StorageTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    seed_ = GetParam();
    random_.seed(seed_);
    Reopen();
  }

  std::string Where() const {
    std::ostringstream out;
    out << "seed " << seed_ << ", phase " << phase_ << ", step " << step_ << ", " << model_.size()
        << " entries";
    return out.str();
  }

  void Reopen() {
    index_.reset();
    index_ = std::make_unique<CBTreeIndex>(context(), kObject, "INDEX", kRegistryKeyLength, 0);
    ASSERT_TRUE(index_->usable()) << Where();
  }

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  // Names are skewed so that a few hold most of the records.
  int PickName() {
    const uint32_t r = Below(100);
    return r < 40 ? 0 : r < 65 ? 1 : r < 80 ? 2 : r < 90 ? 3 : r < 96 ? 4 : 5;
  }

  // Record numbers behave like slots: freed ones come back last in, first out.
  uint32_t NewRecord() {
    if (!free_records_.empty() && Below(4) != 0) {
      const uint32_t record = free_records_.back();
      free_records_.pop_back();
      return record;
    }
    return next_record_++;
  }

  // The model's record after `key`, or -1.
  int32_t Successor(const Key &key) const {
    auto it = model_.upper_bound(key);
    return it == model_.end() ? -1 : it->second;
  }

  void Insert() {
    const int name = PickName();
    const uint32_t record = NewRecord();
    const Key key = RegistryKey(kNames[name], record);
    ASSERT_EQ(index_->Insert(static_cast<int32_t>(record), key.data()), 0) << Where();
    model_[key] = static_cast<int32_t>(record);
    if (Below(20) == 0) {
      ASSERT_EQ(index_->Insert(static_cast<int32_t>(record) + 1, key.data()), -3) << Where();
    }
  }

  // Finds `key` exactly, removes it and checks where the walk goes on.
  void DeleteExact(const Key &key) {
    const int32_t record = model_.at(key);
    ASSERT_EQ(index_->Find(key.data()), record) << Where();
    ASSERT_EQ(index_->Current(), record) << Where();
    ASSERT_EQ(index_->DeleteCurrent(), 0) << Where();
    const int32_t successor = Successor(key);
    model_.erase(key);
    free_records_.push_back(static_cast<uint32_t>(record));
    ASSERT_EQ(index_->Next(1), successor) << Where();
  }

  void Delete() {
    if (model_.empty()) return;
    const uint32_t how = Below(10);
    if (how < 4) {
      // The highest record of a name: its separator stays high above the rest.
      const int name = PickName();
      auto it = model_.lower_bound(RegistryKey(kNames[name] + std::string(1, '\x01'), 0));
      if (it == model_.begin()) return;
      --it;
      if (std::memcmp(it->first.data(), RegistryKey(kNames[name], 0).data(), 128) != 0) return;
      DeleteExact(Key(it->first));
    } else if (how < 7) {
      auto it = model_.begin();
      std::advance(it, Below(static_cast<uint32_t>(model_.size())));
      DeleteExact(Key(it->first));
    } else {
      // Delete while walking a key name, as the registry removes a key.
      const int name = PickName();
      const Key start = RegistryKey(kNames[name], 0);
      auto it = model_.lower_bound(start);
      int32_t r = index_->Find(start.data());
      const bool found = it != model_.end() && std::memcmp(it->first.data(), start.data(), 128) == 0;
      ASSERT_EQ(r, found ? it->second : -1) << Where();
      for (uint32_t n = Below(6); found && n > 0 && r != -1; --n) {
        if (std::memcmp(it->first.data(), start.data(), 128) != 0) break;
        ASSERT_EQ(index_->Current(), it->second) << Where();
        ASSERT_EQ(index_->DeleteCurrent(), 0) << Where();
        free_records_.push_back(static_cast<uint32_t>(it->second));
        it = model_.erase(it);
        r = index_->Next(1);
        ASSERT_EQ(r, it == model_.end() ? -1 : it->second) << Where();
      }
    }
  }

  // Find the first record of a name, then step along as the key walk does.
  void Walk() {
    const Key start = RegistryKey(kNames[PickName()], 0);
    auto it = model_.lower_bound(start);
    const bool found = it != model_.end() && std::memcmp(it->first.data(), start.data(), 128) == 0;
    ASSERT_EQ(index_->Find(start.data()), found ? it->second : -1) << Where();
    if (it == model_.end()) return;
    ASSERT_EQ(index_->Current(), it->second) << Where();
    for (uint32_t n = Below(12); n > 0; --n) {
      ++it;
      ASSERT_EQ(index_->Next(1), it == model_.end() ? -1 : it->second) << Where();
      if (it == model_.end()) return;
    }
  }

  void FullWalk() {
    index_->Rewind();
    for (const auto &[key, record] : model_) ASSERT_EQ(index_->Next(1), record) << Where();
    ASSERT_EQ(index_->Next(1), -1) << Where();
  }

  void Check() {
    ASSERT_TRUE(index_->Flush()) << Where();
    ASSERT_FALSE(index_->io_failed()) << Where();
    const IndexFileReport report = CStoreChecker::CheckIndexFile(Image(kIndexAttribute), kRegistryKeyLength);
    ASSERT_TRUE(report.ok()) << Where() << ": " << report.problems.front();
    ASSERT_EQ(report.entries.size(), model_.size()) << Where();
    auto it = model_.begin();
    for (const IndexEntry &entry : report.entries) {
      ASSERT_EQ(entry.pointer, it->second) << Where();
      ASSERT_EQ(entry.key, std::string(it->first.begin(), it->first.end())) << Where();
      ++it;
    }
  }

  // One operation; insert_percent decides how the tree grows or drains.
  void Step(uint32_t insert_percent) {
    const uint32_t r = Below(100);
    if (r < insert_percent) {
      Insert();
    } else if (r < 90) {
      Delete();
    } else {
      Walk();
    }
  }

  void RunPhase(int phase, int steps, uint32_t insert_percent, int check_every) {
    phase_ = phase;
    for (step_ = 0; step_ < steps; ++step_) {
      ASSERT_NO_FATAL_FAILURE(Step(insert_percent));
      if ((step_ + 1) % check_every == 0) {
        ASSERT_NO_FATAL_FAILURE(Check());
      }
    }
    ASSERT_NO_FATAL_FAILURE(Check());
    ASSERT_NO_FATAL_FAILURE(FullWalk());
  }

  uint32_t seed_ = 0;
  std::mt19937 random_;
  std::unique_ptr<CBTreeIndex> index_;
  std::map<Key, int32_t> model_;
  std::vector<uint32_t> free_records_;
  uint32_t next_record_ = 0;
  int phase_ = 0;
  int step_ = 0;
};

TEST_P(RandomIndexTest, AgreesWithAnOrderedSet) {
  // Small and checked after every operation, then reopened.
  ASSERT_NO_FATAL_FAILURE(RunPhase(1, 2500, 55, 1));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_NO_FATAL_FAILURE(RunPhase(2, 1500, 35, 1));
  // Large: grow to thousands of entries, then drain, checked now and then.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_EQ(index_->created(), 0);
  ASSERT_NO_FATAL_FAILURE(RunPhase(3, 14000, 70, 1000));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_NO_FATAL_FAILURE(RunPhase(4, 14000, 25, 1000));
  // Empty it completely: the root is left as the one empty leaf.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  phase_ = 5;
  while (!model_.empty()) {
    ASSERT_NO_FATAL_FAILURE(DeleteExact(Key(model_.begin()->first)));
  }
  ASSERT_NO_FATAL_FAILURE(Check());
  const RecordFileReport records = CStoreChecker::CheckRecordFile(Image(kIndexAttribute), 1024);
  EXPECT_EQ(records.live_slots, (std::vector<int32_t>{index_->root_page()})) << Where();
}

TEST_P(RandomIndexTest, TreeBuiltByBulkLoadAgreesWithAnOrderedSet) {
  // Thousands of entries loaded at once into the new stream, every page full
  // but the last of each level, then grown and drained one entry at a time.
  while (model_.size() < 3000) {
    const uint32_t record = next_record_++;
    model_[RegistryKey(kNames[PickName()], record)] = static_cast<int32_t>(record);
  }
  std::vector<CBTreeIndex::BulkEntry> entries;
  for (const auto &[key, record] : model_) entries.push_back({key.data(), record});
  ASSERT_EQ(index_->BulkLoad(entries), 0) << Where();
  ASSERT_NO_FATAL_FAILURE(Check());
  ASSERT_NO_FATAL_FAILURE(FullWalk());
  ASSERT_NO_FATAL_FAILURE(RunPhase(1, 3000, 60, 250));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_NO_FATAL_FAILURE(RunPhase(2, 3000, 20, 250));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomIndexTest, ::testing::Values(1u, 77u, 20240607u));

}  // namespace
}  // namespace orv::storage_test
