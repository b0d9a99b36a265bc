// Stream access and the block cache, watched through counting streams: which
// transfers reach the stream, and when.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/block_cache.h"
#include "storage/stream_access.h"
#include "storage_fixture.h"
#include "support/scoped_stream_wrapper.h"

namespace orv::storage_test {
namespace {

using test_support::CountingStream;
using test_support::StreamCounts;
using Op = StreamCounts::Operation;

// Equality is memberwise, so one EXPECT_EQ on a vector of these checks the kind, place, size and
// order of the transfers together.
struct Transfer {
  Op operation;
  uint64_t offset;
  uint32_t count;
  bool operator==(const Transfer &) const = default;
};

// gtest finds this by argument-dependent lookup and prints a failed comparison as "read
// 2048+1024", offset plus length, instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Transfer &t) {
  return out << (t.operation == Op::kRead ? "read " : "write ") << t.offset << "+" << t.count;
}

// Values wrap modulo 256 and the sequence repeats every 256 bytes, so two ranges whose offsets
// differ by a multiple of 256 look the same. Where old and new content must be told apart, the
// tests use another seed or a constant fill.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class BlockCacheTest : public StorageTest {
 protected:
  // The stream must hold something before a test opens it: an empty Index stream is refused with
  // kNoValue. The 8192 bytes also fix where reads come up short; tests that go further lay down 32
  // KB themselves.
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(dir_.AddObject("other"), ORVDIR_OK);
    LayDown(kIndexAttribute, Pattern(8192, 1));
  }
  // The failure switch is static and outlives the test body. A failed ASSERT returns before the
  // body turns it off again, and the next test would then run without memory.
  void TearDown() override { BlockCache::TEST_FailAllocations(false); }

  // Counts every Index stream opened from now on, per object.
  void Watch() {
    watch_.reset();  // one wrapper at a time: the old scope would remove the new one
    // Both counters are replaced, so a test that calls Watch once per loop pass starts each pass
    // with no calls left over. Without record_calls there would be no list for Taken to read.
    for (auto *counts : {&counts_, &other_counts_}) {
      *counts = std::make_shared<StreamCounts>();
      (*counts)->record_calls = true;
    }
    watch_ = std::make_unique<test_support::ScopedStreamWrapper>(
        [this](std::unique_ptr<Stream> opened, const std::string &object,
               const std::string &attribute) -> std::unique_ptr<Stream> {
          if (attribute != kIndexAttribute) return opened;
          // Objects are told apart only as kObject or not, so an Index stream of any other object
          // lands in other_counts_. The counters are looked up when a stream is opened; streams
          // opened before Watch stay uncounted.
          return std::make_unique<CountingStream>(
              std::move(opened), object == kObject ? counts_ : other_counts_, attribute);
        });
  }

  // The transfers that reached a watched stream since the last call.
  std::vector<Transfer> Taken(const std::shared_ptr<StreamCounts> &counts) {
    std::vector<Transfer> taken;
    for (const StreamCounts::Call &call : counts->calls) {
      // Truncations are left out of the result but are still cleared below, so they never show up
      // in a later call.
      if (call.operation != Op::kTruncate) taken.push_back({call.operation, call.offset, call.count});
    }
    counts->calls.clear();
    return taken;
  }
  std::vector<Transfer> Taken() { return Taken(counts_); }

  // The failure is an EXPECT because gtest's ASSERT macros only work in functions returning void.
  // A caller therefore goes on with kInvalidStream after a failed open.
  StreamHandle Open(CStreamAccess &access) {
    OpenStatus reason = OpenStatus::kFailed;
    const StreamHandle stream = access.OpenStream("INDEX", &reason);
    EXPECT_NE(stream, kInvalidStream) << "reason " << static_cast<int32_t>(reason);
    return stream;
  }

  // Needs a living CStreamAccess and a table that could be allocated, since Instance() is null
  // otherwise. The result refers to the live slot, so later transfers show through it.
  const CacheEntry &Entry(int32_t i) { return BlockCache::Instance()->entry(i); }

  std::shared_ptr<StreamCounts> counts_, other_counts_;
  // Declared after the counters and so destroyed before them: its lambda reaches them through the
  // fixture pointer.
  std::unique_ptr<test_support::ScopedStreamWrapper> watch_;
};

