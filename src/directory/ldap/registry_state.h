// registry_state.h - what one commit of a registry holds: every stream's
// size, its segments, and the pages written since they were made.
#ifndef ORV_DIRECTORY_LDAP_REGISTRY_STATE_H
#define ORV_DIRECTORY_LDAP_REGISTRY_STATE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "directory/ldap/ldap_layout.h"

namespace orv {

// A stream of `size` bytes is cut into segments of kSegmentBytes; segment k
// covers [k * kSegmentBytes, (k + 1) * kSegmentBytes) and lives in one
// chunk entry (ldap_layout.h) written once under a fresh id. Pages of
// kPageBytes written since then ride in the commit entry itself, so a
// commit is one modify of one entry; once there are more than
// kMaxInlinePages, the pages of the fullest segments are folded into new
// segment entries before the commit that drops them.
//
// A byte reads from its page when the commit carries one, else from its
// segment's entry, else (past the bytes that entry holds, or a segment
// without one) as zero. A page is kept without its trailing zeros.
//
// orvState, the one value that holds a state, integers little-endian:
//
//   offset  width           field
//   0       4               format word kStateFormat ("ORS1")
//   4       4               stream count (at most kMaxStreams)
//   then per stream, in the order of their names:
//           2               name length L (1 .. kMaxEncodedName)
//           L               the stream attribute's encoded name
//           8               size in bytes (at most kMaxStreamSize)
//           4               segment count N = ceil(size / kSegmentBytes)
//           N * 12          per segment: 8 chunk id (0: no entry), 4 bytes its entry holds
//           4               page count P (at most kMaxStatePages)
//           P * (6 + len)   per page, by ascending index: 4 index, 2 len (<= kPageBytes), bytes
//                           (a page's trailing zeros are not kept: it reads as zeros past len)
//
// Decoding takes nothing on trust: a count or size the bytes cannot hold,
// or one that disagrees with another field, is damage, named, and nothing
// is allocated beyond what the value's own length bounds.
struct SegmentRef {
  uint64_t id = 0;
  uint32_t length = 0;
  bool operator==(const SegmentRef &other) const {
    return id == other.id && length == other.length;
  }
};

struct StreamState {
  std::string name;
  uint64_t size = 0;
  std::vector<SegmentRef> segments;
  std::map<uint32_t, std::string> pages;
  bool operator==(const StreamState &other) const {
    return name == other.name && size == other.size && segments == other.segments &&
           pages == other.pages;
  }
};

struct RegistryState {
  static constexpr uint32_t kStateFormat = 0x3153524F;  // "ORS1"
  static constexpr uint32_t kPageBytes = 1024;
  // 31 pages: a segment entry with the server's own attributes fits eight
  // 4 KiB LMDB pages, where 32 would take nine.
  static constexpr uint32_t kSegmentBytes = 31 * 1024;
  static constexpr uint32_t kPagesPerSegment = kSegmentBytes / kPageBytes;
  static constexpr size_t kMaxInlinePages = 32;
  // What a decoded state may carry at most: a commit never writes more
  // pages than kMaxInlinePages past a fold, but one export may write many.
  static constexpr size_t kMaxStatePages = 1 << 16;
  static constexpr size_t kMaxStreams = 8;
  static constexpr uint64_t kMaxStreamSize = uint64_t{1} << 31;

  std::vector<StreamState> streams;

  // The stream of that name, or null.
  StreamState *Find(const std::string &name);
  const StreamState *Find(const std::string &name) const;
  // The stream of that name, added empty (in name order) when missing.
  StreamState &Add(const std::string &name);
  size_t PageCount() const;
  // Every chunk id the state names.
  std::vector<uint64_t> ChunkIds() const;

  std::string Encode() const;
  // False, with *problem saying what is wrong, when the bytes are not a
  // state; *state is then left empty. An empty value is the empty state.
  static bool Decode(const std::string &bytes, RegistryState *state, std::string *problem);

  bool operator==(const RegistryState &other) const { return streams == other.streams; }

  static uint64_t SegmentCount(uint64_t size) {
    return (size + kSegmentBytes - 1) / kSegmentBytes;
  }
  static uint64_t PageCountFor(uint64_t size) { return (size + kPageBytes - 1) / kPageBytes; }
  // How many bytes of the stream segment k covers.
  static uint32_t SegmentExtent(uint64_t k, uint64_t size) {
    const uint64_t start = k * kSegmentBytes;
    if (size <= start) return 0;
    return static_cast<uint32_t>(size - start < kSegmentBytes ? size - start : kSegmentBytes);
  }
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_REGISTRY_STATE_H
