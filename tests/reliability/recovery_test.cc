// Registries left damaged or unclosed, as images laid down byte for byte:
// the exports fail with -1 rather than hang or go past the damage, and the
// next open brings back everything the Data stream holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reliability/reliability_fixture.h"

namespace orv::reliability_test {
namespace {

constexpr const char *kObject = "reg";
constexpr size_t kIndexSlot = 1024;

size_t PagePayload(int32_t page) { return 1024 + static_cast<size_t>(page) * kIndexSlot + 2; }

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(directory_.AddObject(kObject), ORVDIR_OK);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context(), kObject, &h, 0), TKORV_OK);
    for (int i = 0; i < 10; ++i) {
      const std::string key = "K" + std::to_string(i);
      ASSERT_EQ(Write(h, key.c_str(), std::to_string(i)), TKORV_OK);
    }
    contents_ = Contents::Of(h);
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
  }

  static int32_t Write(TKORV_HANDLE h, const char *key, const std::string &data) {
    uint16_t length = static_cast<uint16_t>(data.size());
    return TKORVWriteValue(h, key, "V", data.data(), 208, &length);
  }

  ORVDIR_CONTEXT context() const { return directory_.context(); }
  std::vector<uint8_t> Image(const char *attribute) const {
    return StreamImage(context(), kObject, attribute);
  }
  void LayDown(const char *attribute, const std::vector<uint8_t> &bytes) const {
    ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
    ASSERT_EQ(OrvDirOpenStream(context(), kObject, attribute, ORVDIR_ACCESS_READ_WRITE, &stream),
              ORVDIR_OK);
    uint32_t written = 0;
    if (!bytes.empty()) {
      ASSERT_NE(WriteFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written,
                          nullptr),
                0);
    }
    ASSERT_NE(SetEndOfFile(stream), 0);
    CloseHandle(stream);
  }

  // The next open recovers what `expected` says, takes a change, and closes sound.
  void ExpectRecoveredTo(const Contents &expected) {
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context(), kObject, &h, 0), TKORV_OK);
    const Contents got = Contents::Of(h);
    EXPECT_EQ(got, expected) << "got:\n" << got.Describe() << "expected:\n" << expected.Describe();
    EXPECT_EQ(Write(h, "NEW", "after"), TKORV_OK);
    EXPECT_EQ(TKORVDeleteKey(h, "K1"), TKORV_OK);
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(context(), kObject);
  }

  TestDirectory directory_{TestDirectory::Backend::kMemory};
  Contents contents_;
};

// Damage the exports meet part way: the export fails, the table refuses
// further work, and the close leaves the mark for the next open.
TEST_F(RecoveryTest, DamageMetByAnExportFailsItAndTheNextOpenRebuilds) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &index)> damage;
    std::function<int32_t(TKORV_HANDLE)> work;
  } cases[] = {
      // The fuzz target's first find: TKORVDeleteKey descending for ever.
      {"an inner page that names itself",
       [](std::vector<uint8_t> &index) {
         const int32_t root = DecodeSigned32(index.data() + format::kRootWordOffset);
         EncodeSigned32(index.data() + PagePayload(root) + 16, root);
       },
       [](TKORV_HANDLE h) { return TKORVDeleteKey(h, "K0"); }},
      {"a leaf chain that runs back to the first leaf",
       [](std::vector<uint8_t> &index) {
         const int32_t first = DecodeSigned32(index.data() + format::kFirstLeafWordOffset);
         int32_t last = first;
         for (int32_t next = first; next != -1;) {
           last = next;
           next = DecodeSigned32(index.data() + PagePayload(next) + 4);
         }
         EncodeSigned32(index.data() + PagePayload(last) + 4, first);
       },
       [](TKORV_HANDLE h) {
         KeyListNode *keys = nullptr;
         const int32_t result = TKORVEnumKeys(h, &keys);
         EXPECT_EQ(keys, nullptr);
         return result;
       }},
      {"an entry that names a slot past the Data stream",
       [](std::vector<uint8_t> &index) {
         const int32_t first = DecodeSigned32(index.data() + format::kFirstLeafWordOffset);
         EncodeSigned32(index.data() + PagePayload(first) + 16, 5000);
       },
       [](TKORV_HANDLE h) {
         uint16_t length = 4;
         uint8_t type = 0;
         char buffer[4];
         return TKORVGetValue(h, "K0", "V", buffer, &type, &length);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The Index stream as it stands beside today's Data stream: one from an
    // earlier moment would be rebuilt by the open before any damage is met.
    std::vector<uint8_t> index = Image(TestDirectory::kIndexAttribute);
    c.damage(index);
    LayDown(TestDirectory::kIndexAttribute, index);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context(), kObject, &h, 0), TKORV_OK);
    EXPECT_EQ(c.work(h), TKORV_ERR_FAILED);
    EXPECT_EQ(TKORVCreateKey(h, "REFUSED"), TKORV_ERR_FAILED) << "the table takes no more work";
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
    EXPECT_EQ(OpenMark(Image(TestDirectory::kIndexAttribute)), format::kMarkOpen);
    ExpectRecoveredTo(contents_);
    // Back to the state of SetUp for the next case.
    TKORV_HANDLE again = nullptr;
    ASSERT_EQ(TKORVOpen(context(), kObject, &again, 0), TKORV_OK);
    ASSERT_EQ(TKORVDeleteKey(again, "NEW"), TKORV_OK);
    ASSERT_EQ(Write(again, "K1", "1"), TKORV_OK);
    ASSERT_EQ(TKORVClose(again), TKORV_OK);
  }
}

