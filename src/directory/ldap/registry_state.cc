// registry_state.cc - the state value, encoded and checked field by field.
#include "directory/ldap/registry_state.h"

#include <algorithm>

namespace orv {

namespace {

// Low byte first whatever the host's byte order: 0x1234 goes out as 34 12, and Reader::Fixed puts
// it together again.
void Put16(std::string *out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>(value >> 8));
}
void Put32(std::string *out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}
void Put64(std::string *out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Reads fixed-width fields off the front of a value; every read says
// whether the bytes were there.
class Reader {
 public:
  explicit Reader(const std::string &bytes) : bytes_(bytes) {}
  size_t left() const { return bytes_.size() - at_; }
  // Takes `width` bytes, at most 8, as a little-endian integer: 34 12 gives 0x34 | 0x12 << 8 =
  // 0x1234. When too few bytes are left it returns false and moves neither the position nor
  // *value.
  bool Fixed(int width, uint64_t *value) {
    if (left() < static_cast<size_t>(width)) return false;
    uint64_t result = 0;
    for (int i = 0; i < width; ++i) {
      // The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise
      // widen to all ones and overwrite the higher bytes.
      result |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    }
    at_ += width;
    *value = result;
    return true;
  }
  bool Bytes(size_t count, std::string *out) {
    if (left() < count) return false;
    out->assign(bytes_, at_, count);
    at_ += count;
    return true;
  }

 private:
  // A reference, so the bytes must outlive the Reader.
  const std::string &bytes_;
  size_t at_ = 0;
};

// Returns false so that a check can set the problem and leave Decode in one statement.
bool Fail(std::string *problem, const std::string &text) {
  *problem = text;
  return false;
}

}  // namespace

// The pointer leads into the `streams` vector, so adding or removing a stream can invalidate it.
StreamState *RegistryState::Find(const std::string &name) {
  for (StreamState &stream : streams) {
    if (stream.name == name) return &stream;
  }
  return nullptr;
}

const StreamState *RegistryState::Find(const std::string &name) const {
  // The cast is sound because the other overload only searches and changes nothing.
  return const_cast<RegistryState *>(this)->Find(name);
}

StreamState &RegistryState::Add(const std::string &name) {
  if (StreamState *found = Find(name)) return *found;
  // The binary search needs `streams` sorted by name already; inserting at its answer keeps the
  // strict order that Decode demands. The insert may move the other streams, so references from
  // earlier calls do not survive it.
  auto at = std::lower_bound(streams.begin(), streams.end(), name,
                             [](const StreamState &s, const std::string &n) { return s.name < n; });
  StreamState added;
  added.name = name;
  return *streams.insert(at, std::move(added));
}

size_t RegistryState::PageCount() const {
  size_t count = 0;
  for (const StreamState &stream : streams) count += stream.pages.size();
  return count;
}

std::vector<uint64_t> RegistryState::ChunkIds() const {
  std::vector<uint64_t> ids;
  for (const StreamState &stream : streams) {
    for (const SegmentRef &segment : stream.segments) {
      // Id 0 marks a segment without an entry, which has no chunk to name.
      if (segment.id != 0) ids.push_back(segment.id);
    }
  }
  return ids;
}

// Nothing is checked here. The result decodes again only if the streams are in strict name order,
// each segment count matches its size, and the other limits Decode tests hold.
std::string RegistryState::Encode() const {
  std::string out;
  Put32(&out, kStateFormat);
  Put32(&out, static_cast<uint32_t>(streams.size()));
  for (const StreamState &stream : streams) {
    Put16(&out, static_cast<uint16_t>(stream.name.size()));
    out += stream.name;
    Put64(&out, stream.size);
    Put32(&out, static_cast<uint32_t>(stream.segments.size()));
    for (const SegmentRef &segment : stream.segments) {
      Put64(&out, segment.id);
      Put32(&out, segment.length);
    }
    Put32(&out, static_cast<uint32_t>(stream.pages.size()));
    // The map iterates by ascending index, the order Decode insists on.
    for (const auto &[index, bytes] : stream.pages) {
      Put32(&out, index);
      Put16(&out, static_cast<uint16_t>(bytes.size()));
      out += bytes;
    }
  }
  return out;
}

bool RegistryState::Decode(const std::string &bytes, RegistryState *state, std::string *problem) {
  state->streams.clear();
  if (bytes.empty()) return true;
  // Everything is built in a local and moved out after the last check, so a failure halfway leaves
  // *state empty, not partly filled.
  RegistryState decoded;
  Reader in(bytes);
  uint64_t format = 0, count = 0;
  if (!in.Fixed(4, &format) || format != kStateFormat) {
    return Fail(problem, "the state value does not begin with its format word");
  }
  if (!in.Fixed(4, &count) || count > kMaxStreams) {
    return Fail(problem, "the state value names more streams than a registry has");
  }
  for (uint64_t s = 0; s < count; ++s) {
    StreamState stream;
    uint64_t length = 0, size = 0, segments = 0, pages = 0;
    if (!in.Fixed(2, &length) || length == 0 || length > ldap_layout::kMaxEncodedName ||
        !in.Bytes(length, &stream.name)) {
      return Fail(problem, "a stream's name in the state value is cut short or too long");
    }
    // Comparing with the previous name alone is enough: strictly ascending order rules out
    // duplicates anywhere in the list.
    if (!decoded.streams.empty() && !(decoded.streams.back().name < stream.name)) {
      return Fail(problem, "the state value lists stream " + stream.name + " twice or out of order");
    }
    if (!in.Fixed(8, &size) || size > kMaxStreamSize) {
      return Fail(problem, "stream " + stream.name + " claims a size above 2^31 bytes");
    }
    stream.size = size;
    // A size of 31744 needs 1 segment, 31745 needs 2, and 0 needs none.
    if (!in.Fixed(4, &segments) || segments != SegmentCount(size)) {
      return Fail(problem, "stream " + stream.name + " lists a segment count that disagrees with its size");
    }
    // Checked before the resize, so a short value cannot cause a large allocation. It also
    // guarantees the 12 bytes per segment that the loop below reads without testing Fixed's
    // result.
    if (segments * 12 > in.left()) {
      return Fail(problem, "stream " + stream.name + "'s segment list is cut short");
    }
    stream.segments.resize(segments);
    for (uint64_t k = 0; k < segments; ++k) {
      uint64_t id = 0, held = 0;
      in.Fixed(8, &id);
      in.Fixed(4, &held);
      if (held > kSegmentBytes || (id == 0 && held != 0)) {
        return Fail(problem, "segment " + std::to_string(k) + " of stream " + stream.name +
                                 " claims more bytes than a segment holds");
      }
      stream.segments[k] = SegmentRef{id, static_cast<uint32_t>(held)};
    }
    // Six bytes, index and length, are the least a page takes, so this bounds the count before any
    // page is read.
    if (!in.Fixed(4, &pages) || pages > kMaxStatePages || pages * 6 > in.left()) {
      return Fail(problem, "stream " + stream.name + "'s page count is more than the value holds");
    }
    // Signed and starting at -1, so that page 0 passes the ascending test.
    int64_t previous = -1;
    for (uint64_t p = 0; p < pages; ++p) {
      uint64_t index = 0, held = 0;
      std::string page;
      // A length of 0 is valid: such a page reads as all zeros and still takes precedence over its
      // segment's bytes.
      if (!in.Fixed(4, &index) || !in.Fixed(2, &held) || held > kPageBytes ||
          !in.Bytes(held, &page)) {
        return Fail(problem, "a page of stream " + stream.name + " is cut short or too long");
      }
      // With a size of 1025 there are two pages, so indexes 0 and 1 pass and 2 is refused.
      if (static_cast<int64_t>(index) <= previous || index >= PageCountFor(size)) {
        return Fail(problem, "page " + std::to_string(index) + " of stream " + stream.name +
                                 " is out of order or past the stream's end");
      }
      previous = static_cast<int64_t>(index);
      stream.pages.emplace(static_cast<uint32_t>(index), std::move(page));
    }
    decoded.streams.push_back(std::move(stream));
  }
  if (in.left() != 0) return Fail(problem, "the state value runs on past its last stream");
  *state = std::move(decoded);
  return true;
}

}  // namespace orv
