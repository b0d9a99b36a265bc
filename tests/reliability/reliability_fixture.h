// reliability_fixture.h - a short registry workload, what the registry holds
// after each of its steps, and the checks every reliability test ends with.
//
//   Workload w = Workload::Standard();
//   std::vector<Contents> expected = w.ExpectedContents();   // after each op
//   ... run w.steps() against a registry that fails or dies part way ...
//   ExpectContentsBetween(Contents::Of(handle), expected[n], expected[n + 1]);
//   ExpectSoundStreams(context, object);
#ifndef ORV_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H
#define ORV_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"
#include "storage/coding.h"
#include "storage/format.h"
#include "support/stream_contents.h"
#include "support/test_directory.h"
#include "table/registry_scan.h"
#include "tkorv.h"

namespace orv::reliability_test {

using test_support::TestDirectory;

inline constexpr uint32_t kMultiValue = TKORV_OPEN_MULTI_VALUE;
inline constexpr int32_t kDataSlotSize = CRegistryScan::kDataSlotSize;

// What a registry holds, as the exports list it: each key name with its
// value records ("name|type|sequence|data"), sorted.
struct Contents {
  std::map<std::string, std::vector<std::string>> keys;

  bool operator==(const Contents &) const = default;

  static Contents Of(TKORV_HANDLE h) {
    Contents contents;
    KeyListNode *names = nullptr;
    EXPECT_EQ(TKORVEnumKeys(h, &names), TKORV_OK);
    for (KeyListNode *n = names; n != nullptr; n = n->next) {
      std::vector<std::string> &values = contents.keys[n->name];
      ValueInfoNode *list = nullptr;
      EXPECT_EQ(TKORVEnumValues(h, n->name, &list), TKORV_OK) << n->name;
      for (ValueInfoNode *v = list; v != nullptr; v = v->next) {
        values.push_back(std::string(v->name) + "|" + std::to_string(v->type) + "|" +
                         std::to_string(v->sequence) + "|" +
                         std::string(static_cast<const char *>(v->data), v->length));
      }
      std::sort(values.begin(), values.end());
      TKORVFreeEnumValues(list);
    }
    TKORVFreeEnumKeys(names);
    return contents;
  }