// Follows two slots through a read miss, a write hit, a read hit, a write miss and an overlapping
// read. Each access takes the current age counter as its stamp and advances it, so the five
// accesses leave stamps 0 to 4.
TEST_F(BlockCacheTest, CacheWalkOfTheWorkedExample) {
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  std::vector<uint8_t> buffer(1024);

  ASSERT_EQ(access.ReadAt(stream, buffer.data(), 2048, 1024), 1024);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kRead, 2048, 1024}}));
  EXPECT_EQ(Entry(0).state, CacheEntry::kClean);
  EXPECT_EQ(Entry(0).age_stamp, 0u);
  EXPECT_EQ(BlockCache::Instance()->age_counter(), 1u);

  const std::vector<uint8_t> six = {'a', 'b', 'c', 'd', 'e', 'f'};
  // Bytes 2048..2053 lie inside the cached 2048..3071, so the write only changes the entry and
  // marks it dirty.
  ASSERT_EQ(access.WriteAt(stream, six.data(), 2048, 6), 6);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(Entry(0).state, CacheEntry::kDirty);
  EXPECT_EQ(Entry(0).age_stamp, 1u);

  uint8_t four[4] = {};
  // Offset 2050 is byte 2 of the entry, hence "cdef" from the six letters just written, which the
  // stream does not have yet.
  ASSERT_EQ(access.ReadAt(stream, four, 2050, 4), 4);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(std::string(four, four + 4), "cdef");
  EXPECT_EQ(Entry(0).age_stamp, 2u);

  const uint8_t word[4] = {9, 8, 7, 6};
  // A write miss needs no read first: the new entry covers exactly the four bytes 2..5 and nothing
  // around them.
  ASSERT_EQ(access.WriteAt(stream, word, 2, 4), 4);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(Entry(1).state, CacheEntry::kDirty);
  EXPECT_EQ(Entry(1).offset, 2);
  EXPECT_EQ(Entry(1).age_stamp, 3u);

  // The range 0..3 shares bytes 2 and 3 with the dirty 2..5 but is not contained in it, so it is a
  // miss. The old entry is written back and dropped, and its slot takes the new range.
  ASSERT_EQ(access.ReadAt(stream, four, 0, 4), 4);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 2, 4}, {Op::kRead, 0, 4}}));
  EXPECT_EQ(four[2], 9) << "the read sees the bytes written back before it";
  EXPECT_EQ(Entry(1).state, CacheEntry::kClean);
  EXPECT_EQ(Entry(1).offset, 0);
  EXPECT_EQ(Entry(1).age_stamp, 4u);

  EXPECT_TRUE(access.CloseStream(stream));
  // The dirty entry goes out whole, 1024 bytes for the six that changed. Slot 1 was clean and
  // causes no transfer.
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 2048, 1024}}));
  // Checked before Image is called, because that opens and closes a watched stream of its own.
  EXPECT_EQ(counts_->closes, 1u);
  EXPECT_EQ(Entry(0).state, CacheEntry::kFree);
  EXPECT_EQ(Entry(1).state, CacheEntry::kFree);
  const std::vector<uint8_t> image = Image(kIndexAttribute);
  EXPECT_EQ(Bytes(image, 2048, 6), six);
  EXPECT_EQ(Bytes(image, 2, 4), std::vector<uint8_t>(word, word + 4));
}

// A read that begins inside a dirty range and ends beyond it cannot be served from the entry. Were
// the stream read before the write-back, the caller would get the old bytes for the shared part.
TEST_F(BlockCacheTest, StraddlingReadWritesTheDirtyRangeBackFirst) {
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  const std::vector<uint8_t> fresh = Pattern(1024, 200);
  ASSERT_EQ(access.WriteAt(stream, fresh.data(), 1024, 1024), 1024);
  EXPECT_TRUE(Taken().empty());

  std::vector<uint8_t> buffer(1024);
  ASSERT_EQ(access.ReadAt(stream, buffer.data(), 1500, 1024), 1024);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 1024, 1024}, {Op::kRead, 1500, 1024}}));
  // The ranges 1024..2047 and 1500..2523 share 2048 - 1500 = 548 bytes, which start at 1500 - 1024
  // = 476 within the written data.
  EXPECT_EQ(Bytes(buffer, 0, 548), Bytes(fresh, 476, 548));
  EXPECT_EQ(Entry(0).offset, 1500) << "the dropped entry's place takes the new range";
  EXPECT_EQ(Entry(0).state, CacheEntry::kClean);
  access.CloseStream(stream);
}

