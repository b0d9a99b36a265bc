// registry_object.cc - pages over segments: reads, writes, cuts and the fold
// that a commit makes when too many pages ride in the commit entry.
#include "directory/ldap/registry_object.h"

#include "directory/ldap/ldap_api.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "directory/ldap/ldap_layout.h"

namespace orv {

namespace {

namespace layout = ldap_layout;
using State = RegistryState;
// Keeps a registry's streams as pages laid over larger segments, and turns changes to them into a
// plan for the next commit. Load fills both committed_ and working_; reads and writes then go to
// working_, where a page held inline hides the same page of its segment. Segments are fetched on
// demand into the cache segments_, and ids found damaged or missing stay in unreadable_. A commit
// runs PlanCommit, MoveChunk where a chunk needs another id, and then Committed; Abandon instead
// goes back to committed_ and makes later reads and writes fail.
constexpr uint64_t kPage = State::kPageBytes;
constexpr uint64_t kPagesPerSegment = State::kPagesPerSegment;
// How many ids one search asks for.
constexpr size_t kFetchBatch = 64;

// Adds up the streams' logical sizes, so ranges that were never written count in full although
// nothing is stored for them.
uint64_t TotalBytes(const RegistryState &state) {
  uint64_t bytes = 0;
  for (const StreamState &stream : state.streams) bytes += stream.size;
  return bytes;
}

}  // namespace

// commit_dn_ is computed from the member object_dn_, because the parameter has already been moved
// from.
RegistryObject::RegistryObject(LdapConnection *connection, std::string object_dn)
    : connection_(connection),
      object_dn_(std::move(object_dn)),
      commit_dn_(layout::CommitDn(object_dn_)) {}

// Generation and state are parsed into locals first, so an entry that cannot be read leaves the
// object as it was. An entry without a generation counts as generation 0.
bool RegistryObject::Load(const LdapConnection::Entry &entry, std::string *problem) {
  uint64_t generation = 0;
  const std::string &text = entry.First(layout::kGeneration);
  if (!text.empty() && !layout::ParseDecimal(text, &generation)) {
    *problem = "the commit entry's generation is not a number";
    return false;
  }
  RegistryState state;
  if (!RegistryState::Decode(entry.First(layout::kState), &state, problem)) return false;
  generation_ = generation;
  auto holders = entry.values.find(layout::kHolder);
  stored_holders_ = holders == entry.values.end() ? std::vector<std::string>() : holders->second;
  auto values = entry.values.find(layout::kValues);
  values_ = values == entry.values.end() ? std::vector<std::string>() : values->second;
  committed_ = state;
  working_ = std::move(state);
  dirty_ = false;
  loaded_at_ = std::chrono::steady_clock::now();
  return true;
}

std::string RegistryObject::StoredHolder(const std::string &name) const {
  for (const std::string &holder : stored_holders_) {
    // The space after the name must match too, so that "log" does not find the holder of "log2".
    // The value is returned whole, with the name in front.
    if (holder.size() > name.size() && holder.compare(0, name.size(), name) == 0 &&
        holder[name.size()] == ' ') {
      return holder;
    }
  }
  return "";
}

bool RegistryObject::HasValue(const std::string &name) const {
  return std::find(values_.begin(), values_.end(), name) != values_.end();
}

// Changes only the list in memory and leaves dirty_ alone, unlike AddValueWithNextCommit, which
// also marks the object as having something to commit.
void RegistryObject::AddValue(const std::string &name) {
  if (!HasValue(name)) values_.push_back(name);
}

void RegistryObject::AddValueWithNextCommit(const std::string &name) {
  if (HasValue(name)) return;
  values_.push_back(name);
  values_changed_ = true;
  dirty_ = true;
}

StreamState *RegistryObject::Writable(const std::string &name) { return &working_.Add(name); }

// Loads the wanted segments into the cache, asking again for those not found until
// kMissingChunkWait is over. Callers put the expected length into segment_lengths_ beforehand;
// without one, a chunk of any length is accepted. An id already known to be unreadable fails the
// whole call at once, before any search.
bool RegistryObject::Fetch(const std::vector<uint64_t> &wanted) {
  std::vector<uint64_t> ids;
  for (uint64_t id : wanted) {
    if (unreadable_.count(id) == 1) return false;
    if (id != 0 && segments_.count(id) == 0 &&
        std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  if (connection_ == nullptr) return ids.empty();
  const auto deadline = std::chrono::steady_clock::now() + kMissingChunkWait;
  auto pause = std::chrono::milliseconds(5);
  bool damaged = false;
  while (!ids.empty()) {
    std::vector<uint64_t> missing;
    // Asks in groups of kFetchBatch: 130 ids make searches of 64, 64 and 2. A group of one needs
    // no "(|...)" around its filter.
    for (size_t from = 0; from < ids.size(); from += kFetchBatch) {
      const size_t to = std::min(ids.size(), from + kFetchBatch);
      std::string filter = to - from > 1 ? "(|" : "";
      for (size_t i = from; i < to; ++i) {
        filter += "(" + std::string(layout::kChunk) + "=" + std::to_string(ids[i]) + ")";
      }
      if (to - from > 1) filter += ")";
      std::vector<LdapConnection::Entry> entries;
      const int code = connection_->Search(commit_dn_, LDAP_SCOPE_ONELEVEL, filter,
                                          {layout::kChunk, layout::kChunkData}, &entries);
      // A failed search says nothing about the chunks, so none is marked unreadable and a later
      // call may ask for them again.
      if (code != LDAP_SUCCESS) return false;
      std::map<uint64_t, int> seen;
      for (const LdapConnection::Entry &entry : entries) {
        uint64_t id = 0;
        if (!layout::ParseDecimal(entry.First(layout::kChunk), &id)) continue;
        // A chunk held twice, or cut short, is damage: neither copy is
        // believed, now or later.
        if (++seen[id] > 1) {
          segments_.erase(id);
          unreadable_.insert(id);
          damaged = true;
          continue;
        }
        std::string bytes = entry.First(layout::kChunkData);
        const uint32_t claimed = segment_lengths_[id];
        if (bytes.size() < claimed) {
          unreadable_.insert(id);
          damaged = true;
          continue;
        }
        // A chunk longer than its reference is not damage, since Truncate shortens the reference
        // and leaves the chunk alone. Only what exceeds a full segment is dropped.
        if (bytes.size() > State::kSegmentBytes) {
          bytes.resize(State::kSegmentBytes);
        }
        if (unreadable_.count(id) == 0) segments_[id] = std::move(bytes);
      }
      for (size_t i = from; i < to; ++i) {
        if (segments_.count(ids[i]) == 0 && unreadable_.count(ids[i]) == 0) missing.push_back(ids[i]);
      }
    }
    if (missing.empty()) return !damaged;
    if (std::chrono::steady_clock::now() >= deadline) {
      // From here on these ids fail at once, so that later reads do not sit through the same wait
      // again.
      for (uint64_t id : missing) {
        unreadable_.insert(id);
      }
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
    ids = std::move(missing);
  }
  return true;
}

// Null means the segment could not be loaded, while a hole (id 0, or past the last reference)
// gives an empty string that PageBytes reads as zeros. The pointer leads into the cache, so it is
// good only until that entry is erased.
const std::string *RegistryObject::Segment(const StreamState &stream, uint64_t k) {
  static const std::string kNone;
  if (k >= stream.segments.size() || stream.segments[k].id == 0) return &kNone;
  const SegmentRef &ref = stream.segments[k];
  auto found = segments_.find(ref.id);
  if (found == segments_.end()) {
    // The same chunk may be referenced with different lengths, for instance before and after a
    // cut. Keeping the greatest makes Fetch check it against the longest claim seen.
    segment_lengths_[ref.id] = std::max(segment_lengths_[ref.id], ref.length);
    if (!Fetch({ref.id})) return nullptr;
    found = segments_.find(ref.id);
  }
  return &found->second;
}

bool RegistryObject::Prefetch(const StreamState &stream, uint64_t first_byte, uint64_t end_byte) {
  // Besides saving work, this keeps end_byte - 1 below from wrapping round when the range ends at
  // 0.
  if (end_byte <= first_byte) return true;
  // A small stream comes whole with its first read, in one search: an index
  // walk then meets no server at all. What that cannot give (damage) fails
  // only the reads that need it, below.
  if (stream.size <= kWholeStreamFetch) {
    std::vector<uint64_t> all;
    for (const SegmentRef &ref : stream.segments) {
      // Ids known to be unreadable are left out here, because a single one would make Fetch refuse
      // all the others. The loop further down keeps them in, so a read that needs one still fails.
      if (ref.id == 0 || segments_.count(ref.id) == 1 || unreadable_.count(ref.id) == 1) continue;
      segment_lengths_[ref.id] = std::max(segment_lengths_[ref.id], ref.length);
      all.push_back(ref.id);
    }
    if (!all.empty()) (void)Fetch(all);
  }
  std::vector<uint64_t> ids;
  for (uint64_t k = first_byte / State::kSegmentBytes;
       k <= (end_byte - 1) / State::kSegmentBytes && k < stream.segments.size(); ++k) {
    const SegmentRef &ref = stream.segments[k];
    if (ref.id == 0 || segments_.count(ref.id) == 1) continue;
    segment_lengths_[ref.id] = std::max(segment_lengths_[ref.id], ref.length);
    ids.push_back(ref.id);
  }
  return ids.empty() || Fetch(ids);
}

bool RegistryObject::PageBytes(const StreamState &stream, uint64_t page, std::string *out) {
  const uint64_t start = page * kPage;
  // The last page may be short: if pages had 100 bytes, page 2 of a stream of 250 would start at
  // 200 and have an extent of 50. A page past the end has an extent of 0.
  const uint64_t extent = stream.size > start ? std::min(kPage, stream.size - start) : 0;
  auto inline_page = stream.pages.find(static_cast<uint32_t>(page));
  if (inline_page != stream.pages.end()) {
    *out = inline_page->second;
    out->resize(extent, '\0');
    return true;
  }
  out->assign(extent, '\0');
  const uint64_t k = page / kPagesPerSegment;
  if (k >= stream.segments.size() || stream.segments[k].id == 0) return true;
  const std::string *segment = Segment(stream, k);
  if (segment == nullptr) return false;
  // Bytes of the chunk beyond the reference's length are not used and read as zeros. That keeps
  // data cut off by Truncate from coming back when the stream grows again.
  const uint64_t held = std::min<uint64_t>(segment->size(), stream.segments[k].length);
  const uint64_t within = (page % kPagesPerSegment) * kPage;
  if (within < held) std::memcpy(out->data(), segment->data() + within, std::min(extent, held - within));
  return true;
}

// Returns how many bytes were read, 0 at or past the end or for an unknown stream, and -1 on
// failure, when part of the buffer may already be filled. With pages of 100 bytes and a size of
// 250, reading 100 bytes at 180 copies 20 from page 1 and 50 from page 2 and returns 70.
int64_t RegistryObject::ReadAt(const std::string &name, uint64_t offset, void *buffer,
                               uint32_t count) {
  if (failed_) return -1;
  const StreamState *stream = working_.Find(name);
  if (stream == nullptr || offset >= stream->size || count == 0) return 0;
  const uint64_t end = std::min<uint64_t>(stream->size, offset + count);
  if (!Prefetch(*stream, offset, end)) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  std::string page;
  for (uint64_t p = offset / kPage; p <= (end - 1) / kPage; ++p) {
    if (!PageBytes(*stream, p, &page)) return -1;
    const uint64_t from = std::max(offset, p * kPage);
    const uint64_t to = std::min(end, p * kPage + page.size());
    if (to > from) std::memcpy(out + (from - offset), page.data() + (from - p * kPage), to - from);
  }
  return static_cast<int64_t>(end - offset);
}

int64_t RegistryObject::WriteAt(const std::string &name, uint64_t offset, const void *buffer,
                                uint32_t count) {
  if (failed_) return -1;
  // Subtracting from the maximum, rather than adding offset and count, keeps the check from
  // overflowing.
  if (offset > State::kMaxStreamSize || count > State::kMaxStreamSize - offset) return -1;
  if (count == 0) return 0;
  StreamState *stream = Writable(name);
  const uint64_t end = offset + count;
  if (end > stream->size) {
    stream->size = end;
    stream->segments.resize(State::SegmentCount(end));
  }
  const auto *in = static_cast<const uint8_t *>(buffer);
  // Only pages written in part need what was there before.
  std::vector<uint64_t> partial;
  for (uint64_t p = offset / kPage; p <= (end - 1) / kPage; ++p) {
    const uint64_t start = p * kPage;
    const uint64_t extent = std::min(kPage, stream->size - start);
    // The extent follows the stream's new size, so a write that reaches the end covers its last
    // page whole. With pages of 100 bytes and a size of 250, writing 50 bytes at 200 needs no old
    // data, but writing 40 there does.
    if (offset > start || end < start + extent) partial.push_back(p);
  }
  // Old segments are loaded before the first page is stored, so a failed load cannot leave only
  // some of the pages written. One byte is enough to ask for, as a page lies within a single
  // segment.
  for (uint64_t p : partial) {
    if (stream->pages.count(static_cast<uint32_t>(p)) == 0 &&
        !Prefetch(*stream, p * kPage, p * kPage + 1)) {
      return -1;
    }
  }
  std::string page;
  for (uint64_t p = offset / kPage; p <= (end - 1) / kPage; ++p) {
    const uint64_t start = p * kPage;
    const uint64_t extent = std::min(kPage, stream->size - start);
    if (std::find(partial.begin(), partial.end(), p) != partial.end()) {
      if (!PageBytes(*stream, p, &page)) return -1;
    } else {
      page.assign(extent, '\0');
    }
    const uint64_t from = std::max(offset, start);
    const uint64_t to = std::min(end, start + extent);
    std::memcpy(page.data() + (from - start), in + (from - offset), to - from);
    // Zeros at the end of a page read as zeros without being kept: a
    // header page or a slot page half filled rides in the commit small.
    page.erase(page.find_last_not_of('\0') + 1);
    // A page of nothing but zeros is stored as an empty string, not left out: the entry must exist
    // to hide the older bytes in the segment beneath it.
    stream->pages[static_cast<uint32_t>(p)] = page;
  }
  dirty_ = true;
  return count;
}

int64_t RegistryObject::Size(const std::string &name) const {
  if (failed_) return -1;
  const StreamState *stream = working_.Find(name);
  return stream == nullptr ? 0 : static_cast<int64_t>(stream->size);
}

bool RegistryObject::Truncate(const std::string &name, uint64_t size) {
  if (failed_ || size > State::kMaxStreamSize) return false;
  StreamState *stream = Writable(name);
  if (size == stream->size) return true;
  // Growing stores no data. The new range has neither inline pages nor chunks, and PageBytes fills
  // it with zeros.
  if (size > stream->size) {
    stream->size = size;
    stream->segments.resize(State::SegmentCount(size));
    dirty_ = true;
    return true;
  }
  stream->pages.erase(stream->pages.lower_bound(static_cast<uint32_t>(State::PageCountFor(size))),
                      stream->pages.end());
  // The page the cut falls in loses its tail, or the old bytes would show again once the stream
  // grew. With pages of 100 bytes, a cut to 250 leaves page 2 at most 50 bytes.
  if (size % kPage != 0) {
    auto last = stream->pages.find(static_cast<uint32_t>(size / kPage));
    if (last != stream->pages.end() && last->second.size() > size % kPage) {
      last->second.resize(size % kPage);
    }
  }
  stream->segments.resize(State::SegmentCount(size));
  if (!stream->segments.empty()) {
    SegmentRef &ref = stream->segments.back();
    // Only the reference is shortened; the chunk stays as stored. A reference left with no bytes
    // becomes a hole, so its chunk is no longer asked for.
    ref.length = std::min(ref.length, State::SegmentExtent(stream->segments.size() - 1, size));
    if (ref.length == 0) ref.id = 0;
  }
  stream->size = size;
  dirty_ = true;
  return true;
}

uint64_t RegistryObject::WorkingBytes() const { return TotalBytes(working_); }

bool RegistryObject::PassesSizeLimit() const {
  if (size_limit_ == 0) return false;
  const uint64_t after = TotalBytes(working_);
  // Only growth is refused, so a registry already over its limit can still shrink. With a limit of
  // 1000 and 1200 committed, 1100 passes and 1300 does not.
  return after > size_limit_ && after > TotalBytes(committed_);
}

// Fills the plan with the new chunks, the encoded state and the ids no longer referenced. Folding
// changes working_ itself, before anything has been committed. It returns false when the old bytes
// of a segment to be folded cannot be read.
bool RegistryObject::PlanCommit(uint64_t next_generation, Plan *plan) {
  plan->chunks.clear();
  plan->superseded.clear();
  if (working_.PageCount() > State::kMaxInlinePages) {
    // The segments with the most pages first: each new entry takes as many
    // pages out of the commit entry as it can.
    struct Candidate {
      size_t stream;
      uint64_t segment;
      size_t pages;
    };
    std::vector<Candidate> candidates;
    for (size_t s = 0; s < working_.streams.size(); ++s) {
      std::map<uint64_t, size_t> per_segment;
      for (const auto &[page, bytes] : working_.streams[s].pages) ++per_segment[page / kPagesPerSegment];
      for (const auto &[segment, pages] : per_segment) candidates.push_back({s, segment, pages});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.pages > b.pages; });
    uint64_t made = 0;
    for (const Candidate &candidate : candidates) {
      // Folding starts above the maximum but goes on down to half of it, so that the next small
      // commits need no fold. If the maximum were 8 and three segments held 4, 3 and 2 pages, the
      // first two would be folded and the last would stay inline. The second test keeps chunk
      // numbers below kChunkNumberMask.
      if (working_.PageCount() <= State::kMaxInlinePages / 2 || made + 1 >= ldap_layout::kChunkNumberMask) break;
      StreamState &stream = working_.streams[candidate.stream];
      const uint32_t extent = State::SegmentExtent(candidate.segment, stream.size);
      const uint32_t first = static_cast<uint32_t>(candidate.segment * kPagesPerSegment);
      const uint32_t past = static_cast<uint32_t>(first + kPagesPerSegment);
      std::string bytes(extent, '\0');
      std::string page;
      // Reading through PageBytes merges the inline pages with the old chunk, so the new chunk
      // holds the whole segment. The inline pages may be erased only after this loop.
      for (uint64_t p = first; p * kPage < candidate.segment * State::kSegmentBytes + extent; ++p) {
        if (!PageBytes(stream, p, &page)) return false;
        std::memcpy(bytes.data() + (p - first) * kPage, page.data(), page.size());
      }
      stream.pages.erase(stream.pages.lower_bound(first), stream.pages.lower_bound(past));
      const uint64_t id = ldap_layout::ChunkId(next_generation, ++made);
      stream.segments[candidate.segment] = SegmentRef{id, extent};
      plan->chunks.emplace_back(id, std::move(bytes));
    }
  }
  // The state is encoded after the fold, since it must carry the new chunk ids and no longer the
  // folded pages.
  plan->state = working_.Encode();
  const std::vector<uint64_t> kept = working_.ChunkIds();
  const std::set<uint64_t> still(kept.begin(), kept.end());
  // With chunks 5 and 6 committed and 6 and 9 now in use, only 5 is superseded.
  for (uint64_t id : committed_.ChunkIds()) {
    if (still.count(id) == 0) plan->superseded.push_back(id);
  }
  return true;
}

// Gives a planned chunk another id. The references in working_, the chunk list and the encoded
// state must all change together, or the state would point to a chunk that is never written. The
// index must be within plan->chunks.
void RegistryObject::MoveChunk(Plan *plan, size_t index, uint64_t id) {
  const uint64_t old = plan->chunks[index].first;
  for (StreamState &stream : working_.streams) {
    for (SegmentRef &ref : stream.segments) {
      if (ref.id == old) ref.id = id;
    }
  }
  plan->chunks[index].first = id;
  plan->state = working_.Encode();
}

void RegistryObject::Committed(uint64_t generation, Plan *plan) {
  // The new chunks enter the cache only now, so before this call a read of a folded segment would
  // have to ask the server. Their bytes are moved out, which leaves the plan's chunks empty.
  for (auto &[id, bytes] : plan->chunks) segments_[id] = std::move(bytes);
  committed_ = working_;
  generation_ = generation;
  dirty_ = false;
  values_changed_ = false;
  for (uint64_t id : plan->superseded) {
    segments_.erase(id);
    superseded_.push_back(id);
  }
}

void RegistryObject::Abandon() {
  // The pages and references of the failed commit are dropped, along with any fold that PlanCommit
  // made. The cached segments stay, as committed_ may still refer to them.
  working_ = committed_;
  dirty_ = false;
  failed_ = true;
}

}  // namespace orv