  std::string Describe() const {
    std::string out;
    for (const auto &[key, values] : keys) {
      out += key + " {";
      for (const std::string &v : values) out += " " + v;
      out += " }\n";
    }
    return out;
  }
};

// A registry that died or failed in the middle of one export holds, for
// every key that export did not touch, exactly what it held before; for the
// keys it touched, nothing but records from before or after it.
inline void ExpectContentsBetween(const Contents &got, const Contents &before,
                                  const Contents &after) {
  std::vector<std::string> names;
  for (const Contents *c : {&got, &before, &after}) {
    for (const auto &entry : c->keys) names.push_back(entry.first);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto find = [](const Contents &c, const std::string &key) -> const std::vector<std::string> * {
    auto it = c.keys.find(key);
    return it == c.keys.end() ? nullptr : &it->second;
  };
  for (const std::string &key : names) {
    const std::vector<std::string> *g = find(got, key);
    const std::vector<std::string> *b = find(before, key);
    const std::vector<std::string> *a = find(after, key);
    const bool untouched = (b == nullptr && a == nullptr) || (b != nullptr && a != nullptr && *a == *b);
    if (untouched) {
      EXPECT_TRUE((g == nullptr && b == nullptr) || (g != nullptr && b != nullptr && *g == *b))
          << "key " << key << " was not touched but changed\ngot:\n"
          << got.Describe() << "before:\n" << before.Describe();
      continue;
    }
    if (g == nullptr) continue;
    for (const std::string &record : *g) {
      auto count = [&](const std::vector<std::string> *v) {
        return v == nullptr ? 0 : std::count(v->begin(), v->end(), record);
      };
      EXPECT_LE(std::count(g->begin(), g->end(), record), std::max(count(b), count(a)))
          << "key " << key << " holds " << record << ", known neither before nor after";
    }
  }
}

// One change of the workload.
struct Op {
  enum Kind { kCreateKey, kWriteValue, kWriteMulti, kDeleteValue, kDeleteKey, kReopen };
  Kind kind;
  std::string key;
  std::string value;
  std::vector<std::string> data;  // one item, or the instances of kWriteMulti

  // The export's result; kReopen closes and opens *h again.
  int32_t Apply(ORVDIR_CONTEXT context, const char *object, TKORV_HANDLE *h) const {
    switch (kind) {
      case kCreateKey:
        return TKORVCreateKey(*h, key.c_str());
      case kWriteValue: {
        uint16_t length = static_cast<uint16_t>(data[0].size());
        return TKORVWriteValue(*h, key.c_str(), value.c_str(), data[0].data(), 209, &length);
      }
      case kWriteMulti: {
        std::vector<ValueListNode> nodes(data.size());
        for (size_t i = 0; i < data.size(); ++i) {
          nodes[i] = {const_cast<char *>(data[i].data()), static_cast<uint16_t>(data[i].size()), 0,
                      i + 1 < data.size() ? &nodes[i + 1] : nullptr};
        }
        return TKORVWriteMultiValue(*h, key.c_str(), value.c_str(), 210, nodes.data());
      }
      case kDeleteValue:
        return TKORVDeleteValue(*h, key.c_str(), value.c_str());
      case kDeleteKey:
        return TKORVDeleteKey(*h, key.c_str());
      case kReopen: {
        const int32_t closed = TKORVClose(*h);
        *h = nullptr;
        const int32_t opened = TKORVOpen(context, object, h, kMultiValue);
        return closed != TKORV_OK ? closed : opened;
      }
    }
    return TKORV_ERR_FAILED;
  }
};

// Writes, overwrites, instances, deletions of values and of key trees, a
// reopen in the middle, and enough keys to split index pages and free them.
struct Workload {
  std::vector<Op> ops;

  static Workload Standard() {
    Workload w;
    auto add = [&w](Op::Kind kind, std::string key, std::string value = "",
                    std::vector<std::string> data = {}) {
      w.ops.push_back({kind, std::move(key), std::move(value), std::move(data)});
    };
    add(Op::kCreateKey, "A");
    add(Op::kWriteValue, "A", "V1", {"one"});
    add(Op::kWriteValue, "A\\B", "V2", {"two"});
    add(Op::kWriteMulti, "A\\B", "M", {"x", "yy", "zzz"});
    add(Op::kCreateKey, "C");
    add(Op::kWriteValue, "C", "V", {"c1"});
    add(Op::kWriteValue, "A", "V1", {"uno"});
    add(Op::kDeleteValue, "A\\B", "V2");
    add(Op::kReopen, "");
    for (int i = 0; i < 7; ++i) {
      add(Op::kWriteValue, "K\\" + std::to_string(i), "V", {std::string(static_cast<size_t>(i + 1), 'k')});
    }
    add(Op::kWriteValue, "D\\E", "V", {"deep"});
    add(Op::kWriteValue, "D", "W", {"d"});
    add(Op::kDeleteKey, "K");
    add(Op::kWriteMulti, "C", "M", {"p", "q"});
    add(Op::kDeleteValue, "C", "M");
    add(Op::kDeleteKey, "D");
    add(Op::kWriteValue, "A\\B", "M", {"single"});
    add(Op::kCreateKey, "E");
    return w;
  }

  // A long run of changes over a few key trees that keeps the registry
  // small: op i depends on i alone, so what any prefix leaves is known.
  static Workload Generated(size_t count) {
    Workload w;
    for (size_t i = 0; i < count; ++i) {
      const std::string tree = "T" + std::to_string((i / 10) % 5);
      const std::string key = tree + "\\K" + std::to_string(i % 7);
      const std::string n = std::to_string(i);
      switch (i % 10) {
        case 4: w.ops.push_back({Op::kWriteMulti, tree, "M", {"a" + n, "b"}}); break;
        case 5: w.ops.push_back({Op::kCreateKey, tree + "\\E" + std::to_string(i % 4), "", {}}); break;
        case 6:
          w.ops.push_back({Op::kDeleteValue, tree + "\\K" + std::to_string((i + 3) % 7),
                           "V" + std::to_string(i % 3), {}});
          break;
        case 8: w.ops.push_back({Op::kDeleteKey, "T" + std::to_string((i / 10 + 2) % 5), "", {}}); break;
        default: w.ops.push_back({Op::kWriteValue, key, "V" + std::to_string(i % 3), {"d" + n}}); break;
      }
    }
    return w;
  }

  // What the registry holds after the first n ops, for each n from `first`
  // to `last`, from a run on a sound directory (n = 0: the empty registry).
  std::vector<Contents> ExpectedContents(size_t first, size_t last) const {
    TestDirectory directory(TestDirectory::Backend::kMemory);
    EXPECT_EQ(directory.AddObject("expected"), ORVDIR_OK);
    TKORV_HANDLE h = nullptr;
    EXPECT_EQ(TKORVOpen(directory.context(), "expected", &h, kMultiValue), TKORV_OK);
    std::vector<Contents> states;
    if (first == 0) states.push_back(Contents::Of(h));
    for (size_t i = 0; i < last && i < ops.size(); ++i) {
      EXPECT_NE(ops[i].Apply(directory.context(), "expected", &h), TKORV_ERR_FAILED) << "op " << i;
      if (i + 1 >= first) states.push_back(Contents::Of(h));
    }
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
    return states;
  }
  std::vector<Contents> ExpectedContents() const { return ExpectedContents(0, ops.size()); }
};

// The whole value of one stream attribute, or nothing when it has none.
inline std::vector<uint8_t> StreamImage(ORVDIR_CONTEXT context, const char *object,
                                        const char *attribute) {
  return test_support::ReadWholeStream(context, object, attribute);
}

inline uint32_t OpenMark(const std::vector<uint8_t> &index) {
  if (index.size() < format::kOpenMarkOffset + format::kHeaderWordWidth) return UINT32_MAX;
  return DecodeFixed32(index.data() + format::kOpenMarkOffset);
}

// Both streams of a closed registry pass the store checker, the index holds
// exactly one entry per live record, under that record's key (the engine's
// cross-check), and the open mark says the registry was closed.
inline void ExpectSoundStreams(ORVDIR_CONTEXT context, const char *object) {
  const std::vector<uint8_t> data = StreamImage(context, object, TestDirectory::kDataAttribute);
  const std::vector<uint8_t> index = StreamImage(context, object, TestDirectory::kIndexAttribute);
  const RegistryCheck check = CRegistryScan::Check(data, index);
  for (const std::string &problem : check.records.problems) ADD_FAILURE() << "Data stream: " << problem;
  for (const std::string &problem : check.index.problems) ADD_FAILURE() << "Index stream: " << problem;
  for (const CrossCheckProblem &problem : check.problems) {
    ADD_FAILURE() << "Index and records: " << problem.Describe();
  }
  EXPECT_EQ(check.index.entries.size(), check.records.live_slots.size())
      << "index entries against live records";
  EXPECT_EQ(OpenMark(index), format::kMarkClosed) << "the registry was not closed cleanly";
}

}  // namespace orv::reliability_test

#endif  // ORV_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H