// Partly overlapping ranges are never merged. A write contained in the cached range changes it in
// place; one that sticks out drops the entry and starts a new one of just its own extent.
TEST_F(BlockCacheTest, WriteOverlappingACachedRangeReplacesIt) {
  struct Case {
    const char *what;
    int32_t offset, length;
    bool fits;  // inside the cached range 1024..2047: a hit
  };
  const Case cases[] = {
      {"over its start", 1000, 100, false}, {"over its end", 2000, 100, false},
      {"covering it", 1000, 1100, false},   {"exactly it", 1024, 1024, true},
      {"inside it", 1100, 10, true},
  };
  for (const Case &c : cases) {
    for (bool dirty : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dirty ? ", dirty" : ", clean"));
      Watch();
      CStreamAccess access(context(), kObject, CStreamAccess::kCached);
      const StreamHandle stream = Open(access);
      std::vector<uint8_t> range(1024);
      // Both branches put 1024..2047 into slot 0: a write leaves it dirty, a read leaves it clean.
      if (dirty) {
        ASSERT_EQ(access.WriteAt(stream, range.data(), 1024, 1024), 1024);
      } else {
        ASSERT_EQ(access.ReadAt(stream, range.data(), 1024, 1024), 1024);
      }
      // Discards the set-up read of the clean case, so that only transfers caused by the
      // overlapping write are compared.
      Taken();
      const std::vector<uint8_t> bytes(static_cast<size_t>(c.length), 0x5C);
      ASSERT_EQ(access.WriteAt(stream, bytes.data(), c.offset, c.length), c.length);
      std::vector<Transfer> expected;
      // Only a dropped dirty range costs a transfer, and it is written in full even when the new
      // bytes cover all of it, as 1000..2099 does.
      if (!c.fits && dirty) expected.push_back({Op::kWrite, 1024, 1024});
      EXPECT_EQ(Taken(), expected);
      const CacheEntry &entry = Entry(0);
      EXPECT_EQ(entry.state, CacheEntry::kDirty);
      EXPECT_EQ(entry.offset, c.fits ? 1024 : c.offset);
      EXPECT_EQ(entry.length, c.fits ? 1024 : c.length);
      // The replacement reuses the freed slot; a second entry in use would mean two cached ranges
      // over the same bytes.
      EXPECT_EQ(Entry(1).state, CacheEntry::kFree);
      access.CloseStream(stream);
    }
  }
}

