// stream_image.cc - views where the stream is a file, chunks elsewhere, one
// list of chunks in order of last use for the whole process.
#include "storage/stream_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "storage/stream_io.h"

namespace orv {

namespace {

// Keeps recently read stream bytes in memory, so that repeated reads need not go to the stream
// each time. Attach registers an image per stream; ReadStream, PeekStream, WriteStream and
// ResizeStream look it up through For and do without it when there is none. An image first tries
// to map the stream as a view and falls back to heap chunks, which all images share in one list by
// last use under one budget. Writes and resizes reach the stream first and are then repeated in
// the image; when one fails, the image is thrown away, because its bytes could no longer be relied
// on to match.
constexpr uint64_t kUnset = UINT64_MAX;
// Views take address space, which a 32-bit process has little of: there
// they count against the budget like chunks do.
constexpr bool kViewsCountAgainstBudget = sizeof(void *) < 8;

std::vector<CStreamImage *> g_images;
CStreamImage *g_last_found = nullptr;
uint64_t g_budget = kUnset;
uint64_t g_heap_bytes = 0;
uint64_t g_view_bytes = 0;

const void *MapFile(StreamHandle stream, uint64_t length) {
  return MapStreamView(stream, length);
}

void UnmapFile(StreamHandle stream, const void *view, uint64_t length) {
  UnmapStreamView(stream, view, length);
}

// How far a view reaches: on Windows exactly the file, elsewhere a quarter
// more (at least 1 MiB), so that a growing stream is not mapped again at
// every append.
uint64_t ViewLengthFor(int64_t end) {
#if defined(_WIN32)
  return static_cast<uint64_t>(end);
#else
  // With an end of 8 MiB the quarter is 2 MiB, so the view reaches 10 MiB before rounding up to
  // whole chunks; below 4 MiB the 1 MiB minimum applies. The part past the stream's end must not
  // be touched, which is why readers check against size_ before they use the view.
  const uint64_t grown = static_cast<uint64_t>(end) + std::max<uint64_t>(end / 4, uint64_t{1} << 20);
  const uint64_t step = CStreamImage::kChunkSize;
  return (grown + step - 1) / step * step;
#endif
}

}  // namespace

CStreamImage::Chunk *CStreamImage::newest_chunk_ = nullptr;
CStreamImage::Chunk *CStreamImage::oldest_chunk_ = nullptr;

// Reads a decimal number with an optional k, m or g suffix in powers of 1024: "64m" gives 64 << 20
// = 67108864. On refusal *bytes stays as it was.
bool CStreamImage::ParseBudget(const char *text, uint64_t *bytes) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character has to be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno == ERANGE) return false;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    default: return false;
  }
  // The suffix has to be the last character, so "64mb" is refused. The comparison catches values
  // whose shift would lose high bits: with g the largest number accepted is 17179869183.
  if (*end != '\0' || value > (UINT64_MAX >> shift)) return false;
  *bytes = static_cast<uint64_t>(value) << shift;
  return true;
}

// The environment is consulted on first use and the result kept, so a later change of the variable
// has no effect; SetBudget replaces the value directly.
uint64_t CStreamImage::budget() {
  if (g_budget == kUnset) {
    uint64_t bytes = kDefaultBudget;
    if (!ParseBudget(std::getenv(kBudgetVariable), &bytes)) bytes = kDefaultBudget;
    g_budget = bytes;
  }
  return g_budget;
}

void CStreamImage::SetBudget(uint64_t bytes) {
  g_budget = bytes;
  // Each DropChunk takes kChunkSize off g_heap_bytes and moves oldest_chunk_ on, which is what
  // ends the loop. The chunk may belong to any image, hence the call through its owner.
  while (g_heap_bytes > g_budget && oldest_chunk_ != nullptr) {
    Chunk *oldest = oldest_chunk_;
    oldest->owner->DropChunk(oldest);
  }
}

uint64_t CStreamImage::heap_bytes() { return g_heap_bytes; }
uint64_t CStreamImage::view_bytes() { return g_view_bytes; }

