// Opens a registry over fuzzed Data and Index stream images and runs a fuzzed
// sequence of exports on it. Whatever the bytes, nothing may crash, hang or
// leak, and the exports must keep their result codes within the documented set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "orvdir.h"
#include "platform/winapi.h"
#include "tkorv.h"

namespace {

using orv::fuzz::Reader;

// Turns one fuzz input into a directory object holding two stream images, then plays the rest of
// the input as calls on the registry opened over them. LLVMFuzzerTestOneInput cuts the input up in
// a fixed order, SetUp and WriteValue prepare a fresh in-memory context, and RunOps does the
// calls. One Reader is passed along, so each step starts where the last stopped reading. A result
// outside a call's list ends in abort, which the fuzzer reports as a crash.
constexpr const char *kClass = "FuzzClass";
constexpr const char *kObject = "fuzz";

void Fail(const char *what, int32_t code) {
  std::fprintf(stderr, "unexpected result of %s: %d\n", what, static_cast<int>(code));
  std::abort();
}

void Expect(const char *what, int32_t code, std::initializer_list<int32_t> allowed) {
  for (int32_t a : allowed) {
    if (code == a) return;
  }
  Fail(what, code);
}

void WriteValue(ORVDIR_CONTEXT ctx, const char *attribute, const std::vector<uint8_t> &image) {
  ORVDIR_STREAM s = ORVDIR_INVALID_STREAM;
  // The stream can be opened because SetUp has already given the attribute a value. An empty image
  // skips the write and leaves that value as it was.
  if (OrvDirOpenStream(ctx, kObject, attribute, ORVDIR_ACCESS_READ_WRITE, &s) != 0) return;
  uint32_t written = 0;
  if (!image.empty()) {
    (void)WriteFile(s, image.data(), static_cast<uint32_t>(image.size()), &written, nullptr);
  }
  (void)CloseHandle(s);
}

// Names from a small alphabet so that operations meet each other's keys;
// a length byte past the field limits exercises the refusal of long names.
std::string Name(Reader &in) {
  uint8_t len = in.Byte();
  // Lengths below 200 fold to 0 to 5, so 7 and 199 both give 1, while 200 to 255 stay as they are.
  // Once the input runs out, the missing characters all become "a".
  if (len < 200) len %= 6;
  std::string s;
  static const char kAlphabet[] = "ab\\AB\xe9_";
  // The subtraction leaves out the terminating zero, so seven characters can be picked: byte 6 and
  // byte 13 both give "_". The backslash lets a name have several parts.
  for (uint8_t i = 0; i < len; ++i) s.push_back(kAlphabet[in.Byte() % (sizeof(kAlphabet) - 1)]);
  return s;
}

ORVDIR_CONTEXT SetUp() {
  // The fuzzer calls the entry point many times in one process, so client initialisation is done
  // once, while the context below is new for each input.
  static bool initialised = false;
  if (!initialised) {
    (void)OrvDirInitializeClient(nullptr, nullptr);
    initialised = true;
  }
  ORVDIR_CONTEXT ctx = 0;
  if (OrvDirCreateContext(":memory:", &ctx) != 0) std::abort();
  (void)OrvDirCreateClass(ctx, kClass);
  if (TKORVUpdateSchemaClass(ctx, kClass) != 0) std::abort();
  if (OrvDirCreateObject(ctx, kObject, kClass) != 0) std::abort();
  // Give both attributes an empty value so the images can be written into them.
  ORVDIR_REQUEST req = nullptr;
  static const uint8_t kEmpty[ORVDIR_STREAM_VALUE_SIZE] = {};
  (void)OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &req);
  (void)OrvDirInitRequestBuffer(ctx, ORVDIR_OP_MODIFY_OBJECT, req);
  // Both attributes go into one request, which a single OrvDirModifyObject call then applies.
  for (const char *a : {TKORV_DATA_ATTRIBUTE, TKORV_INDEX_ATTRIBUTE}) {
    (void)OrvDirPutChange(ctx, req, ORVDIR_CHANGE_ADD_VALUE, a);
    (void)OrvDirPutValue(ctx, req, ORVDIR_SYNTAX_STREAM, kEmpty);
  }
  (void)OrvDirModifyObject(ctx, kObject, 0, 0, req);
  (void)OrvDirFreeRequestBuffer(req);
  return ctx;
}

