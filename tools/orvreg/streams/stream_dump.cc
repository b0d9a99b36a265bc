// Slots and pages are decoded with the offsets of storage/format.h and the table layouts.
#include "streams/stream_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "storage/coding.h"
#include "storage/format.h"
#include "table/index_key.h"
#include "table/registry_record.h"
#include "common/text_codec.h"

namespace orvreg {
namespace {

namespace format = orv::format;

// The Data walk steps by this size and not by the one the header states, so a header with another
// slot size is noted on its line but does not move the slot boundaries.
constexpr int32_t kDataSlotSize = orv::RegistryRecordLayout::kDataSlotSize;
// DumpIndexStream works out both the page capacity and the entry offsets from this length; the two
// must agree for the entry loop to end inside the page.
constexpr int32_t kIndexKeyLength = static_cast<int32_t>(orv::IndexKeyLayout::kSize);

// A NUL-terminated name in a fixed field that may lack its terminator.
std::string FieldName(const uint8_t *field, size_t size) {
  // strnlen stops at the field's size, so a name that fills the field without a NUL is taken whole
  // and the bytes of the next field are not read into it.
  const auto *text = reinterpret_cast<const char *>(field);
  return std::string(text, strnlen(text, size));
}

// Writes the header line; false when the copy is too short for a header.
bool DumpHeader(const StreamBytes &copy, const char *what, int32_t expected_slot_size,
                std::ostream &out) {
  // On true the line is left open, without a newline, so that the caller can add its own counts;
  // on false the line is already ended and the caller returns at once.
  out << what << " stream: ";
  if (!copy.has_value) {
    out << "no value (the registry was never opened)\n";
    return false;
  }
  out << copy.bytes.size() << " bytes";
  // Guards the two header words read below. Fields further on need length checks of their own, as
  // DumpIndexStream makes.
  if (copy.bytes.size() < static_cast<size_t>(format::kFirstSubclassHeaderOffset)) {
    out << ", too short for a header\n";
    return false;
  }
  const int16_t slot_size = orv::DecodeSigned16(copy.bytes.data() + format::kSlotSizeOffset);
  const int32_t free_word = orv::DecodeSigned32(copy.bytes.data() + format::kFreeListWordOffset);
  out << ", slot size " << slot_size;
  if (slot_size != expected_slot_size) out << " (expected " << expected_slot_size << ")";
  out << ", free list ";
  // A negative word is the bitwise complement of the next new slot: -1 stands for slot 0 and -6
  // for slot 5. The sign alone tells an empty list from one that starts at slot 0.
  if (free_word >= 0) {
    out << "starts at slot " << free_word;
  } else {
    out << "empty, next new slot " << ~free_word;
  }
  return true;
}

int64_t WholeSlots(const StreamBytes &copy, int32_t slot_size) {
  // The subtraction below is unsigned, so a copy shorter than the header would wrap to a huge slot
  // count without this test.
  if (copy.bytes.size() <= static_cast<size_t>(format::kHeaderSize)) return 0;
  // The division drops a partial slot: a header with two and a half slots after it gives 2, and
  // DumpTrailing reports the remaining half.
  return static_cast<int64_t>(copy.bytes.size() - format::kHeaderSize) / slot_size;
}

void DumpTrailing(const StreamBytes &copy, int64_t slots, int32_t slot_size, std::ostream &out) {
  if (copy.bytes.size() <= static_cast<size_t>(format::kHeaderSize)) return;
  // Expects the count WholeSlots gave for the same slot size, which leaves a remainder smaller
  // than one slot. With no whole slot, everything after the header is reported.
  const int64_t used = format::kHeaderSize + slots * slot_size;
  if (static_cast<int64_t>(copy.bytes.size()) > used) {
    out << "  " << static_cast<int64_t>(copy.bytes.size()) - used
        << " bytes after the last whole slot\n";
  }
}

}  // namespace

void DumpDataStream(const StreamBytes &copy, std::ostream &out) {
  if (!DumpHeader(copy, "Data", kDataSlotSize, out)) return;
  const int64_t slots = WholeSlots(copy, kDataSlotSize);
  out << ", " << slots << " slots\n";
  for (int64_t slot = 0; slot < slots; ++slot) {
    const uint8_t *bytes = copy.bytes.data() + format::SlotOffset(static_cast<int32_t>(slot),
                                                                   kDataSlotSize);
    const int16_t state = orv::DecodeSigned16(bytes + format::kSlotStateOffset);
    out << "slot " << slot << ": ";
    if (state == format::kSlotFree) {
      out << "free, link " << orv::DecodeSigned32(bytes + format::kSlotLinkOffset) << '\n';
      continue;
    }
    // A state word that is neither free nor in use is printed, and the slot is still decoded as a
    // record, so that its contents can be judged beside the odd state.
    if (state != format::kSlotInUse) out << "(state word " << state << ") ";
    orv::RegistryRecord record;
    record.DecodeFrom(bytes + format::kSlotPayloadOffset);
    out << "key " << QuoteName(record.key_name);
    // Type 0 with an empty value name marks the record of the key itself, so no value name is
    // printed for it.
    if (record.type == 0 && record.value_name[0] == '\0') {
      out << " (key record)";
    } else {
      out << " value " << QuoteName(record.value_name);
    }
    out << " type=" << record.type << " seq=" << record.sequence;
    // The length is used as the size of the read from record.data, so it has to pass this test
    // first; otherwise the number is shown in place of the data.
    if (record.HasUsableLength()) {
      out << " data="
          << HexEncode(std::string_view(reinterpret_cast<const char *>(record.data),
                                        static_cast<size_t>(record.length)));
    } else {
      out << " length=" << record.SignedLength() << " (outside 0..512)";
    }
    out << '\n';
  }
  DumpTrailing(copy, slots, kDataSlotSize, out);
}

void DumpIndexStream(const StreamBytes &copy, std::ostream &out) {
  if (!DumpHeader(copy, "Index", format::kIndexSlotSize, out)) return;
  // A stream may pass DumpHeader and still end before these words, so each further group of header
  // fields is printed only when the copy reaches its end.
  if (copy.bytes.size() >= static_cast<size_t>(format::kFirstLeafWordOffset + format::kHeaderWordWidth)) {
    out << ", root page " << orv::DecodeSigned32(copy.bytes.data() + format::kRootWordOffset)
        << ", first leaf "
        << orv::DecodeSigned32(copy.bytes.data() + format::kFirstLeafWordOffset);
  }
  if (copy.bytes.size() >= static_cast<size_t>(format::kDataIdentityOffset + 4)) {
    const uint32_t mark = orv::DecodeFixed32(copy.bytes.data() + format::kOpenMarkOffset);
    const uint32_t identity = orv::DecodeFixed32(copy.bytes.data() + format::kDataIdentityOffset);
    out << ", " << (mark == format::kMarkClosed ? "closed" : "open mark " + std::to_string(mark));
    if (identity == format::kNoDataIdentity) {
      out << ", no Data identity";
    } else {
      char hex[16];
      // Pads to eight digits, so 0x1a2b prints as 00001a2b; with the NUL that takes 9 of the 16
      // bytes.
      std::snprintf(hex, sizeof hex, "%08x", identity);
      out << ", Data identity " << hex;
    }
  }
  const int64_t slots = WholeSlots(copy, format::kIndexSlotSize);
  out << ", " << slots << " pages\n";
  const int32_t capacity = format::PageCapacity(format::kPageSize, kIndexKeyLength);
  for (int64_t slot = 0; slot < slots; ++slot) {
    const uint8_t *bytes =
        copy.bytes.data() + format::SlotOffset(static_cast<int32_t>(slot), format::kIndexSlotSize);
    const int16_t state = orv::DecodeSigned16(bytes + format::kSlotStateOffset);
    out << "page " << slot << ": ";
    if (state == format::kSlotFree) {
      out << "free, link " << orv::DecodeSigned32(bytes + format::kSlotLinkOffset) << '\n';
      continue;
    }
    if (state != format::kSlotInUse) out << "(state word " << state << ") ";
    const uint8_t *page = bytes + format::kSlotPayloadOffset;
    const int16_t count = orv::DecodeSigned16(page + format::kPageCountOffset);
    const int16_t kind = orv::DecodeSigned16(page + format::kPageKindOffset);
    // Any kind other than leaf is shown as an inner page, a damaged kind word included.
    const bool leaf = kind == format::kKindLeaf;
    out << (leaf ? "leaf" : "inner") << " previous "
        << orv::DecodeSigned32(page + format::kPagePreviousOffset) << " next "
        << orv::DecodeSigned32(page + format::kPageNextOffset) << " count " << count
        << " stores " << orv::DecodeFixed32(page + format::kPageStoreCountOffset);
    if (count < 0 || count > capacity) out << " (a page holds 0 to " << capacity << ")";
    out << '\n';
    // The count comes from the stream and may be damaged. The line above shows it as stored, while
    // the loop runs over the clamped one: -3 lists no entries, and a count above the capacity
    // lists just the capacity, so no entry is read past the page.
    const int32_t shown = std::clamp<int32_t>(count, 0, capacity);
    for (int32_t i = 0; i < shown; ++i) {
      const uint8_t *entry = page + format::EntryOffset(i, kIndexKeyLength);
      // An entry is a pointer followed by its key. The pointer is a record number in a leaf and a
      // page number in an inner page, which is why the label depends on the kind.
      const uint8_t *key = entry + format::kEntryPointerWidth;
      out << "  " << (leaf ? "record " : "child page ") << orv::DecodeSigned32(entry) << " key "
          << QuoteName(FieldName(key + orv::IndexKeyLayout::kKeyNameOffset,
                                 orv::IndexKeyLayout::kKeyNameSize))
          << " #" << orv::IndexKey::DecodeRecordNumber(key) << '\n';
    }
  }
  DumpTrailing(copy, slots, format::kIndexSlotSize, out);
}

}  // namespace orvreg