// Remembers the last image found, since calls tend to come in runs for one stream. Detach has to
// clear that pointer before the image is deleted.
CStreamImage *CStreamImage::For(StreamHandle stream) {
  if (g_last_found != nullptr && g_last_found->stream_ == stream) return g_last_found;
  for (CStreamImage *image : g_images) {
    if (image->stream_ == stream) return g_last_found = image;
  }
  return nullptr;
}

// Returns the existing image if there is one. Null means the stream is used without an image: the
// budget is 0, the size is unknown or beyond 32-bit offsets, or memory ran out.
CStreamImage *CStreamImage::Attach(StreamHandle stream) {
  if (CStreamImage *image = For(stream)) return image;
  if (budget() == 0) return nullptr;
  const int64_t size = StreamIo::Size(stream);
  if (size < 0 || size > INT32_MAX) return nullptr;
  CStreamImage *image = new (std::nothrow) CStreamImage(stream, size);
  if (image == nullptr) return nullptr;
  try {
    g_images.push_back(image);
  } catch (...) {
    delete image;
    return nullptr;
  }
  return image;
}

void CStreamImage::Detach(StreamHandle stream) {
  CStreamImage *image = For(stream);
  if (image == nullptr) return;
  g_images.erase(std::find(g_images.begin(), g_images.end(), image));
  if (g_last_found == image) g_last_found = nullptr;
  delete image;
}

CStreamImage::~CStreamImage() {
  // DropChunk sets the entry in chunks_ to null but never resizes the vector, so the loop stays
  // valid while it drops.
  for (Chunk *chunk : chunks_) {
    if (chunk != nullptr) DropChunk(chunk);
  }
  DropView();
}

// Makes sure the view covers the bytes before `end`, mapping a longer one if needed. A remap moves
// the view, so pointers handed out earlier by Peek or InPlace are no longer good. `end` must not
// exceed size_; the callers check that.
bool CStreamImage::ViewUpTo(int64_t end) {
  if (view_ != nullptr && static_cast<uint64_t>(end) <= view_length_) return true;
  if (!viewable_) return false;
  DropView();
  const uint64_t length = ViewLengthFor(end);
  // Being over budget leaves viewable_ set, so a later call may try again; a failed mapping below
  // rules views out for the rest of this image's life.
  if (kViewsCountAgainstBudget && g_view_bytes + length > budget()) return false;
  view_ = static_cast<const uint8_t *>(MapFile(stream_, length));
  if (view_ == nullptr) {
    viewable_ = false;  // not a file: chunks from now on
    return false;
  }
  view_length_ = length;
  g_view_bytes += length;
  return true;
}

void CStreamImage::DropView() {
  if (view_ == nullptr) return;
  UnmapFile(stream_, view_, view_length_);
  g_view_bytes -= view_length_;
  view_ = nullptr;
  view_length_ = 0;
}

// Makes a chunk the newest in the shared list. It serves both a chunk already linked and a fresh
// one from Fill, whose two links are null, so the unlinking steps then do nothing.
void CStreamImage::Touch(Chunk *chunk) {
  if (newest_chunk_ == chunk) return;
  // Unlink, then put in front.
  if (chunk->older != nullptr) chunk->older->newer = chunk->newer;
  if (chunk->newer != nullptr) chunk->newer->older = chunk->older;
  if (oldest_chunk_ == chunk) oldest_chunk_ = chunk->newer;
  chunk->newer = nullptr;
  chunk->older = newest_chunk_;
  if (chunk->older != nullptr) chunk->older->newer = chunk;
  newest_chunk_ = chunk;
  // Only an empty list gets here with no oldest chunk; the first chunk is then both ends.
  if (oldest_chunk_ == nullptr) oldest_chunk_ = chunk;
}

void CStreamImage::DropChunk(Chunk *chunk) {
  if (chunk->older != nullptr) chunk->older->newer = chunk->newer;
  if (chunk->newer != nullptr) chunk->newer->older = chunk->older;
  if (newest_chunk_ == chunk) newest_chunk_ = chunk->older;
  if (oldest_chunk_ == chunk) oldest_chunk_ = chunk->newer;
  chunks_[static_cast<size_t>(chunk->index)] = nullptr;
  delete[] chunk->bytes;
  delete chunk;
  g_heap_bytes -= kChunkSize;
}