// Damage or an unclosed registry found by the open itself.
TEST_F(RecoveryTest, OpenRecoversStreamsLeftDamagedOrUnclosed) {
  const std::vector<uint8_t> data = Image(TestDirectory::kDataAttribute);
  const std::vector<uint8_t> index = Image(TestDirectory::kIndexAttribute);
  // An index of an earlier state: K0 to K4 only.
  std::vector<uint8_t> early_index;
  {
    TestDirectory other(TestDirectory::Backend::kMemory);
    ASSERT_EQ(other.AddObject(kObject), ORVDIR_OK);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(other.context(), kObject, &h, 0), TKORV_OK);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(Write(h, ("K" + std::to_string(i)).c_str(), std::to_string(i)), TKORV_OK);
    }
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    early_index = StreamImage(other.context(), kObject, TestDirectory::kIndexAttribute);
  }
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &data, std::vector<uint8_t> &index)> damage;
  } cases[] = {
      {"left open over an index that lost its last changes",
       [&](std::vector<uint8_t> &, std::vector<uint8_t> &i) {
         i = early_index;
         EncodeFixed32(i.data() + format::kOpenMarkOffset, format::kMarkOpen);
       }},
      {"left open with the free list naming a slot in use",
       [](std::vector<uint8_t> &d, std::vector<uint8_t> &i) {
         EncodeSigned32(d.data() + format::kFreeListWordOffset, 3);
         EncodeFixed32(i.data() + format::kOpenMarkOffset, format::kMarkOpen);
       }},
      {"left open with a slot cut short at the end",
       [](std::vector<uint8_t> &d, std::vector<uint8_t> &i) {
         d.resize(d.size() + 300, 0);  // an append that never finished
         EncodeFixed32(i.data() + format::kOpenMarkOffset, format::kMarkOpen);
       }},
      {"closed cleanly, beside the Index stream of an earlier state",
       [&](std::vector<uint8_t> &, std::vector<uint8_t> &i) { i = early_index; }},
      {"a leaf whose count it cannot hold",
       [](std::vector<uint8_t> &, std::vector<uint8_t> &i) {
         const int32_t first = DecodeSigned32(i.data() + format::kFirstLeafWordOffset);
         EncodeSigned16(i.data() + PagePayload(first) + 8, 9);
       }},
      {"no Index stream over a Data stream cut inside its last slot",
       [](std::vector<uint8_t> &d, std::vector<uint8_t> &i) {
         d.resize(d.size() + 300, 0);
         i.clear();
       }},
      {"an Index stream cut inside its header",
       [](std::vector<uint8_t> &, std::vector<uint8_t> &i) { i.resize(10); }},
      {"a mark that is neither 0 nor 1",
       [](std::vector<uint8_t> &, std::vector<uint8_t> &i) {
         EncodeFixed32(i.data() + format::kOpenMarkOffset, 0xABCD);
         i.resize(1024 + kIndexSlot);  // and an index that lost all but one page
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d = data;
    std::vector<uint8_t> i = index;
    c.damage(d, i);
    LayDown(TestDirectory::kDataAttribute, d);
    LayDown(TestDirectory::kIndexAttribute, i);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context(), kObject, &h, 0), TKORV_OK);
    const Contents got = Contents::Of(h);
    EXPECT_EQ(got, contents_) << "got:\n" << got.Describe();
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(context(), kObject);
  }
}

// A Data stream that lost its tail after a clean close: the open finds it
// and mends it before it gives out a handle, and the records that remain
// serve every export.
TEST_F(RecoveryTest, OpenMendsADataStreamThatLostItsTail) {
  const std::vector<uint8_t> data = Image(TestDirectory::kDataAttribute);
  const std::vector<uint8_t> index = Image(TestDirectory::kIndexAttribute);
  for (const size_t cut : {static_cast<size_t>(kDataSlotSize), static_cast<size_t>(300),
                           static_cast<size_t>(2 * kDataSlotSize + 5)}) {
    SCOPED_TRACE("cut " + std::to_string(cut) + " bytes");
    std::vector<uint8_t> d = data;
    ASSERT_GT(d.size(), 1024 + cut);
    d.resize(d.size() - cut);
    LayDown(TestDirectory::kDataAttribute, d);
    LayDown(TestDirectory::kIndexAttribute, index);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context(), kObject, &h, 0), TKORV_OK);
    KeyListNode *keys = nullptr;
    EXPECT_EQ(TKORVEnumKeys(h, &keys), TKORV_OK);
    EXPECT_NE(keys, nullptr);
    TKORVFreeEnumKeys(keys);
    EXPECT_EQ(Write(h, "AFTER", "the cut"), TKORV_OK);
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(context(), kObject);
  }
}

// Without the mark, a damaged free list is met by the append that would
// have written over a record: it fails, and nothing is overwritten.
TEST_F(RecoveryTest, FreeListNamingARecordInUseIsNeverWrittenThrough) {
  std::vector<uint8_t> data = Image(TestDirectory::kDataAttribute);
  EncodeSigned32(data.data() + format::kFreeListWordOffset, 3);
  LayDown(TestDirectory::kDataAttribute, data);
  // An Index stream that recorded no Data identity, so that the open lets
  // the damage through to the append that must refuse it.
  std::vector<uint8_t> index = Image(TestDirectory::kIndexAttribute);
  EncodeFixed32(index.data() + format::kDataIdentityOffset, format::kNoDataIdentity);
  LayDown(TestDirectory::kIndexAttribute, index);
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(context(), kObject, &h, 0), TKORV_OK);
  EXPECT_EQ(Write(h, "OVER", "written over slot 3"), TKORV_ERR_FAILED);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectRecoveredTo(contents_);
}

}  // namespace
}  // namespace orv::reliability_test
