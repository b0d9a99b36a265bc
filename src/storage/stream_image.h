// stream_image.h - what the holder of a registry's lock has read of one of
// its streams, kept in memory below the block cache.
#ifndef ORV_STORAGE_STREAM_IMAGE_H
#define ORV_STORAGE_STREAM_IMAGE_H

#include <cstdint>
#include <vector>

#include "platform/winapi.h"

namespace orv {

// While this process holds a registry's lock nobody else writes its
// streams, so what it has read of them stays true until it writes them
// itself. An image keeps those bytes: a read-only view of the stream's file
// where the stream is a file (mmap on POSIX, MapViewOfFile on Windows), or
// else 64 KiB chunks on the heap, filled on first read and dropped least
// recently used first, across the process, when the budget is reached.
// Chunks are never dirty: every write reaches the stream first, in the same
// call as without an image, and is copied in only once the stream took it
// whole, so dropping an image at any moment loses nothing.
//
// A fill that fails fails the read that needed it (the caller's transfer
// fails as a read of the stream would); a write the stream did not take
// whole, or a cut that failed, drops the image. Images are found by stream
// handle, because the block cache writes back by handle; a handle has at
// most one. The engine is entered by one thread at a time; so are these.
class CStreamImage {
 public:
  static constexpr int32_t kChunkSize = 64 * 1024;
  // Bytes of heap chunks the images of the process may hold together (and,
  // in a 32-bit process, of address space their views may take).
  static constexpr uint64_t kDefaultBudget = uint64_t{256} << 20;
  // A count of bytes, with K, M or G for binary units; 0 turns images off.
  static constexpr const char *kBudgetVariable = "ORV_IMAGE_BUDGET";
  // Reads an image passes to the stream before it starts to hold bytes: an
  // open and close that reads a few words would pay more for a view or a
  // chunk than it saves.
  static constexpr int32_t kReadsBeforeUse = 32;

  // Transfers of `stream` below the block cache, the one way the cache and
  // direct access reach it. A read comes from the image when the stream has
  // one, else from the stream. A write reaches the stream in this call, as
  // it would without an image, and the image only once the stream took it
  // whole; a resize likewise (the image follows, or goes when the stream
  // refused). Counts and results as StreamIo's.
  static int32_t ReadStream(StreamHandle stream, void *buffer, int32_t offset, int32_t length);
  static int32_t WriteStream(StreamHandle stream, const void *buffer, int32_t offset,
                             int32_t length);
  static bool ResizeStream(StreamHandle stream, int32_t length);
  // The `length` bytes at `offset` where the image of `stream` holds them
  // in one piece (Peek): null with *count -1 when it does not, null with
  // *count 0 when the fill they needed failed.
  static const uint8_t *PeekStream(StreamHandle stream, int32_t offset, int32_t length,
                                   int32_t *count);

  // Gives `stream` an image, unless it has one already, the budget is 0 or
  // the stream's size cannot be told; the image or null.
  static CStreamImage *Attach(StreamHandle stream);
  // Drops the image of `stream`, if it has one.
  static void Detach(StreamHandle stream);
  // The image of `stream`, or null.
  static CStreamImage *For(StreamHandle stream);

  // Bytes delivered of `length` at `offset` (fewer only at the stream's
  // end), 0 when the stream failed to give a chunk the read needs.
  int32_t Read(void *buffer, int32_t offset, int32_t length);
  // The `length` bytes at `offset` in place, when the image holds them in
  // one piece (filling their chunk first); good until the next transfer of
  // the stream. Null otherwise, with *failed set when the fill failed.
  const uint8_t *Peek(int32_t offset, int32_t length, bool *failed);
  // The bytes at `offset` of `stream` where its image holds them in a view
  // of the file, for the block cache to read them there instead of keeping
  // a copy; null when the stream has no such image (yet). Good until the
  // next transfer of the stream, which may map the file anew.
  static const uint8_t *InPlace(StreamHandle stream, int32_t offset, int32_t length);
  // Asks the processor to bring bytes the image holds closer, for a reader
  // that knows what it reads next (the next leaf of a walk); never fills.
  void Prefetch(int32_t offset, int32_t length) const;

  // Tells the image of `stream` (if any) what the stream reported for a
  // write of `length` bytes at `offset`: taken whole, the bytes go into the
  // image; otherwise the image is dropped.
  static void AfterWrite(StreamHandle stream, int32_t offset, const void *buffer, int32_t length,
                         int32_t written);
  // Around a change of the stream's length: the view goes first (Windows
  // refuses to cut a mapped file); a failed change drops the image.
  static void BeforeResize(StreamHandle stream);
  static void AfterResize(StreamHandle stream, int64_t length, bool resized);

  // The budget: ORV_IMAGE_BUDGET when the first image came, else the
  // default, until SetBudget. Lowering it drops chunks at once.
  static uint64_t budget();
  static void SetBudget(uint64_t bytes);
  // Heap bytes and view bytes the images of the process hold now.
  static uint64_t heap_bytes();
  static uint64_t view_bytes();
  // Parses a budget as ORV_IMAGE_BUDGET gives it; false when it is none.
  static bool ParseBudget(const char *text, uint64_t *bytes);

  StreamHandle stream() const { return stream_; }
  int64_t size() const { return size_; }
  bool has_view() const { return view_ != nullptr; }

  ~CStreamImage();
  CStreamImage(const CStreamImage &) = delete;
  CStreamImage &operator=(const CStreamImage &) = delete;

 private:
  // One chunk on the heap, on the process-wide list in order of last use.
  struct Chunk {
    CStreamImage *owner;
    int32_t index;
    int32_t valid;  // bytes of the stream it holds: min(kChunkSize, size - start)
    Chunk *older;
    Chunk *newer;
    uint8_t *bytes;
  };

  CStreamImage(StreamHandle stream, int64_t size) : stream_(stream), size_(size) {}

  // Makes the view cover `end` bytes; false when the stream has none.
  bool ViewUpTo(int64_t end);
  void DropView();
  // The chunk `index` read from the stream; null with *failed set when the
  // stream did not give it whole, null alone when there is no room for it.
  Chunk *Fill(int32_t index, bool *failed);
  void Learn(int32_t offset, const uint8_t *buffer, int32_t length);
  // The stream now has `length` bytes; chunks follow (zeros where it grew).
  void Resize(int64_t length);
  void DropChunk(Chunk *chunk);
  static void Touch(Chunk *chunk);
  // Drops least recently used chunks until one more fits the budget.
  static bool MakeRoom();

  StreamHandle stream_;
  int64_t size_;
  std::vector<Chunk *> chunks_;
  const uint8_t *view_ = nullptr;
  uint64_t view_length_ = 0;
  bool viewable_ = true;  // false once the stream refused a view
  int32_t reads_ = 0;     // counted up to kReadsBeforeUse

  static Chunk *newest_chunk_;
  static Chunk *oldest_chunk_;
};

}  // namespace orv

#endif  // ORV_STORAGE_STREAM_IMAGE_H