// Evicts by last use until one more chunk fits. With a budget of two chunks and both in use, one
// is dropped. A budget smaller than one chunk empties the list and returns false.
bool CStreamImage::MakeRoom() {
  while (g_heap_bytes + kChunkSize > budget()) {
    Chunk *oldest = oldest_chunk_;
    if (oldest == nullptr) return false;
    oldest->owner->DropChunk(oldest);
  }
  return true;
}

// Loads one chunk from the stream. Null with *failed untouched means no room or memory, and the
// caller can still read the stream directly; *failed set means the stream itself came up short.
CStreamImage::Chunk *CStreamImage::Fill(int32_t index, bool *failed) {
  const int64_t start = static_cast<int64_t>(index) * kChunkSize;
  // The last chunk is usually partial: if the stream ends 100 bytes into it, `want` is 100 and
  // becomes the chunk's valid count.
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(kChunkSize, size_ - start));
  if (!MakeRoom()) return nullptr;
  if (static_cast<size_t>(index) >= chunks_.size()) {
    try {
      chunks_.resize(static_cast<size_t>(index) + 1, nullptr);
    } catch (...) {
      return nullptr;
    }
  }
  uint8_t *bytes = new (std::nothrow) uint8_t[kChunkSize];
  Chunk *chunk = bytes != nullptr ? new (std::nothrow) Chunk{this, index, want, nullptr, nullptr, bytes}
                                  : nullptr;
  if (chunk == nullptr) {
    delete[] bytes;
    return nullptr;
  }
  if (StreamIo::ReadAt(stream_, bytes, static_cast<int32_t>(start), want) != want) {
    delete[] bytes;
    delete chunk;
    *failed = true;
    return nullptr;
  }
  // Registered, counted and linked only after the read succeeded, so the failure paths above have
  // just the two allocations to release.
  chunks_[static_cast<size_t>(index)] = chunk;
  g_heap_bytes += kChunkSize;
  Touch(chunk);
  return chunk;
}

int32_t CStreamImage::Read(void *buffer, int32_t offset, int32_t length) {
  // The first reads go straight to the stream, so a stream read only a few times costs no mapping
  // or chunk. Peek, InPlace and Prefetch also hold off until this count is reached.
  if (reads_ < kReadsBeforeUse) {
    ++reads_;
    return StreamIo::ReadAt(stream_, buffer, offset, length);
  }
  if (offset < 0 || length <= 0 || offset >= size_) return 0;
  // A read past the end is shortened to what the stream holds, and the return value tells how much
  // that was.
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(offset) + length, size_);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  if (ViewUpTo(end)) {
    std::memcpy(out, view_ + offset, static_cast<size_t>(end - offset));
    return static_cast<int32_t>(end - offset);
  }
  int64_t at = offset;
  while (at < end) {
    const int32_t index = static_cast<int32_t>(at / kChunkSize);
    Chunk *chunk = static_cast<size_t>(index) < chunks_.size() ? chunks_[index] : nullptr;
    if (chunk == nullptr) {
      bool failed = false;
      chunk = Fill(index, &failed);
      if (failed) return 0;
      if (chunk == nullptr) {
        // No room for it: the rest comes from the stream as it would
        // without an image.
        const int32_t rest = static_cast<int32_t>(end - at);
        const int32_t got =
            StreamIo::ReadAt(stream_, out + (at - offset), static_cast<int32_t>(at), rest);
        // All or nothing: a short read here reports 0, even if earlier chunks were already copied
        // into the buffer.
        return got == rest ? static_cast<int32_t>(end - offset) : 0;
      }
    } else {
      Touch(chunk);
    }
    const int64_t start = static_cast<int64_t>(index) * kChunkSize;
    // Copies up to the end of this chunk and goes on with the next. A 30-byte read starting 10
    // bytes before a chunk boundary copies 10 bytes, then 20.
    const int64_t stop = std::min<int64_t>(end, start + chunk->valid);
    std::memcpy(out + (at - offset), chunk->bytes + (at - start), static_cast<size_t>(stop - at));
    at = stop;
  }
  return static_cast<int32_t>(end - offset);
}