// One table serves both accesses, so pressure from one stream can push out another's entry. One
// write and fifteen reads fill the sixteen slots, with the dirty range of the first stream as the
// oldest.
TEST_F(BlockCacheTest, FullTableEvictsTheLeastRecentEntryOfAnyStream) {
  LayDown(kIndexAttribute, Pattern(32 * 1024, 3));
  Watch();
  CStreamAccess first(context(), kObject, CStreamAccess::kCached);
  CStreamAccess second(context(), "other", CStreamAccess::kCached);
  const StreamHandle mine = Open(first);
  OpenStatus reason = OpenStatus::kFailed;
  // "other" gets an Index value of its own.
  {
    StreamHandle s = kInvalidStream;
    ASSERT_EQ(dir_.AddEmptyValue("other", kIndexAttribute), ORVDIR_OK);
    // Written past the cache, and before the second access opens it, since a missing or empty
    // value would be refused. The stream is opened after Watch, so these transfers are counted and
    // must be cleared below.
    ASSERT_EQ(OrvDirOpenStream(context(), "other", kIndexAttribute, ORVDIR_ACCESS_READ_WRITE, &s),
              ORVDIR_OK);
    const std::vector<uint8_t> bytes = Pattern(32 * 1024, 9);
    uint32_t written = 0;
    WriteFile(s, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr);
    CloseHandle(s);
  }
  const StreamHandle theirs = second.OpenStream("INDEX", &reason);
  ASSERT_NE(theirs, kInvalidStream);

  std::vector<uint8_t> page(1024, 0x42);
  ASSERT_EQ(first.WriteAt(mine, page.data(), 4096, 1024), 1024);  // stamp 0, dirty
  for (int32_t i = 0; i < 15; ++i) {
    ASSERT_EQ(second.ReadAt(theirs, page.data(), 1024 * (i + 1), 1024), 1024);  // stamps 1..15
  }
  // A hit renews the stamp: range 1024 moves from stamp 1 to 16, which leaves 2048 with stamp 2 as
  // the oldest after slot 0.
  ASSERT_EQ(second.ReadAt(theirs, page.data(), 1024, 1024), 1024);  // refreshes slot 1's range
  Taken(counts_);
  Taken(other_counts_);

  ASSERT_EQ(second.ReadAt(theirs, page.data(), 20 * 1024, 1024), 1024);
  EXPECT_EQ(Taken(counts_), (std::vector<Transfer>{{Op::kWrite, 4096, 1024}}))
      << "the oldest entry belongs to the other stream and is written back there";
  EXPECT_EQ(Taken(other_counts_), (std::vector<Transfer>{{Op::kRead, 20 * 1024, 1024}}));
  EXPECT_EQ(Entry(0).stream, theirs);

  // Next oldest is 2048 (stamp 2): 1024 was refreshed.
  ASSERT_EQ(second.ReadAt(theirs, page.data(), 21 * 1024, 1024), 1024);
  Taken(other_counts_);
  ASSERT_EQ(second.ReadAt(theirs, page.data(), 1024, 1024), 1024);
  EXPECT_TRUE(Taken(other_counts_).empty()) << "the refreshed range stayed";
  // This read misses because the one at 21 * 1024 took its place. Range 1024 is tried first, as
  // the miss here evicts yet another entry.
  ASSERT_EQ(second.ReadAt(theirs, page.data(), 2048, 1024), 1024);
  EXPECT_EQ(Taken(other_counts_), (std::vector<Transfer>{{Op::kRead, 2048, 1024}}));

  first.CloseStream(mine);
  second.CloseStream(theirs);
}

// Entries belong to a handle, not to the underlying stream. Two handles on one stream can
// therefore cache the same bytes with different content, and closing one leaves the other's
// entries alone.
TEST_F(BlockCacheTest, ClosingOneHandleWritesBackOnlyItsOwnEntries) {
  Watch();
  CStreamAccess first(context(), kObject, CStreamAccess::kCached);
  const StreamHandle a = Open(first);
  const StreamHandle b = Open(first);  // a second handle on the same stream
  const std::vector<uint8_t> one(16, 0x01), two(16, 0x02);
  ASSERT_EQ(first.WriteAt(a, one.data(), 100, 16), 16);
  ASSERT_EQ(first.WriteAt(b, two.data(), 300, 16), 16);
  std::vector<uint8_t> seen(16);
  // The bytes written through a are still only in its dirty entry, so b misses and gets the
  // stream's older content.
  ASSERT_EQ(first.ReadAt(b, seen.data(), 100, 16), 16);
  EXPECT_NE(seen, one) << "handles do not share cached ranges";
  Taken();

  ASSERT_TRUE(first.CloseStream(a));
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 100, 16}}));
  int in_use = 0;
  for (int32_t i = 0; i < BlockCache::kEntryCount; ++i) {
    if (Entry(i).state != CacheEntry::kFree) {
      ++in_use;
      EXPECT_EQ(Entry(i).stream, b);
    }
  }
  // Handle b keeps its dirty 300..315 and the clean 100..115 it read; only the dirty one is
  // written when b closes.
  EXPECT_EQ(in_use, 2);
  ASSERT_TRUE(first.CloseStream(b));
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 300, 16}}));
}

