/*
 * Loads ORVDLL95.dll at run time, as a caller without its import library
 * would: every export is resolved by ordinal and by name and the two must
 * agree; each is called through a trampoline that measures what the callee
 * left on the stack (a __stdcall callee leaves nothing); then a registry is
 * used through __stdcall function pointers many times over, so that a wrong
 * calling convention would corrupt this program's stack.
 */
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include "check.h"
#include "export_list.h"
#include "tkorv.h"

/* Pushes count 32-bit arguments (args[0] ends up on top, as a C call does),
 * calls fn and returns its result. *drift gets the bytes the callee left on
 * the stack: 0 when it removed its arguments, 4 * count when it did not. */
typedef void (*AnyFunction)(void);
int32_t CallAndMeasure(AnyFunction fn, const uint32_t *args, uint32_t count, int32_t *drift);
__asm__(
    ".text\n"
    ".globl _CallAndMeasure\n"
    "_CallAndMeasure:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl 12(%ebp), %esi\n"
    "  movl 16(%ebp), %ecx\n"
    "  movl %esp, %edi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl %edi, %ecx\n"
    "  subl %esp, %ecx\n"
    "  movl %edi, %esp\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

/* A caller-cleans function: the trampoline must see its arguments left behind. */
static int32_t __cdecl AddThree(int32_t a, int32_t b, int32_t c) { return a + b + c; }

struct ExportEntry {
  unsigned ordinal;
  const char *name;
  unsigned argument_bytes;
};

#define ORV_ENTRY(ordinal, name, bytes) {ordinal, #name, bytes},
static const struct ExportEntry kExports[ORV_EXPORT_COUNT] = {ORV_EXPORT_LIST(ORV_ENTRY)};
#undef ORV_ENTRY

static FARPROC ByOrdinal(HMODULE module, unsigned ordinal) {
  return GetProcAddress(module, (LPCSTR)(uintptr_t)ordinal);
}

/* The registry exports, resolved by ordinal, as __stdcall pointers. */
struct Exports {
#define ORV_FIELD(ordinal, name, bytes) __typeof__(&name) name;
  ORV_EXPORT_LIST(ORV_FIELD)
#undef ORV_FIELD
};

static void ResolveExports(HMODULE module, struct Exports *x) {
#define ORV_RESOLVE(ordinal, name, bytes) \
  x->name = (__typeof__(&name))(void (*)(void))ByOrdinal(module, ordinal);
  ORV_EXPORT_LIST(ORV_RESOLVE)
#undef ORV_RESOLVE
}

static void CheckNamesAndOrdinals(HMODULE module) {
  for (int i = 0; i < ORV_EXPORT_COUNT; ++i) {
    FARPROC by_name = GetProcAddress(module, kExports[i].name);
    FARPROC by_ordinal = ByOrdinal(module, kExports[i].ordinal);
    CHECK(by_name != NULL, "%s not found by name", kExports[i].name);
    CHECK(by_ordinal != NULL, "ordinal %u not found", kExports[i].ordinal);
    CHECK(by_name == by_ordinal, "%s and ordinal %u differ", kExports[i].name,
          kExports[i].ordinal);
    for (int j = 0; j < i && by_name != NULL; ++j) {
      CHECK(by_name != GetProcAddress(module, kExports[j].name), "%s and %s share an address",
            kExports[i].name, kExports[j].name);
    }
    /* Only the plain name is exported, never the decorated one. */
    char decorated[80];
    snprintf(decorated, sizeof decorated, "%s@%u", kExports[i].name, kExports[i].argument_bytes);
    CHECK(GetProcAddress(module, decorated) == NULL, "%s is exported", decorated);
    snprintf(decorated, sizeof decorated, "_%s@%u", kExports[i].name,
             kExports[i].argument_bytes);
    CHECK(GetProcAddress(module, decorated) == NULL, "%s is exported", decorated);
  }
  CHECK(ByOrdinal(module, ORV_FIRST_ORDINAL - 1) == NULL, "ordinal 9 exists");
  CHECK(ByOrdinal(module, ORV_FIRST_ORDINAL + ORV_EXPORT_COUNT) == NULL, "ordinal 26 exists");
}

/* Each export once through the trampoline, with arguments whose outcome is
 * fixed without a registry: a null handle, a null list, names the directory
 * does not hold. The drift must be 0 and the result the documented one. */
static void CheckCalleeRemovesArguments(HMODULE module, ORVDIR_CONTEXT context) {
  int32_t drift = -1;
  const uint32_t three[3] = {1, 2, 3};
  CHECK(CallAndMeasure((AnyFunction)AddThree, three, 3, &drift) == 6, "control result");
  CHECK(drift == 12, "the trampoline saw drift %ld for a caller-cleans function", (long)drift);

  static const char kKey[] = "SOFTWARE";
  static const char kValue[] = "Name";
  uint8_t data[4] = {1, 2, 3, 4};
  uint8_t type = 0x5A;
  uint16_t length = 4;
  void *list = (void *)0x5A5A5A5A;
  TKORV_HANDLE handle = (TKORV_HANDLE)0x5A5A5A5A;
  const uint32_t ctx = context;
#define P(x) ((uint32_t)(uintptr_t)(x))
  const struct {
    unsigned ordinal;
    uint32_t args[6];
    int32_t expected;
  } cases[ORV_EXPORT_COUNT] = {
      {10, {ctx, P("NoSuchClass")}, TKORV_ERR_NO_SUCH_CLASS},
      {11, {0, P(kKey)}, TKORV_ERR_FAILED},
      {12, {0, P(kKey)}, TKORV_ERR_FAILED},
      {13, {0, P(kKey), P(kValue)}, TKORV_ERR_FAILED},
      {14, {0, P(kKey), P(kValue), P(data), 212, P(&length)}, TKORV_ERR_BAD_VALUE_TYPE},
      {15, {0, P(kKey), P(kValue), P(data), P(&type), P(&length)}, TKORV_ERR_FAILED},
      {16, {0, P(kKey), P(kValue), 212, 0}, TKORV_ERR_BAD_VALUE_TYPE},
      {17, {0, P(kKey), P(kValue), P(&type), P(&list), P(&length)}, TKORV_ERR_FAILED},
      {18, {0}, TKORV_OK},
      {19, {0, P(&list)}, TKORV_ERR_FAILED},
      {20, {0}, TKORV_OK},
      {21, {0, P(kKey), P(&list)}, TKORV_ERR_FAILED},
      {22, {0}, TKORV_OK},
      {23, {ctx, P("NoSuchObject"), P(&handle), 0}, TKORV_ERR_NO_SUCH_OBJECT},
      {24, {0}, TKORV_ERR_FAILED},
      {25, {ctx, P("NoSuchObject")}, ORVDIR_ERR_NO_SUCH_OBJECT},
  };
#undef P
  for (int i = 0; i < ORV_EXPORT_COUNT; ++i) {
    const struct ExportEntry *entry = &kExports[cases[i].ordinal - ORV_FIRST_ORDINAL];
    drift = -1;
    int32_t result = CallAndMeasure((AnyFunction)ByOrdinal(module, entry->ordinal),
                                    cases[i].args, entry->argument_bytes / 4, &drift);
    CHECK(drift == 0, "%s left %ld bytes on the stack", entry->name, (long)drift);
    CHECK(result == cases[i].expected, "%s returned %ld, expected %ld", entry->name,
          (long)result, (long)cases[i].expected);
  }
  /* A failed handle check writes no out argument. */
  CHECK(type == 0x5A && length == 4, "an out argument was written");
  CHECK(list == (void *)0x5A5A5A5A, "a list pointer was written");
  CHECK(memcmp(data, "\1\2\3\4", 4) == 0, "the data buffer was written");
}

static int32_t CountKeys(const struct Exports *x, TKORV_HANDLE h) {
  KeyListNode *keys = NULL;
  if (x->TKORVEnumKeys(h, &keys) != 0) return -1;
  int32_t count = 0;
  for (const KeyListNode *k = keys; k != NULL; k = k->next) ++count;
  CHECK(x->TKORVFreeEnumKeys(keys) == 0, "freeing the key list");
  return count;
}

/* A registry used through the pointers many times over; locals on this
 * frame must survive every call. */
static void UseRegistry(const struct Exports *x, ORVDIR_CONTEXT context) {
  CHECK(OrvDirCreateClass(context, "Host") == 0, "creating the class");
  CHECK(x->TKORVUpdateSchemaClass(context, "Host") == 0, "extending the class");
  CHECK(x->TKORVUpdateSchemaClass(context, "Host") == TKORV_ERR_ALREADY_IN_CLASS,
        "extending it again");
  CHECK(OrvDirCreateObject(context, "Single", "Host") == 0, "creating an object");
  CHECK(OrvDirCreateObject(context, "Multi", "Host") == 0, "creating an object");

  TKORV_HANDLE single = NULL;
  TKORV_HANDLE multi = NULL;
  CHECK(x->TKORVOpen(context, "Single", &single, 0) == 0 && single != NULL, "opening");
  CHECK(x->TKORVOpen(context, "Multi", &multi, TKORV_OPEN_MULTI_VALUE) == 0 && multi != NULL,
        "opening in multi-value mode");

  enum { kRounds = 400, kKeys = 8 };
  const uint32_t guard = 0xC0FFEE11u;
  for (uint32_t round = 0; round < kRounds; ++round) {
    char key[32];
    char value[32];
    snprintf(key, sizeof key, "Software\\K%u", (unsigned)(round % kKeys));
    snprintf(value, sizeof value, "v%u", (unsigned)round);
    uint32_t written = round * 2654435761u;
    uint16_t length = sizeof written;
    if (round < kKeys) CHECK(x->TKORVCreateKey(single, key) == 0, "creating %s", key);
    CHECK(x->TKORVWriteValue(single, key, value, &written, TKORV_TYPE_FIRST + round % 4,
                             &length) == 0,
          "writing %s\\%s", key, value);

    uint32_t read = 0;
    uint8_t type = 0;
    length = sizeof read;
    CHECK(x->TKORVGetValue(single, key, value, &read, &type, &length) == 0, "reading %s", value);
    CHECK(read == written && length == sizeof read && type == TKORV_TYPE_FIRST + round % 4,
          "%s read back as %lu", value, (unsigned long)read);

    uint8_t one = 1, two = 2;
    ValueListNode second = {&two, 1, 0, NULL};
    ValueListNode first = {&one, 1, 0, &second};
    CHECK(x->TKORVWriteMultiValue(multi, key, "Pair", TKORV_TYPE_LAST, &first) == 0,
          "writing two instances");
    ValueListNode *got = NULL;
    uint16_t count = 0;
    type = 0;
    CHECK(x->TKORVGetMultiValue(multi, key, "Pair", &type, &got, &count) == 0 && count == 2 &&
              got != NULL && got->next != NULL && *(uint8_t *)got->data == 1 &&
              *(uint8_t *)got->next->data == 2 && type == TKORV_TYPE_LAST,
          "reading two instances of %s", key);
    CHECK(x->TKORVFreeValueList(got) == 0, "freeing the instances");

    if (round % 50 == 49) {
      ValueInfoNode *values = NULL;
      CHECK(x->TKORVEnumValues(single, key, &values) == 0 && values != NULL, "listing values");
      CHECK(x->TKORVFreeEnumValues(values) == 0, "freeing the value list");
      CHECK(x->TKORVDeleteValue(single, key, value) == 0, "deleting %s", value);
      CHECK(x->TKORVDeleteValue(single, key, value) == TKORV_ERR_VALUE_NOT_FOUND,
            "deleting %s again", value);
    }
  }
  CHECK(guard == 0xC0FFEE11u, "a local of the caller was overwritten");
  CHECK(CountKeys(x, single) == kKeys, "the keys of the registry");
  CHECK(x->TKORVDeleteKey(single, "Software") == 0, "deleting the tree");
  CHECK(CountKeys(x, single) == 0, "no keys after deleting the tree");
  CHECK(x->TKORVClose(single) == 0, "closing");
  CHECK(x->TKORVClose(multi) == 0, "closing the multi-value registry");
  CHECK(x->TKORVClose(single) == TKORV_ERR_FAILED, "a closed handle fails the check");

  CHECK(x->TKORVZero(context, "Multi") == 0, "emptying the streams");
  CHECK(x->TKORVOpen(context, "Multi", &multi, 0) == 0, "reopening");
  CHECK(CountKeys(x, multi) == 0, "an emptied registry has no keys");
  CHECK(x->TKORVClose(multi) == 0, "closing");
}

int main(void) {
  HMODULE module = LoadLibraryA("ORVDLL95.dll");
  CHECK(module != NULL, "LoadLibraryA failed with %lu", GetLastError());
  if (module == NULL) return check_finish("windows_load_exports");

  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(":memory:", &context) == 0, "creating a context");

  CheckNamesAndOrdinals(module);
  CheckCalleeRemovesArguments(module, context);
  struct Exports exports;
  ResolveExports(module, &exports);
  UseRegistry(&exports, context);

  /* The module unloads and loads again; its start-up runs again. */
  CHECK(FreeLibrary(module), "FreeLibrary failed");
  CHECK(GetModuleHandleA("ORVDLL95.dll") == NULL, "the module stayed loaded");
  module = LoadLibraryA("ORVDLL95.dll");
  CHECK(module != NULL, "loading again failed");
  if (module != NULL) {
    ResolveExports(module, &exports);
    TKORV_HANDLE h = NULL;
    CHECK(exports.TKORVOpen(context, "Single", &h, 0) == 0, "opening after a reload");
    CHECK(CountKeys(&exports, h) == 0, "the registry after a reload");
    CHECK(exports.TKORVClose(h) == 0, "closing after a reload");
    FreeLibrary(module);
  }
  CHECK(OrvDirFreeContext(context) == 0, "freeing the context");
  return check_finish("windows_load_exports");
}