// Returns the bytes where they lie, without copying. A pointer into a chunk is good only until
// that chunk is evicted, which the next Fill of any image may do.
const uint8_t *CStreamImage::Peek(int32_t offset, int32_t length, bool *failed) {
  const int64_t end = static_cast<int64_t>(offset) + length;
  if (reads_ < kReadsBeforeUse || offset < 0 || length <= 0 || end > size_) return nullptr;
  if (ViewUpTo(end)) return view_ + offset;
  const int32_t index = offset / kChunkSize;
  // Neighbouring chunks are separate allocations, so a range across a boundary has no single
  // address. Using end - 1 lets a range that stops exactly on the boundary count as inside.
  if ((end - 1) / kChunkSize != index) return nullptr;
  Chunk *chunk = static_cast<size_t>(index) < chunks_.size() ? chunks_[index] : nullptr;
  if (chunk == nullptr) {
    chunk = Fill(index, failed);
    if (chunk == nullptr) return nullptr;
  } else {
    Touch(chunk);
  }
  return chunk->bytes + (offset - static_cast<int64_t>(index) * kChunkSize);
}

// Like Peek, but from a view only: it never loads a chunk, and null says nothing about the stream
// having failed.
const uint8_t *CStreamImage::InPlace(StreamHandle stream, int32_t offset, int32_t length) {
  CStreamImage *image = For(stream);
  if (image == nullptr || image->reads_ < kReadsBeforeUse || !image->viewable_) return nullptr;
  const int64_t end = static_cast<int64_t>(offset) + length;
  if (offset < 0 || length <= 0 || end > image->size_ || !image->ViewUpTo(end)) return nullptr;
  return image->view_ + offset;
}

// Only a hint for bytes already in memory; it neither maps, loads nor changes the order of last
// use. One prefetch is issued for every 64 bytes of the range.
void CStreamImage::Prefetch(int32_t offset, int32_t length) const {
  const int64_t end = static_cast<int64_t>(offset) + length;
  if (reads_ < kReadsBeforeUse || offset < 0 || length <= 0 || end > size_) return;
  const uint8_t *bytes = nullptr;
  if (view_ != nullptr && static_cast<uint64_t>(end) <= view_length_) {
    bytes = view_ + offset;
  } else {
    const int32_t index = offset / kChunkSize;
    if ((end - 1) / kChunkSize != index || static_cast<size_t>(index) >= chunks_.size() ||
        chunks_[index] == nullptr) {
      return;
    }
    bytes = chunks_[index]->bytes + (offset - static_cast<int64_t>(index) * kChunkSize);
  }
  constexpr int32_t kLine = 64;
  for (int32_t at = 0; at < length; at += kLine) __builtin_prefetch(bytes + at);
}

void CStreamImage::Resize(int64_t length) {
  if (length > size_) {
    // The stream reads as zeros between its old end and whatever comes.
    const int32_t last = static_cast<int32_t>(size_ / kChunkSize);
    if (static_cast<size_t>(last) < chunks_.size() && chunks_[last] != nullptr) {
      Chunk *chunk = chunks_[last];
      const int64_t start = static_cast<int64_t>(last) * kChunkSize;
      const int32_t valid = static_cast<int32_t>(std::min<int64_t>(kChunkSize, length - start));
      // A chunk cut by an earlier shrink still has old bytes behind `valid`; they must not
      // reappear when the stream grows again. Growing from 100 to 300 bytes clears bytes 100 to
      // 299 of the first chunk.
      std::memset(chunk->bytes + chunk->valid, 0, static_cast<size_t>(valid - chunk->valid));
      chunk->valid = valid;
    }
  } else {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      Chunk *chunk = chunks_[i];
      if (chunk == nullptr) continue;
      const int64_t start = static_cast<int64_t>(i) * kChunkSize;
      // Chunks wholly past the new end go; the one the end falls into keeps its front part.
      if (start >= length) {
        DropChunk(chunk);
      } else if (start + chunk->valid > length) {
        chunk->valid = static_cast<int32_t>(length - start);
      }
    }
  }
  size_ = length;
}