// The table is shared by the accesses and goes with the last of them, writing dirty entries
// through handles that must still be open at that point. Ending an access does not close its
// streams.
TEST_F(BlockCacheTest, LastStreamAccessWritesEverythingBack) {
  Watch();
  // Declared outside the block so that the handle can be closed by hand once no access is left to
  // do it.
  StreamHandle stream = kInvalidStream;
  {
    CStreamAccess access(context(), kObject, CStreamAccess::kCached);
    stream = Open(access);
    const std::vector<uint8_t> bytes(8, 0x77);
    ASSERT_EQ(access.WriteAt(stream, bytes.data(), 512, 8), 8);
    EXPECT_TRUE(Taken().empty());
    {
      CStreamAccess another(context(), kObject, CStreamAccess::kCached);
    }
    EXPECT_TRUE(Taken().empty()) << "the table lives while one access does";
    // The handle stays open: only the table goes with the last access.
  }
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 512, 8}}));
  EXPECT_EQ(BlockCache::Instance(), nullptr);
  EXPECT_NE(CloseHandle(stream), 0);
}

// LayDown comes before Watch, so the single close counted below can only be that of the refused
// open.
TEST_F(BlockCacheTest, EmptyStreamOpensAsOneWithoutAValue) {
  LayDown(kIndexAttribute, {});
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  OpenStatus reason = OpenStatus::kFailed;
  EXPECT_EQ(access.OpenStream("INDEX", &reason), kInvalidStream);
  EXPECT_EQ(reason, OpenStatus::kNoValue);
  EXPECT_EQ(counts_->closes, 1u) << "the empty stream is closed again";

  EXPECT_EQ(access.OpenStream("DATA", &reason), kInvalidStream);
  EXPECT_EQ(reason, OpenStatus::kNoValue) << "the Data attribute has no value";
}

// Only the exact text "INDEX" selects the Index attribute. Lower case, a trailing space and the
// empty name all fall through to Data, without an error.
TEST_F(BlockCacheTest, LogicalNameSelectsTheAttribute) {
  LayDown(kIndexAttribute, {'I'});
  LayDown(kDataAttribute, {'D'});
  struct Case {
    const char *name;
    uint8_t first_byte;
  };
  for (const Case &c : {Case{"INDEX", 'I'}, Case{"DATA", 'D'}, Case{"index", 'D'}, Case{"", 'D'},
                        Case{"INDEX ", 'D'}}) {
    CStreamAccess access(context(), kObject, CStreamAccess::kDirect);
    OpenStatus reason = OpenStatus::kFailed;
    const StreamHandle stream = access.OpenStream(c.name, &reason);
    ASSERT_NE(stream, kInvalidStream) << c.name;
    uint8_t byte = 0;
    EXPECT_EQ(access.ReadAt(stream, &byte, 0, 1), 1);
    EXPECT_EQ(byte, c.first_byte) << '"' << c.name << '"';
    access.CloseStream(stream);
  }
}

// With a direct access the table still exists, as the Entry calls show, but none of its slots is
// used, and repeating a read costs a second transfer.
TEST_F(BlockCacheTest, DirectWritesReachTheStreamAtOnceAndBypassTheCache) {
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kDirect);
  const StreamHandle stream = Open(access);
  const std::vector<uint8_t> bytes(10, 0xD1);
  ASSERT_EQ(access.WriteAt(stream, bytes.data(), 700, 10), 10);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 700, 10}}));
  EXPECT_EQ(Bytes(Image(kIndexAttribute), 700, 10), bytes);
  Taken();  // the image was read through a watched stream too
  std::vector<uint8_t> read(10);
  ASSERT_EQ(access.ReadAt(stream, read.data(), 700, 10), 10);
  ASSERT_EQ(access.ReadAt(stream, read.data(), 700, 10), 10);
  EXPECT_EQ(Taken().size(), 2u);
  for (int32_t i = 0; i < BlockCache::kEntryCount; ++i) EXPECT_EQ(Entry(i).state, CacheEntry::kFree);
  access.CloseStream(stream);
}