void RunOps(ORVDIR_CONTEXT ctx, Reader &in, bool multi) {
  TKORV_HANDLE h = nullptr;
  const uint32_t flags = multi ? TKORV_OPEN_MULTI_VALUE : 0;
  int32_t rc = TKORVOpen(ctx, kObject, &h, flags);
  if (rc != 0) {
    // Refusing a fuzzed image is an ordinary outcome, but a refused open must leave the handle
    // null.
    if (h != nullptr) Fail("TKORVOpen left a handle", rc);
    return;
  }
  int steps = 0;
  // The cap of 64 operations bounds the work that one long input can cause.
  while (!in.empty() && steps++ < 64) {
    const uint8_t op = in.Byte() % orv::fuzz::kOpcodeCount;
    // Key and value are read for every opcode, even those that use neither, so a kReopen still
    // takes at least two length bytes. The seed writer relies on this layout. Separate statements
    // fix the order of the reads.
    const std::string key = Name(in);
    const std::string value = Name(in);
    switch (op) {
      case orv::fuzz::kCreateKey:
        Expect("CreateKey", TKORVCreateKey(h, key.c_str()), {0, -1, TKORV_ERR_KEY_EXISTS});
        break;
      case orv::fuzz::kDeleteKey:
        Expect("DeleteKey", TKORVDeleteKey(h, key.c_str()), {0, -1, TKORV_ERR_KEY_NOT_FOUND});
        break;
      case orv::fuzz::kDeleteValue:
        Expect("DeleteValue", TKORVDeleteValue(h, key.c_str(), value.c_str()),
               {0, -1, TKORV_ERR_KEY_NOT_FOUND, TKORV_ERR_VALUE_NOT_FOUND});
        break;
      case orv::fuzz::kWriteValue: {
        // Lengths run from 0 to 765 in steps of three. The fill byte and the type byte follow in
        // the input, and the type lands between 206 and 213.
        uint16_t len = static_cast<uint16_t>(in.Byte() * 3);
        std::vector<uint8_t> data(len, in.Byte());
        uint8_t type = static_cast<uint8_t>(206 + in.Byte() % 8);
        Expect("WriteValue", TKORVWriteValue(h, key.c_str(), value.c_str(), data.data(), type, &len),
               {0, -1, TKORV_ERR_BAD_VALUE_TYPE, TKORV_ERR_VALUE_TOO_LONG});
        break;
      }
      case orv::fuzz::kGetValue: {
        // The input byte picks a buffer of 0 to 765 bytes, so too small a buffer is also tried;
        // size zero is passed as a null pointer.
        std::vector<uint8_t> buffer(in.Byte() * 3);
        uint16_t len = static_cast<uint16_t>(buffer.size());
        uint8_t type = 0;
        Expect("GetValue",
               TKORVGetValue(h, key.c_str(), value.c_str(), buffer.empty() ? nullptr : buffer.data(),
                             &type, &len),
               {0, -1, TKORV_ERR_KEY_NOT_FOUND, TKORV_ERR_VALUE_NOT_FOUND,
                TKORV_ERR_BUFFER_TOO_SMALL, TKORV_ERR_MULTIPLE_INSTANCES});
        break;
      }
      case orv::fuzz::kWriteMultiValue: {
        const int n = in.Byte() % 4;
        std::vector<std::vector<uint8_t>> blocks(n);
        // Both vectors get their full size before the loop, because the nodes keep pointers into
        // them and growth would move the elements. With n of 0 the call gets a null list instead.
        std::vector<ValueListNode> nodes(n);
        for (int i = 0; i < n; ++i) {
          blocks[i].assign(in.Byte() * 3, static_cast<uint8_t>(i));
          nodes[i].data = blocks[i].data();
          nodes[i].length = static_cast<uint16_t>(blocks[i].size());
          nodes[i].sequence = 0;
          nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
        }
        Expect("WriteMultiValue",
               TKORVWriteMultiValue(h, key.c_str(), value.c_str(), 209, n ? nodes.data() : nullptr),
               {0, -1, TKORV_ERR_NOT_MULTI_VALUE, TKORV_ERR_VALUE_TOO_LONG});
        break;
      }
      case orv::fuzz::kGetMultiValue: {
        // Starts as null so that the free call below, which runs whatever the result, never gets
        // an uninitialised pointer.
        ValueListNode *list = nullptr;
        uint16_t count = 0;
        uint8_t type = 0;
        Expect("GetMultiValue", TKORVGetMultiValue(h, key.c_str(), value.c_str(), &type, &list, &count),
               {0, -1, TKORV_ERR_NOT_MULTI_VALUE});
        (void)TKORVFreeValueList(list);
        break;
      }
      case orv::fuzz::kEnumKeys: {
        KeyListNode *list = nullptr;
        Expect("EnumKeys", TKORVEnumKeys(h, &list), {0, -1});
        (void)TKORVFreeEnumKeys(list);
        break;
      }
      case orv::fuzz::kEnumValues: {
        ValueInfoNode *list = nullptr;
        Expect("EnumValues", TKORVEnumValues(h, key.c_str(), &list), {0, -1});
        // A length in this list may stem from a damaged image, so each node is checked against the
        // limit before the list is freed.
        for (ValueInfoNode *n = list; n != nullptr; n = n->next) {
          if (n->length > TKORV_MAX_VALUE_LENGTH) Fail("EnumValues length", n->length);
        }
        (void)TKORVFreeEnumValues(list);
        break;
      }
      case orv::fuzz::kReopen:
        Expect("Close", TKORVClose(h), {0});
        h = nullptr;
        rc = TKORVOpen(ctx, kObject, &h, flags);
        // No handle is open at this point, so the run ends here without reaching the final close.
        if (rc != 0) return;
        break;
      default:
        break;
    }
  }
  Expect("Close", TKORVClose(h), {0});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  // Lengths wrap rather than saturate: 65536 stays, 65537 becomes 0 and 65540 becomes 3. Bytes
  // then cuts them to what is left, so with ten bytes remaining and a length of 100 the Data image
  // takes all ten and the Index image is empty.
  const uint32_t dataLen = in.Word() % (orv::fuzz::kMaxImage + 1);
  const uint32_t indexLen = in.Word() % (orv::fuzz::kMaxImage + 1);
  const std::vector<uint8_t> dataImage = in.Bytes(dataLen);
  const std::vector<uint8_t> indexImage = in.Bytes(indexLen);
  // An input that ends early yields zero here, which means single-value mode and no operations,
  // just an open and a close.
  const bool multi = (in.Byte() & 1) != 0;

  const ORVDIR_CONTEXT ctx = SetUp();
  // Both images must be in place before RunOps, whose TKORVOpen is meant to meet the fuzzed bytes.
  WriteValue(ctx, TKORV_DATA_ATTRIBUTE, dataImage);
  WriteValue(ctx, TKORV_INDEX_ATTRIBUTE, indexImage);
  RunOps(ctx, in, multi);
  (void)OrvDirFreeContext(ctx);
  return 0;
}