void CStreamImage::Learn(int32_t offset, const uint8_t *buffer, int32_t length) {
  const int64_t end = static_cast<int64_t>(offset) + length;
  // Growing first extends the last chunk's valid count and zeroes any gap before `offset`; the
  // copy below then puts the written bytes over the zeros.
  if (end > size_) Resize(end);
  if (chunks_.empty()) return;
  const int32_t first = offset / kChunkSize;
  const int32_t last = static_cast<int32_t>((end - 1) / kChunkSize);
  for (int32_t i = first; i <= last && static_cast<size_t>(i) < chunks_.size(); ++i) {
    Chunk *chunk = chunks_[i];
    if (chunk == nullptr) continue;
    const int64_t start = static_cast<int64_t>(i) * kChunkSize;
    const int64_t from = std::max<int64_t>(offset, start);
    // Clips the written range to this chunk. Chunks not in memory are skipped, as Fill will read
    // the new bytes from the stream when they are wanted.
    const int64_t to = std::min<int64_t>(end, start + kChunkSize);
    std::memcpy(chunk->bytes + (from - start), buffer + (from - offset), static_cast<size_t>(to - from));
  }
}

void CStreamImage::AfterWrite(StreamHandle stream, int32_t offset, const void *buffer,
                              int32_t length, int32_t written) {
  CStreamImage *image = For(stream);
  if (image == nullptr) return;
  // After a short write it is unknown which bytes changed, so the image is dropped and later reads
  // go to the stream.
  if (written != length || offset < 0 || length <= 0) {
    Detach(stream);
    return;
  }
  image->Learn(offset, static_cast<const uint8_t *>(buffer), length);
}

void CStreamImage::BeforeResize(StreamHandle stream) {
  // The view goes before the length changes: Windows refuses to cut a file that is still mapped,
  // and elsewhere touching mapped pages past the new end faults. viewable_ stays as it is, so the
  // next read can map again.
  if (CStreamImage *image = For(stream)) image->DropView();
}

void CStreamImage::AfterResize(StreamHandle stream, int64_t length, bool resized) {
  CStreamImage *image = For(stream);
  if (image == nullptr) return;
  if (!resized || length < 0) {
    Detach(stream);
    return;
  }
  image->Resize(length);
}

int32_t CStreamImage::ReadStream(StreamHandle stream, void *buffer, int32_t offset,
                                 int32_t length) {
  if (CStreamImage *image = For(stream)) return image->Read(buffer, offset, length);
  return StreamIo::ReadAt(stream, buffer, offset, length);
}

int32_t CStreamImage::WriteStream(StreamHandle stream, const void *buffer, int32_t offset,
                                  int32_t length) {
  // The stream first: the image never holds a byte the stream has not.
  const int32_t written = StreamIo::WriteAt(stream, buffer, offset, length);
  AfterWrite(stream, offset, buffer, length, written);
  return written;
}

// *count is 0 only when reading the stream failed. With null and -1 the bytes are merely not
// available in place, and the caller can still use ReadStream.
const uint8_t *CStreamImage::PeekStream(StreamHandle stream, int32_t offset, int32_t length,
                                        int32_t *count) {
  *count = -1;
  CStreamImage *image = For(stream);
  if (image == nullptr) return nullptr;
  bool failed = false;
  const uint8_t *bytes = image->Peek(offset, length, &failed);
  if (failed) *count = 0;
  return bytes;
}

bool CStreamImage::ResizeStream(StreamHandle stream, int32_t length) {
  BeforeResize(stream);
  const bool resized = StreamIo::Truncate(stream, length);
  AfterResize(stream, length, resized);
  return resized;
}

}  // namespace orv
