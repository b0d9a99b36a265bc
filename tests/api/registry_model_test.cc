// A randomized comparison of the exports with a small model of a registry.
//
// The model keeps the records by slot number and hands out slots as the
// record file does (the most recently freed first, then new ones), so it
// predicts not only every result but which instance is "first", the order of
// EnumValues and the exact slot of every record. Each run alternates
// single-value and multi-value handles, closes and reopens between phases,
// and after each phase runs the store checker over both streams and compares
// them with the model slot by slot. A failure names the seed and the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"
#include "storage/format.h"
#include "support/stream_contents.h"
#include "support/test_directory.h"
#include "table/registry_record.h"
#include "table/registry_scan.h"
#include "tkorv.h"

namespace orv {
namespace {

using test_support::TestDirectory;

// Code page 1252 upper-casing, as the exports prepare names.
std::string Upper(const std::string &name) {
  std::string out = name;
  for (char &c : out) {
    auto b = static_cast<unsigned char>(c);
    // Both ranges sit 0x20 above their capitals: 0xE9 becomes 0xC9. 0xF7, the division sign, is
    // left out because it is no letter and would turn into 0xD7, the multiplication sign. The
    // three bytes 0x9A, 0x9C and 0x9E are only 0x10 above theirs.
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) {
      b = static_cast<unsigned char>(b - 0x20);
    } else if (b == 0x9A || b == 0x9C || b == 0x9E) {
      b = static_cast<unsigned char>(b - 0x10);
    } else if (b == 0xFF) {
      b = 0x9F;
    }
    c = static_cast<char>(b);
  }
  return out;
}

struct ModelRecord {
  std::string key;
  std::string value;
  uint16_t type = 0;
  uint16_t sequence = 0;
  std::string data;
};

// A record's place is part of what is predicted, so each operation must free and fill slots in the
// same order as the exports do. Every slot below next_slot_ is either a key of records_ or stands
// once in free_slots_.
class RegistryModel {
 public:
  // Any record under the name makes the key exist, a value's as well as a bare key's. The record
  // added has type 0, which Values leaves out while Keys still lists its name.
  int32_t CreateKey(const std::string &key) {
    if (!SlotsOf(key).empty()) return TKORV_ERR_KEY_EXISTS;
    Add({key, "", 0, 0, ""});
    return TKORV_OK;
  }

  int32_t DeleteKey(const std::string &key) {
    // In index order: by name bytes, then slot.
    std::vector<std::pair<std::string, int32_t>> doomed;
    for (const auto &[slot, record] : records_) {
      const std::string &r = record.key;
      // The subtree is the key itself and the names that go on with a backslash: A takes A\B but
      // not AB, A B or A!. Those three sort between A and A\B, so the subtree is not one unbroken
      // run in index order.
      if (r.compare(0, key.size(), key) == 0 && (r.size() == key.size() || r[key.size()] == '\\')) {
        doomed.emplace_back(r, slot);
      }
    }
    std::sort(doomed.begin(), doomed.end());
    // The order of freeing decides which slots come back first. With A in slot 5 and A\B in slot
    // 2, slot 5 is freed before slot 2, so the next record added takes 2 and the one after it 5.
    for (const auto &entry : doomed) Free(entry.second);
    return doomed.empty() ? TKORV_ERR_KEY_NOT_FOUND : TKORV_OK;
  }

  int32_t DeleteValue(const std::string &key, const std::string &value, bool multi) {
    std::vector<int32_t> slots = SlotsOf(key);
    if (slots.empty()) return TKORV_ERR_KEY_NOT_FOUND;
    std::vector<int32_t> matches = Matching(slots, value);
    if (matches.empty()) return TKORV_ERR_VALUE_NOT_FOUND;
    if (!multi) matches.resize(1);
    for (int32_t slot : matches) Free(slot);
    return TKORV_OK;
  }

  void WriteValue(const std::string &key, const std::string &value, uint16_t type,
                  const std::string &data, bool multi) {
    std::vector<int32_t> matches = Matching(SlotsOf(key), value);
    // The size test matters: resize(1) on an empty list would add slot 0 and free a record that
    // has nothing to do with this value.
    if (!multi && matches.size() > 1) matches.resize(1);
    // Freeing comes before adding, so a replacement reuses a slot: instances in 3, 7 and 9 are all
    // freed in multi-value mode and the new record goes to 9, the last one freed.
    for (int32_t slot : matches) Free(slot);
    Add({key, value, type, 0, data});
  }

