// watch_cases.h - the registry a watch test starts from and the table of
// changes each kind of export must give, without a test framework, so that
// the GoogleTest suite (tests/api/watch_test.cc) and the Windows program
// (tests/windows/watch.cc) run the same cases.
//
//   ASSERT_EQ(watch_cases::Fill(h), "");
//   for (const watch_cases::ChangeCase &c : watch_cases::ChangeCases()) ...
//
// A step gives "" when every call did what it should, else which call did not.
#ifndef ORV_TESTS_SUPPORT_WATCH_CASES_H
#define ORV_TESTS_SUPPORT_WATCH_CASES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvdir.h"
#include "tkorv.h"

namespace orv::test_support::watch_cases {

constexpr const char *kObject = "reg";
// The key the table's watches follow.
constexpr const char *kWatched = "Software\\Acme";

// "" when `got` is `want`, else what was called and what it gave.
inline std::string Expect(const std::string &what, int32_t got, int32_t want = 0) {
  if (got == want) return "";
  return what + " gave " + std::to_string(got) + ", not " + std::to_string(want);
}

inline std::string Write(TKORV_HANDLE h, const char *key, const char *value, uint8_t type,
                         const std::string &data) {
  uint16_t length = static_cast<uint16_t>(data.size());
  return Expect(std::string("TKORVWriteValue ") + key + " " + value,
                TKORVWriteValue(h, key, value, data.data(), type, &length));
}

inline std::string WriteInstances(TKORV_HANDLE h, const char *key, const char *value,
                                  std::vector<std::string> data) {
  std::vector<ValueListNode> nodes(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    nodes[i].data = data[i].data();
    nodes[i].length = static_cast<uint16_t>(data[i].size());
    nodes[i].next = i + 1 < data.size() ? &nodes[i + 1] : nullptr;
  }
  return Expect(std::string("TKORVWriteMultiValue ") + key + " " + value,
                TKORVWriteMultiValue(h, key, value, 208, nodes.data()));
}

// What every case starts from, in a registry open in multi-value mode (so
// that every case may write instances): SOFTWARE\ACME with PATH and LIST
// (two instances), SOFTWARE\ACME\SUB with MODE, and SOFTWARE\ACMEX, beside
// the watched key, with OTHER.
inline std::string Fill(TKORV_HANDLE h) {
  std::string failed = Write(h, "Software\\Acme", "Path", 208, "/usr/lib/acme");
  if (failed.empty()) failed = WriteInstances(h, "Software\\Acme", "List", {"one", "two"});
  if (failed.empty()) failed = Write(h, "Software\\Acme\\Sub", "Mode", 209, "on");
  if (failed.empty()) failed = Write(h, "Software\\AcmeX", "Other", 208, "x");
  return failed;
}

struct ChangeCase {
  const char *name;
  // Runs against the open registry; may close it (h set to null) first.
  std::function<std::string(ORVDIR_CONTEXT, TKORV_HANDLE &)> change;
  // The watch's changes below kWatched, as test_support::DescribeChange
  // writes them (watch_events.h); none: the watch must stay quiet.
  std::vector<std::string> expected;
};

inline const std::vector<ChangeCase> &ChangeCases() {
  static const std::vector<ChangeCase> cases = {
      {"new key",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) {
         return Expect("TKORVCreateKey", TKORVCreateKey(h, "Software\\Acme\\New"));
       },
       {"key+ SOFTWARE\\ACME\\NEW"}},
      {"new value",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) { return Write(h, "software\\acme", "Size", 210, "12"); },
       {"value+ SOFTWARE\\ACME SIZE 210 0 12"}},
      {"replaced value",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) { return Write(h, "Software\\Acme", "Path", 208, "/opt"); },
       {"value~ SOFTWARE\\ACME PATH 208 0 /opt"}},
      {"new instance",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) {
         return WriteInstances(h, "Software\\Acme", "List", {"one", "two", "three"});
       },
       {"value+ SOFTWARE\\ACME LIST 208 2 three"}},
      {"deleted value",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) {
         return Expect("TKORVDeleteValue", TKORVDeleteValue(h, "Software\\Acme", "List"));
       },
       {"value- SOFTWARE\\ACME LIST 208 0 one", "value- SOFTWARE\\ACME LIST 208 1 two"}},
      {"deleted subtree",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) {
         return Expect("TKORVDeleteKey", TKORVDeleteKey(h, "Software\\Acme"));
       },
       {"value- SOFTWARE\\ACME LIST 208 0 one", "value- SOFTWARE\\ACME LIST 208 1 two",
        "value- SOFTWARE\\ACME PATH 208 0 /usr/lib/acme", "key- SOFTWARE\\ACME",
        "value- SOFTWARE\\ACME\\SUB MODE 209 0 on", "key- SOFTWARE\\ACME\\SUB"}},
      {"zero",
       [](ORVDIR_CONTEXT context, TKORV_HANDLE &h) {
         const int32_t closed = TKORVClose(h);
         h = nullptr;
         std::string failed = Expect("TKORVClose", closed);
         if (failed.empty()) failed = Expect("TKORVZero", TKORVZero(context, kObject));
         return failed;
       },
       {"value- SOFTWARE\\ACME LIST 208 0 one", "value- SOFTWARE\\ACME LIST 208 1 two",
        "value- SOFTWARE\\ACME PATH 208 0 /usr/lib/acme", "key- SOFTWARE\\ACME",
        "value- SOFTWARE\\ACME\\SUB MODE 209 0 on", "key- SOFTWARE\\ACME\\SUB"}},
      {"a key beside the watched one that shares its first letters",
       [](ORVDIR_CONTEXT, TKORV_HANDLE &h) {
         std::string failed = Write(h, "Software\\AcmeX", "Other", 208, "y");
         if (failed.empty()) {
           failed = Expect("TKORVCreateKey", TKORVCreateKey(h, "Software\\Acm"));
         }
         return failed;
       },
       {}},
  };
  return cases;
}

}  // namespace orv::test_support::watch_cases

#endif  // ORV_TESTS_SUPPORT_WATCH_CASES_H