// Only 100 of the 1024 bytes asked for exist from 8092 on. An entry for the full length would
// claim bytes the stream never gave, so the slot stays free.
TEST_F(BlockCacheTest, ReadPastTheEndDeliversTheShortCountAndCachesNothing) {
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  std::vector<uint8_t> buffer(1024);
  EXPECT_EQ(access.ReadAt(stream, buffer.data(), 8192 - 100, 1024), 100);
  EXPECT_EQ(Entry(0).state, CacheEntry::kFree);
  struct Bad {
    int32_t offset, length;
  };
  // A negative offset, a negative length, an end beyond INT32_MAX (INT32_MAX - 2 + 4 does not fit)
  // and a zero length all return 0 and leave the table as it was.
  for (const Bad &bad : {Bad{-1, 4}, Bad{0, -4}, Bad{INT32_MAX - 2, 4}, Bad{0, 0}}) {
    EXPECT_EQ(access.ReadAt(stream, buffer.data(), bad.offset, bad.length), 0) << bad.offset;
    EXPECT_EQ(access.WriteAt(stream, buffer.data(), bad.offset, bad.length), 0) << bad.offset;
  }
  EXPECT_EQ(Entry(0).state, CacheEntry::kFree);
  access.CloseStream(stream);
}

TEST_F(BlockCacheTest, ShortReadHandsOverTheBytesTheStreamGave) {
  const std::vector<uint8_t> stream_bytes = Pattern(8192, 1);
  for (const bool entry_memory : {true, false}) {
    SCOPED_TRACE(entry_memory ? "into an entry's buffer" : "without memory for an entry");
    Watch();
    CStreamAccess access(context(), kObject, CStreamAccess::kCached);
    const StreamHandle stream = Open(access);
    // Switched after the access is constructed: the table itself exists, and only buffers for
    // entries are refused.
    BlockCache::TEST_FailAllocations(!entry_memory);
    // The 0xEE fill shows whether a short read touches the caller's buffer beyond the 100 bytes it
    // reports.
    std::vector<uint8_t> buffer(1024, 0xEE);
    ASSERT_EQ(access.ReadAt(stream, buffer.data(), 8192 - 100, 1024), 100);
    EXPECT_EQ(Bytes(buffer, 0, 100), Bytes(stream_bytes, 8192 - 100, 100));
    EXPECT_EQ(Bytes(buffer, 100, 4), std::vector<uint8_t>(4, 0xEE)) << "past the bytes read";
    int32_t count = -1;
    EXPECT_EQ(access.PeekAt(stream, 8192 - 100, 1024, &count), nullptr);
    // Peek has no complete range to point at and returns null both times. With a buffer it still
    // reports the 100 bytes that were read; without one it leaves count untouched.
    EXPECT_EQ(count, entry_memory ? 100 : -1);
    BlockCache::TEST_FailAllocations(false);
    for (int32_t i = 0; i < BlockCache::kEntryCount; ++i) EXPECT_EQ(Entry(i).state, CacheEntry::kFree);
    access.CloseStream(stream);
  }
}