  void WriteMultiValue(const std::string &key, const std::string &value, uint16_t type,
                       const std::vector<std::string> &items) {
    // Reuse runs backwards: after slots 3, 7 and 9 are freed, items 0, 1 and 2 land in 9, 7 and 3,
    // so slot order and sequence order differ. An empty item list just deletes the value.
    for (int32_t slot : Matching(SlotsOf(key), value)) Free(slot);
    uint16_t sequence = 0;
    for (const std::string &item : items) Add({key, value, type, sequence++, item});
  }

  // The first instance in slot order, or the code of what is missing.
  int32_t Find(const std::string &key, const std::string &value, bool multi,
               const ModelRecord **found) const {
    std::vector<int32_t> slots = SlotsOf(key);
    std::vector<int32_t> matches = Matching(slots, value);
    if (multi && matches.size() >= 2) return TKORV_ERR_MULTIPLE_INSTANCES;
    if (slots.empty()) return TKORV_ERR_KEY_NOT_FOUND;
    if (matches.empty()) return TKORV_ERR_VALUE_NOT_FOUND;
    *found = &records_.at(matches.front());
    return TKORV_OK;
  }

  // GetMultiValue: the instances by sequence (a later slot replaces an
  // earlier one of the same number), the count of all, the last type.
  std::vector<std::pair<uint16_t, std::string>> Instances(const std::string &key,
                                                          const std::string &value,
                                                          uint16_t *count, int *type) const {
    std::map<uint16_t, std::string> by_sequence;
    *count = 0;
    *type = -1;
    for (int32_t slot : Matching(SlotsOf(key), value)) {
      const ModelRecord &record = records_.at(slot);
      // Sequence numbers can repeat. If slots 3, 7 and 9 hold numbers 2, 1 and 0, a single-value
      // write replaces the record in slot 3 with number 0; the map then keeps slot 9's data for 0
      // and slot 7's for 1, while the count is still 3.
      by_sequence[record.sequence] = record.data;
      ++*count;
      *type = record.type;
    }
    return {by_sequence.begin(), by_sequence.end()};
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto &entry : records_) {
      if (!entry.second.key.empty()) keys.push_back(entry.second.key);
    }
    // std::string compares bytes as unsigned, so names with bytes above 0x7F sort after plain
    // ASCII; sorting also puts equal names side by side, as std::unique needs.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }

  std::vector<const ModelRecord *> Values(const std::string &key) const {
    std::vector<const ModelRecord *> values;
    for (int32_t slot : SlotsOf(key)) {
      const ModelRecord &record = records_.at(slot);
      if (record.type >= TKORV_TYPE_FIRST && record.type <= TKORV_TYPE_LAST) {
        values.push_back(&record);
      }
    }
    return values;
  }

  const std::map<int32_t, ModelRecord> &records() const { return records_; }

 private:
  // records_ is ordered by slot, so the list comes out ascending. Matching keeps that order, and
  // its callers rely on front() or resize(1) giving the first instance.
  std::vector<int32_t> SlotsOf(const std::string &key) const {
    std::vector<int32_t> slots;
    for (const auto &[slot, record] : records_) {
      if (record.key == key) slots.push_back(slot);
    }
    return slots;
  }

  std::vector<int32_t> Matching(const std::vector<int32_t> &slots, const std::string &value) const {
    std::vector<int32_t> matches;
    for (int32_t slot : slots) {
      if (records_.at(slot).value == value) matches.push_back(slot);
    }
    return matches;
  }

  void Add(ModelRecord record) {
    int32_t slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = next_slot_++;
    }
    records_[slot] = std::move(record);
  }

  // The slot must be live: freeing it twice would put it in free_slots_ twice and later give it to
  // two records.
  void Free(int32_t slot) {
    records_.erase(slot);
    free_slots_.push_back(slot);
  }

  std::map<int32_t, ModelRecord> records_;
  std::vector<int32_t> free_slots_;
  int32_t next_slot_ = 0;
};

std::vector<uint8_t> ReadStream(ORVDIR_CONTEXT context, const char *object,
                                const char *attribute) {
  return test_support::ReadWholeStream(context, object, attribute);
}

struct ModelCase {
  TestDirectory::Backend backend;
  uint32_t seed;
};