// Peek promises the same effect on the table as Read: the same script of
// ranges leaves the same entries and sends the same transfers either way.
TEST_F(BlockCacheTest, PeekAndReadLeaveTheTableAlike) {
  struct Range {
    int32_t offset, length;
  };
  // Traced after the dirty write at 40..63: 0..63 forces a write-back, 32..47 hits, 48..111
  // replaces 0..63, and 100..149 replaces that. The range at 8000 finds only 192 of its 400 bytes,
  // while 8100 + 92 ends exactly at 8192 and is complete.
  const Range script[] = {{0, 64},    {32, 16},  {0, 64},   {48, 64},   {4096, 512},
                          {4100, 8},  {8000, 400}, {100, 50}, {4096, 512}, {8100, 92}};
  struct Outcome {
    std::vector<Transfer> taken;
    std::vector<std::vector<int64_t>> entries;
    std::vector<std::vector<uint8_t>> bytes;
  };
  // Each run has its own access, the only one alive, so both start from a new table and their
  // slots and stamps can be compared directly.
  auto run = [&](bool peek) {
    Outcome outcome;
    Watch();
    CStreamAccess access(context(), kObject, CStreamAccess::kCached);
    const StreamHandle stream = Open(access);
    const std::vector<uint8_t> dirty(24, 0x5A);
    EXPECT_EQ(access.WriteAt(stream, dirty.data(), 40, 24), 24);  // overlapped by later reads
    for (const Range &r : script) {
      std::vector<uint8_t> got(static_cast<size_t>(r.length));
      int32_t count = -1;
      if (peek) {
        const uint8_t *in_place = access.PeekAt(stream, r.offset, r.length, &count);
        // Copied out at once, because the pointer leads into an entry that a later range of the
        // script may drop.
        if (in_place != nullptr) std::copy(in_place, in_place + count, got.begin());
        // A short peek can set a count although it gives no pointer; zeroing it makes the recorded
        // bytes empty, which the comparison below relies on.
        if (in_place == nullptr) count = 0;
      } else {
        count = access.ReadAt(stream, got.data(), r.offset, r.length);
      }
      got.resize(static_cast<size_t>(std::max(count, 0)));
      outcome.bytes.push_back(got);
    }
    // Transfers and slots are recorded before CloseStream, which frees the entries.
    outcome.taken = Taken();
    for (int32_t i = 0; i < BlockCache::kEntryCount; ++i) {
      const CacheEntry &e = Entry(i);
      outcome.entries.push_back({e.state, e.offset, e.length, e.age_stamp});
    }
    access.CloseStream(stream);
    return outcome;
  };
  const Outcome read = run(false);
  const Outcome peek = run(true);
  EXPECT_EQ(peek.taken, read.taken);
  EXPECT_EQ(peek.entries, read.entries);
  // What Peek gives in place, Read copies; a range Peek gives nothing of
  // is one that Read came up short on.
  for (size_t i = 0; i < read.bytes.size(); ++i) {
    if (!peek.bytes[i].empty()) {
      EXPECT_EQ(peek.bytes[i], read.bytes[i]) << "range " << i;
    } else {
      EXPECT_LT(read.bytes[i].size(), static_cast<size_t>(script[i].length)) << "range " << i;
    }
  }
}

// With the counter six values short of wrapping, the sixteen reads cross the limit. If stamps
// simply restarted at 0, the newest ranges would look oldest and be evicted first; renumbering has
// to keep their order.
TEST_F(BlockCacheTest, AgeCounterWrapKeepsEvictionOrder) {
  LayDown(kIndexAttribute, Pattern(32 * 1024, 3));
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  BlockCache::Instance()->TEST_SetAgeCounter(UINT32_MAX - 5);
  std::vector<uint8_t> page(64);
  for (int32_t i = 0; i < 16; ++i) ASSERT_EQ(access.ReadAt(stream, page.data(), 1024 * i, 64), 64);
  ASSERT_EQ(access.ReadAt(stream, page.data(), 0, 64), 64);  // range 0 is now the newest
  Taken();
  EXPECT_LT(BlockCache::Instance()->age_counter(), 100u) << "the stamps were renumbered";

  // The table is full with 0 renewed, so 1024 is the oldest. The checks below try the ranges that
  // should have stayed before the evicted one, whose reload pushes out another.
  ASSERT_EQ(access.ReadAt(stream, page.data(), 1024 * 20, 64), 64);  // evicts range 1024
  Taken();
  ASSERT_EQ(access.ReadAt(stream, page.data(), 0, 64), 64);
  ASSERT_EQ(access.ReadAt(stream, page.data(), 1024 * 2, 64), 64);
  EXPECT_TRUE(Taken().empty()) << "ranges 0 and 2048 stayed cached";
  ASSERT_EQ(access.ReadAt(stream, page.data(), 1024, 64), 64);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kRead, 1024, 64}}));
  access.CloseStream(stream);
}

// Allocation fails only while the access is constructed. Even with memory back afterwards no table
// appears, and an access asked to cache behaves like a direct one; a flush with nothing to write
// succeeds.
TEST_F(BlockCacheTest, WithoutMemoryForATableTransfersGoStraightToTheStream) {
  Watch();
  BlockCache::TEST_FailAllocations(true);
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  BlockCache::TEST_FailAllocations(false);
  ASSERT_EQ(BlockCache::Instance(), nullptr);
  const StreamHandle stream = Open(access);
  const std::vector<uint8_t> bytes(4, 0xAA);
  ASSERT_EQ(access.WriteAt(stream, bytes.data(), 40, 4), 4);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 40, 4}}));
  EXPECT_TRUE(access.FlushStream(stream));
  access.CloseStream(stream);
}

// When no entry can be made, the old dirty range 1000..1099 still has to leave the table before
// 950..1149 is written. The other order would put old bytes over new ones, and keeping the entry
// would do so at close.
TEST_F(BlockCacheTest, WithoutMemoryForAnEntryNothingIsLostOrReadStale) {
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  const std::vector<uint8_t> old_bytes(100, 0x01), new_bytes(200, 0x02);
  ASSERT_EQ(access.WriteAt(stream, old_bytes.data(), 1000, 100), 100);  // dirty entry
  Taken();
  BlockCache::TEST_FailAllocations(true);
  ASSERT_EQ(access.WriteAt(stream, new_bytes.data(), 950, 200), 200);
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 1000, 100}, {Op::kWrite, 950, 200}}))
      << "the overlapped dirty range first, then the new bytes straight through";
  std::vector<uint8_t> read(300);
  ASSERT_EQ(access.ReadAt(stream, read.data(), 900, 300), 300);
  ASSERT_EQ(access.ReadAt(stream, read.data(), 900, 300), 300);
  EXPECT_EQ(Taken().size(), 2u) << "a read that cannot be cached goes to the stream each time";
  // The read starts at 900, so the bytes written at 950 begin at index 50.
  EXPECT_EQ(Bytes(read, 50, 200), new_bytes);
  BlockCache::TEST_FailAllocations(false);
  access.CloseStream(stream);
  EXPECT_EQ(Bytes(Image(kIndexAttribute), 950, 200), new_bytes);
}

TEST_F(BlockCacheTest, FlushWritesBackAndKeepsRangesCachedAsClean) {
  Watch();
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  const std::vector<uint8_t> bytes(32, 0x3C);
  ASSERT_EQ(access.WriteAt(stream, bytes.data(), 64, 32), 32);
  ASSERT_EQ(access.WriteAt(stream, bytes.data(), 4000, 32), 32);
  Taken();
  EXPECT_TRUE(access.FlushStream(stream));
  EXPECT_EQ(Taken(), (std::vector<Transfer>{{Op::kWrite, 64, 32}, {Op::kWrite, 4000, 32}}));
  EXPECT_EQ(Entry(0).state, CacheEntry::kClean);
  // Nothing is dirty any more. The empty list checked after the next read covers this second flush
  // as well as the read hit.
  EXPECT_TRUE(access.FlushStream(stream));
  std::vector<uint8_t> read(32);
  ASSERT_EQ(access.ReadAt(stream, read.data(), 64, 32), 32);
  EXPECT_TRUE(Taken().empty()) << "flushed ranges stay cached";
  access.CloseStream(stream);
  EXPECT_TRUE(Taken().empty()) << "clean ranges are not written again";
}

// A cached write succeeds before its bytes reach the stream, so the error can only surface at
// write-back. It is then kept for the handle: HasWriteBackFailure looks without clearing,
// TakeWriteBackFailure clears.
TEST_F(BlockCacheTest, ShortWriteBackIsReportedAndRemembered) {
  auto injector = std::make_shared<test_support::FaultInjector>(
      test_support::FaultPlan{.fail_write = 1});
  // Installed after SetUp has laid down the stream, so the first write it sees, the one set to
  // fail, is the flush's write-back.
  test_support::ScopedStreamWrapper faults(test_support::InjectFaults(injector, kIndexAttribute));
  CStreamAccess access(context(), kObject, CStreamAccess::kCached);
  const StreamHandle stream = Open(access);
  const std::vector<uint8_t> bytes(32, 0x3C);
  ASSERT_EQ(access.WriteAt(stream, bytes.data(), 64, 32), 32);
  EXPECT_FALSE(access.FlushStream(stream));
  EXPECT_TRUE(access.HasWriteBackFailure(stream));
  EXPECT_TRUE(access.TakeWriteBackFailure(stream));
  EXPECT_FALSE(access.TakeWriteBackFailure(stream)) << "reported once";
  access.CloseStream(stream);
}

}  // namespace
}  // namespace orv::storage_test