// Runs 8 phases of 1,200 random operations on one registry, with the model carried along from
// phase to phase. Everything random comes from random_, so adding, dropping or reordering a draw
// changes the whole run of a seed from there on.
class RegistryModelTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  static constexpr const char *kObject = "model";
  static constexpr int kPhases = 8;
  static constexpr int kStepsPerPhase = 1200;

  RegistryModelTest() : directory_(GetParam().backend), random_(GetParam().seed) {
    EXPECT_EQ(directory_.AddObject(kObject), ORVDIR_OK);
    // Twelve keys and five value names make only 60 pairs, so operations often meet existing
    // records. The names include subkeys of a and b, names that merely begin with a, mixed case, a
    // byte outside ASCII and a 127-byte name.
    keys_ = {"a",     "A\\b", "a\\B\\c", "ab", "a b", "a!", "b", "B\\x", "b\\x\\y",
             "\xe9t\xe9", "",    std::string(127, 'k')};
    values_ = {"", "v", "W", "x1", std::string(63, 'n')};
  }

  std::string Describe(const std::string &op) const {
    std::ostringstream out;
    out << "seed " << GetParam().seed << " step " << step_ << ": " << op;
    return out.str();
  }

  template <class T>
  T Pick(const std::vector<T> &items) {
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random_)];
  }
  int Roll(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  std::string RandomData() {
    int roll = Roll(100);
    // Of 100 rolls, 70 give 0 to 16 bytes, 20 give 17 to 200 and 10 give 500 to 512, so data runs
    // right up to the 512-byte limit but not past it. Bytes take any value, zero included, so only
    // the length marks the end.
    int length = roll < 70 ? Roll(17) : roll < 90 ? 17 + Roll(184) : 500 + Roll(13);
    std::string data(static_cast<size_t>(length), '\0');
    for (char &c : data) c = static_cast<char>(Roll(256));
    return data;
  }

  uint8_t RandomType() {
    int roll = Roll(40);
    // One roll in 20 gives a type outside the accepted range, 207 or 212; the others give one of
    // the four from TKORV_TYPE_FIRST on.
    if (roll == 0) return 207;
    if (roll == 1) return 212;
    return static_cast<uint8_t>(TKORV_TYPE_FIRST + Roll(4));
  }

  // One random operation on the open handle, checked against the model.
  void Step(TKORV_HANDLE h, bool multi) {
    std::string key = Pick(keys_);
    std::string value = Pick(values_);
    // Callers pass names in any case; the registry and the model store capitals.
    std::string caller_key = Roll(2) ? key : Upper(key);
    std::string model_key = Upper(key);
    std::string model_value = Upper(value);
    int op = Roll(100);
    if (op < 10) {
      ASSERT_EQ(TKORVCreateKey(h, caller_key.c_str()), model_.CreateKey(model_key))
          << Describe("CreateKey " + key);
    } else if (op < 14) {
      ASSERT_EQ(TKORVDeleteKey(h, caller_key.c_str()), model_.DeleteKey(model_key))
          << Describe("DeleteKey " + key);
    } else if (op < 26) {
      ASSERT_EQ(TKORVDeleteValue(h, caller_key.c_str(), value.c_str()),
                model_.DeleteValue(model_key, model_value, multi))
          << Describe("DeleteValue " + key + "/" + value);
    } else if (op < 50) {
      std::string data = RandomData();
      uint8_t type = RandomType();
      bool too_long = Roll(30) == 0;
      uint16_t length = too_long ? 513 : static_cast<uint16_t>(data.size());
      int32_t want = TKORV_OK;
      // The type is judged before the length, so a call wrong in both expects the type error. The
      // model is changed only when the write should succeed.
      if (type < TKORV_TYPE_FIRST || type > TKORV_TYPE_LAST) {
        want = TKORV_ERR_BAD_VALUE_TYPE;
      } else if (too_long) {
        want = TKORV_ERR_VALUE_TOO_LONG;
      } else {
        model_.WriteValue(model_key, model_value, type, data, multi);
      }
      // The model has its copy by now, so the buffer can be resized to 513 bytes, enough to back
      // the length that the too-long case claims.
      data.resize(513);
      ASSERT_EQ(TKORVWriteValue(h, caller_key.c_str(), value.c_str(), data.data(), type, &length),
                want)
          << Describe("WriteValue " + key + "/" + value);
      if (want == TKORV_ERR_VALUE_TOO_LONG) {
        ASSERT_EQ(length, 512) << Describe("length");
      }
    } else if (op < 66) {
      // The 0xA5 fill shows whether the call wrote too far: the byte right after the data must
      // still hold it. 600 bytes leave room for that byte after the longest data, 512.
      std::vector<uint8_t> buffer(600, 0xA5);
      uint8_t type = 0;
      // About half the calls offer 512 bytes, enough for any record; the others offer 0 to 39, so
      // longer data must come back as too small with the length it needs.
      uint16_t size = static_cast<uint16_t>(Roll(2) ? 512 : Roll(40));
      uint16_t length = size;
      const ModelRecord *found = nullptr;
      int32_t want = model_.Find(model_key, model_value, multi, &found);
      if (want == TKORV_OK && found->data.size() > size) want = TKORV_ERR_BUFFER_TOO_SMALL;
      std::string what = Describe("GetValue " + key + "/" + value);
      ASSERT_EQ(TKORVGetValue(h, caller_key.c_str(), value.c_str(), buffer.data(), &type, &length),
                want)
          << what;
      if (want == TKORV_OK || want == TKORV_ERR_BUFFER_TOO_SMALL) {
        ASSERT_EQ(length, found->data.size()) << what;
      }
      if (want == TKORV_OK) {
        ASSERT_EQ(type, found->type) << what;
        ASSERT_EQ(std::string(buffer.begin(), buffer.begin() + length), found->data) << what;
        ASSERT_EQ(buffer[length], 0xA5) << what;
      }
    } else if (op < 78) {
      int count = Roll(5);
      std::vector<std::string> items;
      for (int i = 0; i < count; ++i) items.push_back(RandomData());
      // The spare node keeps the vector from being empty; with no items the call gets a null list
      // instead. Each node carries sequence 0, since the model expects instances to be numbered by
      // position.
      std::vector<ValueListNode> nodes(items.size() + 1);
      for (size_t i = 0; i < items.size(); ++i) {
        nodes[i] = {items[i].data(), static_cast<uint16_t>(items[i].size()), 0,
                    i + 1 < items.size() ? &nodes[i + 1] : nullptr};
      }
      bool too_long = count > 0 && Roll(20) == 0;
      if (too_long) nodes[static_cast<size_t>(Roll(count))].length = 513;
      uint8_t type = RandomType();
      int32_t want = TKORV_OK;
      if (type < TKORV_TYPE_FIRST || type > TKORV_TYPE_LAST) {
        want = TKORV_ERR_BAD_VALUE_TYPE;
      } else if (!multi) {
        want = TKORV_ERR_NOT_MULTI_VALUE;
      } else if (too_long) {
        want = TKORV_ERR_VALUE_TOO_LONG;
      } else {
        model_.WriteMultiValue(model_key, model_value, type, items);
      }
      ASSERT_EQ(TKORVWriteMultiValue(h, caller_key.c_str(), value.c_str(), type,
                                     count > 0 ? nodes.data() : nullptr),
                want)
          << Describe("WriteMultiValue " + key + "/" + value);
    } else if (op < 90) {
      uint8_t type = 0;
      ValueListNode *list = nullptr;
      uint16_t count = 0;
      std::string what = Describe("GetMultiValue " + key + "/" + value);
      int32_t rc = TKORVGetMultiValue(h, caller_key.c_str(), value.c_str(), &type, &list, &count);
      if (!multi) {
        ASSERT_EQ(rc, TKORV_ERR_NOT_MULTI_VALUE) << what;
        return;
      }
      ASSERT_EQ(rc, TKORV_OK) << what;
      uint16_t want_count = 0;
      int want_type = 0;
      auto want = model_.Instances(model_key, model_value, &want_count, &want_type);
      std::vector<std::pair<uint16_t, std::string>> got;
      for (ValueListNode *node = list; node != nullptr; node = node->next) {
        got.emplace_back(node->sequence,
                         std::string(static_cast<const char *>(node->data), node->length));
      }
      // The list is copied and freed before the assertions, because a failing ASSERT returns at
      // once and would leak it.
      TKORVFreeValueList(list);
      ASSERT_EQ(got, want) << what;
      ASSERT_EQ(count, want_count) << what;
      // A missing value is no error here: the call succeeds with a count of 0 and an empty list,
      // and no type is expected then.
      if (want_count > 0) {
        ASSERT_EQ(type, want_type) << what;
      }
    } else if (op < 95) {
      KeyListNode *list = nullptr;
      ASSERT_EQ(TKORVEnumKeys(h, &list), TKORV_OK);
      std::vector<std::string> got;
      for (KeyListNode *node = list; node != nullptr; node = node->next) got.push_back(node->name);
      TKORVFreeEnumKeys(list);
      ASSERT_EQ(got, model_.Keys()) << Describe("EnumKeys");
    } else {
      ValueInfoNode *list = nullptr;
      ASSERT_EQ(TKORVEnumValues(h, caller_key.c_str(), &list), TKORV_OK);
      std::vector<std::string> got, want;
      for (ValueInfoNode *node = list; node != nullptr; node = node->next) {
        got.push_back(std::string(node->name) + "|" + std::to_string(node->type) + "|" +
                      std::to_string(node->sequence) + "|" +
                      std::string(static_cast<const char *>(node->data), node->length));
      }
      TKORVFreeEnumValues(list);
      for (const ModelRecord *record : model_.Values(model_key)) {
        want.push_back(record->value + "|" + std::to_string(record->type) + "|" +
                       std::to_string(record->sequence) + "|" + record->data);
      }
      ASSERT_EQ(got, want) << Describe("EnumValues " + key);
    }
  }

  // The closed registry's streams are sound and hold exactly the model's
  // records in the model's slots, each indexed once under its own key.
  void ExpectStreamsMatchModel(int phase) {
    std::string what = "seed " + std::to_string(GetParam().seed) + " after phase " +
                       std::to_string(phase);
    std::vector<uint8_t> data = ReadStream(directory_.context(), kObject,
                                           TestDirectory::kDataAttribute);
    std::vector<uint8_t> index = ReadStream(directory_.context(), kObject,
                                            TestDirectory::kIndexAttribute);
    const RegistryCheck check = CRegistryScan::Check(data, index);
    for (const std::string &problem : check.records.problems) ADD_FAILURE() << what << ": " << problem;
    for (const std::string &problem : check.index.problems) ADD_FAILURE() << what << ": " << problem;
    for (const CrossCheckProblem &problem : check.problems) {
      ADD_FAILURE() << what << ": " << problem.Describe();
    }

    std::vector<int32_t> model_slots;
    for (const auto &[slot, record] : model_.records()) {
      model_slots.push_back(slot);
      RegistryRecord stored;
      const size_t offset = static_cast<size_t>(format::SlotOffset(slot, kSlotSize));
      // DecodeFrom takes a bare pointer, so the whole slot must lie inside the stream before it is
      // read.
      ASSERT_LE(offset + kSlotSize, data.size()) << what;
      stored.DecodeFrom(&data[offset + format::kSlotPayloadOffset]);
      EXPECT_EQ(stored.key_name, record.key) << what << " slot " << slot;
      EXPECT_EQ(stored.value_name, record.value) << what << " slot " << slot;
      EXPECT_EQ(stored.type, record.type) << what << " slot " << slot;
      EXPECT_EQ(stored.sequence, record.sequence) << what << " slot " << slot;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(stored.data), stored.length),
                record.data)
          << what << " slot " << slot;
    }
    // The loop above looks only at slots the model knows; comparing the full lists also catches a
    // live slot in the stream that the model lacks.
    EXPECT_EQ(check.records.live_slots, model_slots) << what;
    EXPECT_EQ(check.index.entries.size(), model_slots.size()) << what;
  }

  static constexpr int32_t kSlotSize = CRegistryScan::kDataSlotSize;
  TestDirectory directory_;
  std::mt19937 random_;
  RegistryModel model_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  int step_ = 0;
};

TEST_P(RegistryModelTest, ExportsAgreeWithTheModelInBothModes) {
  for (int phase = 0; phase < kPhases; ++phase) {
    // Phases 1, 3, 5 and 7 are multi-value. The single-value phases after them can start with
    // several instances of one value, which such a handle could not write itself.
    bool multi = phase % 2 == 1;
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(directory_.context(), kObject, &h, multi ? 1 : 0), TKORV_OK);
    for (int i = 0; i < kStepsPerPhase; ++i, ++step_) {
      Step(h, multi);
      // A failed ASSERT leaves only Step, so the loop must notice it, close the handle and stop;
      // from there on the model and the registry may no longer agree.
      if (HasFatalFailure()) {
        TKORVClose(h);
        return;
      }
    }
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ExpectStreamsMatchModel(phase);
    if (HasFailure()) return;
  }
}

std::vector<ModelCase> ModelCases() {
  std::vector<ModelCase> cases = {{TestDirectory::Backend::kMemory, 1u},
                                  {TestDirectory::Backend::kMemory, 7u},
                                  {TestDirectory::Backend::kMemory, 2024u}};
  // One seed over a network is as telling and takes far longer.
  if (test_support::LdapServer::Installed()) cases.push_back({TestDirectory::Backend::kLdap, 7u});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, RegistryModelTest, ::testing::ValuesIn(ModelCases()),
                         [](const ::testing::TestParamInfo<ModelCase> &info) {
                           // Test names must be unique and alphanumeric; these come out as
                           // Memory1, Memory7, Memory2024 and Ldap7, the last only where an LDAP
                           // server is installed.
                           return std::string(info.param.backend == TestDirectory::Backend::kLdap
                                                  ? "Ldap"
                                                  : "Memory") +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace orv
