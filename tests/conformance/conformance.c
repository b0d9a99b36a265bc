/*
 * conformance.c - the sixteen exports as a C caller sees them.
 *
 * Runs against one directory backend, named by the first argument:
 *   conformance memory          a private ":memory:" directory
 *   conformance local [BASE]    a fresh local tree in a new folder under BASE
 *                               (default: $TMPDIR or /tmp)
 *   conformance tree TREE       any other tree string, e.g. an ldap:// URL
 * On the local tree it also reads the stream value files,
 * TREE/objects/<enc(object)>/values/<enc(attribute)>, and checks their bytes.
 *
 * Prints one line per failed check and ends with "N passed, N failed".
 */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <ftw.h>
#include <unistd.h>
#endif

#include "orvdir.h"
#include "tkorv.h"

#if defined(_WIN32)
#include <direct.h>
#include <process.h>
/* mingw has no mkdtemp: the six X's become digits from the process id and
 * a counter, and _mkdir refuses a name that exists. */
static char *mkdtemp(char *pattern) {
  /* The pattern is changed in place, so it must be writable and end in six X's; a shorter or
     different ending is refused with EINVAL before anything is written. */
  size_t n = strlen(pattern);
  if (n < 6 || strcmp(pattern + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return NULL;
  }
  /* The attempt number fills the last three digits and the process id the ones above. Process 1234
     on attempt 5 gives 1234005, reduced modulo 1000000 to 234005. Below 1000 attempts no number
     repeats within one call. */
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    snprintf(pattern + n - 6, 7, "%06u", ((unsigned)_getpid() * 1000u + attempt) % 1000000u);
    if (_mkdir(pattern) == 0) return pattern;
    /* Only a name that is already taken is worth another try; other errors, such as a missing
       parent folder, would come back on each attempt. */
    if (errno != EEXIST) return NULL;
  }
  return NULL;
}
#endif

/* ---- checks ------------------------------------------------------------ */

static int g_passed;
/* Besides the closing line, this count decides the exit status and whether the local tree is kept
   after the run. */
static int g_failed;
/* Each test sets this before its checks, and some change it midway; a failure line prints it in
   brackets. A check made before the next assignment is reported under the previous group. */
static const char *g_group = "";

/* A failed check is counted and printed, and the test goes on. Code that follows a pointer after a
   check therefore needs a guard of its own. */
static void check(int ok, int line, const char *fmt, ...) {
  if (ok) {
    ++g_passed;
    return;
  }
  ++g_failed;
  printf("FAIL line %d [%s]: ", line, g_group);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  printf("\n");
}

/* The comparison with 0 turns pointers and wide integers into a plain 0 or 1. The message
   arguments are ordinary function arguments, evaluated on a pass too, so they must be valid in
   both cases. */
#define CHECK(cond, ...) check((cond) != 0, __LINE__, __VA_ARGS__)
/* Both values are copied once, so an export call given as an argument runs a single time. The
   do-while makes the macro one statement, and __LINE__ names the line of the caller. */
#define CHECK_RC(got, want, what)                                                      \
  do {                                                                                 \
    long got_ = (long)(got), want_ = (long)(want);                                     \
    check(got_ == want_, __LINE__, "%s: got %ld, want %ld", (what), got_, want_);      \
  } while (0)

/* ---- the directory under test ------------------------------------------ */

static const char *kDataAttribute = TKORV_DATA_ATTRIBUTE;
static const char *kIndexAttribute = TKORV_INDEX_ATTRIBUTE;
/* Four classes cover the ways an object can relate to the two streams: both attributes, Data
   alone, Index alone, and neither. set_up creates them and adds the attributes. */
static const char *kRegistryClass = "Registry Holder";
static const char *kDataOnlyClass = "Data Only";
static const char *kIndexOnlyClass = "Index Only";
static const char *kPlainClass = "Plain";

/* Made by set_up and freed by main after the last test; the tests in between share it. */
static ORVDIR_CONTEXT g_context;
static char g_tree[4096]; /* the local tree's folder; empty for memory */
/* Grows with each object and is not reset, so no two calls of new_object in a run ask for the same
   name. */
static int g_object_counter;

/* g_tree is filled for the "local" argument alone. With "tree" it stays empty even if the string
   names a folder, so the checks on files are skipped there. */
static int local(void) { return g_tree[0] != '\0'; }

/* A fresh object name of the class, created in the directory. */
static const char *new_object(const char *class_name) {
  /* The names live in a ring of 64 static buffers. A returned pointer stays good until 64 more
     objects have been made; object 64 reuses the buffer of object 0. */
  static char names[64][32];
  char *name = names[g_object_counter % 64];
  snprintf(name, sizeof names[0], "reg%d", g_object_counter++);
  int32_t rc = OrvDirCreateObject(g_context, name, class_name);
  CHECK_RC(rc, 0, "OrvDirCreateObject");
  return name;
}

/* Lists one attribute in a class through a class modification. */
static int32_t add_to_class(const char *class_name, const char *attribute) {
  /* The steps form a chain in which the first failing code stops the later calls and is returned.
     Once the buffer is allocated it is freed on success and on failure, and the result of that
     free does not replace the code. */
  ORVDIR_REQUEST buffer = NULL;
  int32_t rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &buffer);
  if (rc != 0) return rc;
  rc = OrvDirInitRequestBuffer(g_context, ORVDIR_OP_MODIFY_CLASS, buffer);
  if (rc == 0) rc = OrvDirPutClassItem(g_context, buffer, attribute);
  if (rc == 0) rc = OrvDirModifyClass(g_context, class_name, buffer);
  OrvDirFreeRequestBuffer(buffer);
  return rc;
}

/* Opens a registry on a fresh object of the registry class. */
static TKORV_HANDLE open_new(uint32_t flags, const char **object_out) {
  /* If the open fails, the failure is counted and the handle is returned as it stands. The caller
     gets the object name as well when it means to reopen the registry or look at its files. */
  const char *object = new_object(kRegistryClass);
  TKORV_HANDLE h = NULL;
  int32_t rc = TKORVOpen(g_context, object, &h, flags);
  CHECK_RC(rc, 0, "TKORVOpen of a fresh object");
  if (object_out != NULL) *object_out = object;
  return h;
}

/* Used where a registry must be seen through a new handle, often in the other mode: flags 0 give
   single-value mode and 1 multi-value mode. */
static TKORV_HANDLE reopen(const char *object, uint32_t flags) {
  TKORV_HANDLE h = NULL;
  int32_t rc = TKORVOpen(g_context, object, &h, flags);
  CHECK_RC(rc, 0, "TKORVOpen again");
  return h;
}

/* ---- the value files of the local tree ---------------------------------- */

static void encode_name(const char *name, char *out, size_t cap) {
  /* Letters, digits, '_' and '-' stay, and other bytes become '%' with two capital hex digits: "a
     b" turns into "a%20b". The loop stops while four bytes are left, room for one escape and the
     terminator. Reading through unsigned char keeps bytes from 0x80 up to two digits. */
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p != 0 && n + 4 < cap; ++p) {
    int keep = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
               (*p >= '0' && *p <= '9') || *p == '_' || *p == '-';
    if (keep) {
      out[n++] = (char)*p;
    } else {
      n += (size_t)snprintf(out + n, cap - n, "%%%02X", *p);
    }
  }
  out[n] = '\0';
}

static void value_path(const char *object, const char *attribute, char *out, size_t cap) {
  /* Object and attribute are encoded separately before they are joined. A slash inside a name
     becomes %2F and so cannot add a folder level to the path. */
  char eo[512], ea[512];
  encode_name(object, eo, sizeof eo);
  encode_name(attribute, ea, sizeof ea);
  snprintf(out, cap, "%s/objects/%s/values/%s", g_tree, eo, ea);
}

/* The whole stream value, or -1 when it cannot be read. */
static long read_stream(const char *object, const char *attribute, unsigned char *buffer,
                        size_t cap) {
  /* The return value is the number of bytes read, capped at the buffer size, so the buffer must be
     larger than the stream for the count to be its length. Several tests call this while the
     registry is open, and so depend on each export's changes being in the file when it returns. */
  char path[8192];
  value_path(object, attribute, path, sizeof path);
  FILE *f = fopen(path, "rb");
  if (f == NULL) return -1;
  size_t n = fread(buffer, 1, cap, f);
  fclose(f);
  return (long)n;
}

static int write_stream(const char *object, const char *attribute, const unsigned char *bytes,
                        size_t n) {
  /* Opening with "wb" cuts the file to nothing first, so the bytes replace the whole stream, and a
     length of 0 empties it. The tests close their registry before calling this. */
  char path[8192];
  value_path(object, attribute, path, sizeof path);
  FILE *f = fopen(path, "wb");
  if (f == NULL) return -1;
  size_t written = fwrite(bytes, 1, n, f);
  fclose(f);
  return written == n ? 0 : -1;
}

/* Put together byte by byte, so the result does not depend on the machine's byte order and the
   pointer need not be aligned; callers pass bytes + 2. The bytes FE FF FF FF give 0xFFFFFFFE,
   which is -2. */
static int32_t le32(const unsigned char *p) {
  return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                   ((uint32_t)p[3] << 24));
}

/* ---- helpers over the exports ------------------------------------------ */

static int32_t put_string(TKORV_HANDLE h, const char *key, const char *value, const char *text) {
  /* The stored length leaves out the terminator, so a reader has to add its own; get_string does
     so by clearing its buffer. */
  uint16_t length = (uint16_t)strlen(text);
  return TKORVWriteValue(h, key, value, text, 208, &length);
}

/* Reads a value as a string; returns the export's code. */
static int32_t get_string(TKORV_HANDLE h, const char *key, const char *value, char *out,
                          size_t cap) {
  uint8_t type = 0;
  /* One byte is held back from the call. As the whole buffer is zeroed first, the result is a
     terminated string even when the value fills the offered room: a 16-byte buffer accepts at most
     15 bytes. */
  uint16_t length = (uint16_t)(cap - 1);
  memset(out, 0, cap);
  return TKORVGetValue(h, key, value, out, &type, &length);
}

/* A null list, which is how an empty registry is reported, counts as 0. */
static int count_keys(KeyListNode *list) {
  int n = 0;
  for (; list != NULL; list = list->next) ++n;
  return n;
}

/* Counts nodes, so a value with several instances adds one for each of them. */
static int count_values(ValueInfoNode *list) {
  int n = 0;
  for (; list != NULL; list = list->next) ++n;
  return n;
}

/* The key names of EnumKeys joined with '|'. */
static void joined_keys(TKORV_HANDLE h, char *out, size_t cap) {
  /* The names are joined in the order of the list, which lets one string comparison check both the
     set of keys and their sorting. */
  KeyListNode *list = NULL;
  int32_t rc = TKORVEnumKeys(h, &list);
  CHECK_RC(rc, 0, "TKORVEnumKeys");
  out[0] = '\0';
  for (KeyListNode *n = list; n != NULL; n = n->next) {
    /* strncat adds a terminator beyond its count, hence the - 1. A result too long for the buffer
       is cut short and would fail the caller's comparison. */
    if (out[0] != '\0') strncat(out, "|", cap - strlen(out) - 1);
    strncat(out, n->name, cap - strlen(out) - 1);
  }
  TKORVFreeEnumKeys(list);
}

/* The data of a value's instances by GetMultiValue, joined with '|'. */
static int32_t joined_multi(TKORV_HANDLE h, const char *key, const char *value, char *out,
                            size_t cap, uint16_t *count) {
  /* Starts null so that after a refused call the loop and the free below see an empty list; out is
     then an empty string. */
  ValueListNode *list = NULL;
  uint8_t type = 0;
  int32_t rc = TKORVGetMultiValue(h, key, value, &type, &list, count);
  out[0] = '\0';
  for (ValueListNode *n = list; n != NULL; n = n->next) {
    if (out[0] != '\0') strncat(out, "|", cap - strlen(out) - 1);
    /* The data is bounded by its own length and by the room left, since a node need not end in a
       zero byte. With a 16-byte buffer, "abc", an empty instance and 512 bytes of 'Z' give "abc||"
       and ten Zs. */
    size_t room = cap - strlen(out) - 1;
    strncat(out, (const char *)n->data, n->length < room ? n->length : room);
  }
  TKORVFreeValueList(list);
  return rc;
}

static int32_t write_multi(TKORV_HANDLE h, const char *key, const char *value,
                           const char *const *items, int n) {
  /* The list lives on this stack frame for the length of the call, and n must not exceed 8. */
  ValueListNode nodes[8];
  for (int i = 0; i < n; ++i) {
    nodes[i].data = (void *)items[i];
    nodes[i].length = (uint16_t)strlen(items[i]);
    nodes[i].sequence = 0xBEEF; /* not read */
    nodes[i].next = i + 1 < n ? &nodes[i + 1] : NULL;
  }
  /* With n equal to 0 a null pointer is passed, the form an empty list takes. */
  return TKORVWriteMultiValue(h, key, value, 208, n > 0 ? &nodes[0] : NULL);
}

/* ---- Interface frame ---------------------------------------------------- */

/* Every export that takes a handle refuses a null, a made-up and a closed
 * handle with -1 and writes no out argument. */
static void test_handle_check(void) {
  g_group = "handle check";
  const char *object = NULL;
  /* Opened in multi-value mode, so the two multi-value exports have no reason to refuse other than
     the handle. */
  TKORV_HANDLE closed = open_new(1, &object);
  CHECK_RC(TKORVClose(closed), 0, "TKORVClose");
  /* Zeroed memory that belongs to the test, so a library that looked inside this pointer would
     read valid storage and find no registry there. */
  long made_up_storage[64] = {0};
  TKORV_HANDLE bad[3] = {NULL, (TKORV_HANDLE)(void *)made_up_storage, closed};
  const char *bad_name[3] = {"null handle", "made-up handle", "closed handle"};

  for (int i = 0; i < 3; ++i) {
    TKORV_HANDLE h = bad[i];
    /* The out arguments start with recognisable values, and the list heads point at buffer. After
       the ten calls any difference shows that a refused call wrote through one of them. */
    char buffer[16] = "untouched";
    uint8_t type = 77;
    uint16_t length = 9;
    uint16_t count = 55;
    ValueListNode *vlist = (ValueListNode *)(void *)buffer;
    KeyListNode *klist = (KeyListNode *)(void *)buffer;
    ValueInfoNode *ilist = (ValueInfoNode *)(void *)buffer;
    ValueListNode node = {buffer, 3, 0, NULL};

    /* C leaves the order in which these initialisers run open. That does no harm here, because
       each call must be refused and change nothing. */
    struct {
      const char *what;
      int32_t rc;
    } calls[] = {
        {"TKORVCreateKey", TKORVCreateKey(h, "K")},
        {"TKORVDeleteKey", TKORVDeleteKey(h, "K")},
        {"TKORVDeleteValue", TKORVDeleteValue(h, "K", "V")},
        {"TKORVWriteValue", TKORVWriteValue(h, "K", "V", "abc", 208, &length)},
        {"TKORVGetValue", TKORVGetValue(h, "K", "V", buffer, &type, &length)},
        {"TKORVWriteMultiValue", TKORVWriteMultiValue(h, "K", "V", 208, &node)},
        {"TKORVGetMultiValue", TKORVGetMultiValue(h, "K", "V", &type, &vlist, &count)},
        {"TKORVEnumKeys", TKORVEnumKeys(h, &klist)},
        {"TKORVEnumValues", TKORVEnumValues(h, "K", &ilist)},
        {"TKORVClose", TKORVClose(h)},
    };
    for (size_t c = 0; c < sizeof calls / sizeof calls[0]; ++c) {
      char what[128];
      snprintf(what, sizeof what, "%s with a %s", calls[c].what, bad_name[i]);
      CHECK_RC(calls[c].rc, TKORV_ERR_FAILED, what);
    }
    CHECK(strcmp(buffer, "untouched") == 0 && type == 77 && length == 9 && count == 55,
          "out arguments written for a %s", bad_name[i]);
    CHECK((void *)vlist == buffer && (void *)klist == buffer && (void *)ilist == buffer,
          "list heads written for a %s", bad_name[i]);
  }

  /* The value type is tested before the handle. */
  uint16_t length = 3;
  /* Accepted types run from 208 to 211, so 212 and 207 are the nearest wrong ones. With a null
     handle two refusals are possible, and the code tells which test came first. */
  CHECK_RC(TKORVWriteValue(NULL, "K", "V", "abc", 212, &length), TKORV_ERR_BAD_VALUE_TYPE,
           "TKORVWriteValue type 212, null handle");
  CHECK_RC(TKORVWriteMultiValue(NULL, "K", "V", 207, NULL), TKORV_ERR_BAD_VALUE_TYPE,
           "TKORVWriteMultiValue type 207, null handle");

  /* The registry behind a closed handle is still there for a new handle. */
  TKORV_HANDLE h = reopen(object, 0);
  CHECK_RC(TKORVCreateKey(h, "K"), 0, "TKORVCreateKey after reopen");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* Names are upper-cased copies: the caller's strings stay as they were, and
 * names longer than their fields are refused before anything changes. */
static void test_names(void) {
  g_group = "names";
  TKORV_HANDLE h = open_new(1, NULL);
  /* Writable arrays, not string literals, so an export that capitalised the name in place would be
     caught by the comparison below. */
  char key[] = "software\\vendor";
  char value[] = "colour";
  CHECK_RC(put_string(h, key, value, "red"), 0, "TKORVWriteValue lower-case");
  CHECK(strcmp(key, "software\\vendor") == 0 && strcmp(value, "colour") == 0,
        "the caller's names were written");
  char out[16];
  /* Looking the value up in capitals after writing it in lower case shows that both calls bring
     names to the same form. */
  CHECK_RC(get_string(h, "SOFTWARE\\VENDOR", "COLOUR", out, sizeof out), 0,
           "TKORVGetValue in capitals");
  CHECK(strcmp(out, "red") == 0, "read back '%s'", out);
  char listed[256];
  joined_keys(h, listed, sizeof listed);
  CHECK(strcmp(listed, "SOFTWARE\\VENDOR") == 0, "stored key name '%s'", listed);
  ValueInfoNode *values = NULL;
  CHECK_RC(TKORVEnumValues(h, key, &values), 0, "TKORVEnumValues");
  CHECK(values != NULL && strcmp(values->name, "COLOUR") == 0, "stored value name");
  TKORVFreeEnumValues(values);

  /* Null names are empty names. */
  CHECK_RC(TKORVCreateKey(h, NULL), 0, "TKORVCreateKey(null)");
  CHECK_RC(TKORVCreateKey(h, ""), TKORV_ERR_KEY_EXISTS, "TKORVCreateKey('') after null");
  CHECK_RC(put_string(h, "N", NULL, "x"), 0, "TKORVWriteValue null value name");
  CHECK_RC(get_string(h, "N", "", out, sizeof out), 0, "TKORVGetValue '' value name");

  /* The longest names that fit are 127 bytes for a key and 63 for a value, one less than 128 and
     64 because of the terminator. The second name of each pair is one byte longer. */
  char key127[128], key128[129], value63[64], value64[65];
  memset(key127, 'k', 127);
  key127[127] = '\0';
  memset(key128, 'k', 128);
  key128[128] = '\0';
  memset(value63, 'v', 63);
  value63[63] = '\0';
  memset(value64, 'v', 64);
  value64[64] = '\0';

  CHECK_RC(put_string(h, key127, value63, "edge"), 0, "write with 127/63-byte names");
  CHECK_RC(get_string(h, key127, value63, out, sizeof out), 0, "read with 127/63-byte names");
  CHECK(strcmp(out, "edge") == 0, "127-byte key read back '%s'", out);

  /* Every export refuses an over-long name and changes nothing. */
  uint16_t length = 4;
  uint8_t type = 0;
  uint16_t count = 9;
  ValueListNode *vlist = NULL;
  ValueInfoNode *ilist = NULL;
  ValueListNode node = {"long", 4, 0, NULL};
  struct {
    const char *what;
    int32_t rc;
  } calls[] = {
      {"TKORVCreateKey 128-byte key", TKORVCreateKey(h, key128)},
      {"TKORVDeleteKey 128-byte key", TKORVDeleteKey(h, key128)},
      {"TKORVDeleteValue 128-byte key", TKORVDeleteValue(h, key128, value63)},
      {"TKORVDeleteValue 64-byte value", TKORVDeleteValue(h, key127, value64)},
      {"TKORVWriteValue 128-byte key", TKORVWriteValue(h, key128, "V", "long", 208, &length)},
      {"TKORVWriteValue 64-byte value", TKORVWriteValue(h, "K", value64, "long", 208, &length)},
      {"TKORVGetValue 128-byte key", TKORVGetValue(h, key128, "V", out, &type, &length)},
      {"TKORVGetValue 64-byte value", TKORVGetValue(h, key127, value64, out, &type, &length)},
      {"TKORVWriteMultiValue 128-byte key", TKORVWriteMultiValue(h, key128, "V", 208, &node)},
      {"TKORVWriteMultiValue 64-byte value", TKORVWriteMultiValue(h, "K", value64, 208, &node)},
      {"TKORVGetMultiValue 128-byte key",
       TKORVGetMultiValue(h, key128, "V", &type, &vlist, &count)},
      {"TKORVGetMultiValue 64-byte value",
       TKORVGetMultiValue(h, "K", value64, &type, &vlist, &count)},
      {"TKORVEnumValues 128-byte key", TKORVEnumValues(h, key128, &ilist)},
  };
  for (size_t c = 0; c < sizeof calls / sizeof calls[0]; ++c) {
    CHECK_RC(calls[c].rc, TKORV_ERR_FAILED, calls[c].what);
  }
  CHECK(length == 4 && count == 9 && vlist == NULL && ilist == NULL,
        "out arguments written for an over-long name");
  joined_keys(h, listed, sizeof listed);
  /* The expected list is 127 capital Ks, then N, then SOFTWARE\VENDOR, in sorted order; strcpy
     supplies the terminator. A key named plain "K" would mean that one of the refused writes with
     a 64-byte value name had left something behind. */
  char want[512];
  memset(want, 'K', 127);
  strcpy(want + 127, "|N|SOFTWARE\\VENDOR");
  CHECK(strcmp(listed, want) == 0, "keys after refused names: '%s'", listed);
  CHECK_RC(get_string(h, key127, value63, out, sizeof out), 0, "value kept after refusals");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

static void test_schema_and_zero(void) {
  g_group = "TKORVUpdateSchemaClass";
  CHECK_RC(TKORVUpdateSchemaClass(g_context, "No Such Class"), TKORV_ERR_NO_SUCH_CLASS,
           "missing class");
  CHECK_RC(OrvDirCreateClass(g_context, "Fresh Class"), 0, "OrvDirCreateClass");
  /* The first update adds the registry's attributes to the class, and repeating it is reported by
     a code of its own. Callers that run it at each start must therefore expect that code. */
  CHECK_RC(TKORVUpdateSchemaClass(g_context, "Fresh Class"), 0, "first update");
  CHECK_RC(TKORVUpdateSchemaClass(g_context, "Fresh Class"), TKORV_ERR_ALREADY_IN_CLASS,
           "second update");
  /* The updated class holds registries. */
  const char *object = "fresh-class-object";
  CHECK_RC(OrvDirCreateObject(g_context, object, "Fresh Class"), 0, "OrvDirCreateObject");
  TKORV_HANDLE h = NULL;
  CHECK_RC(TKORVOpen(g_context, object, &h, 0), 0, "TKORVOpen on the updated class");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  if (local()) {
    char path[8192];
    struct stat st;
    /* The doubled percent signs are for snprintf; the file name itself contains %3A and %20, the
       encoded colon and spaces. */
    snprintf(path, sizeof path, "%s/schema/attributes/ORV%%3ARegistry%%20Index", g_tree);
    CHECK(stat(path, &st) == 0, "schema file %s missing", path);
    /* The attribute file holds "flags syntax", the class file one encoded
     * attribute name per line, the object's class file the class name. */
    static const struct {
      const char *file;
      const char *holds;
    } kLayout[] = {
        {"schema/attributes/ORV%3ARegistry%20Data", "1 21"},
        {"schema/classes/Fresh%20Class", "ORV%3ARegistry%20Data"},
        {"schema/classes/Fresh%20Class", "ORV%3ARegistry%20Index"},
        {"objects/fresh-class-object/class", "Fresh Class"},
    };
    for (size_t i = 0; i < sizeof kLayout / sizeof kLayout[0]; ++i) {
      /* A file that cannot be opened leaves n at 0 and the text empty, so the check fails with the
         file's name and the run goes on. One byte of the array is kept for the terminator. */
      char text[1024] = "";
      snprintf(path, sizeof path, "%s/%s", g_tree, kLayout[i].file);
      FILE *f = fopen(path, "rb");
      size_t n = f != NULL ? fread(text, 1, sizeof text - 1, f) : 0;
      if (f != NULL) fclose(f);
      text[n] = '\0';
      CHECK(strstr(text, kLayout[i].holds) != NULL, "%s does not hold \"%s\" (holds \"%s\")",
            kLayout[i].file, kLayout[i].holds, text);
    }
  }

  g_group = "TKORVZero";
  CHECK_RC(TKORVZero(g_context, "no-such-object"), ORVDIR_ERR_NO_SUCH_OBJECT, "missing object");

  /* An object whose class lists the Index stream only: the open fails but
   * leaves the Index stream with a header, which Zero then empties. */
  const char *index_only = new_object(kIndexOnlyClass);
  /* The variable is given its own address, a non-null value that is no handle, so a null
     afterwards must have been written by the failed open. */
  h = (TKORV_HANDLE)(void *)&h;
  CHECK_RC(TKORVOpen(g_context, index_only, &h, 0), TKORV_ERR_NO_SUCH_ATTRIBUTE,
           "TKORVOpen without a Data attribute");
  CHECK(h == NULL, "handle variable not null after a failed open");
  unsigned char bytes[4096];
  if (local()) {
    long n = read_stream(index_only, kIndexAttribute, bytes, sizeof bytes);
    CHECK(n > 0, "Index stream before TKORVZero has %ld bytes", n);
  }
  /* TKORVZero succeeds although the object has no Data attribute; one stream is enough for it. */
  CHECK_RC(TKORVZero(g_context, index_only), 0, "object with an Index stream only");
  if (local()) {
    long n = read_stream(index_only, kIndexAttribute, bytes, sizeof bytes);
    CHECK_RC(n, 0, "Index stream bytes after TKORVZero");
  }

  /* After Zero the next open starts an empty registry. */
  const char *zeroed = NULL;
  h = open_new(0, &zeroed);
  CHECK_RC(TKORVCreateKey(h, "GONE"), 0, "TKORVCreateKey");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  CHECK_RC(TKORVZero(g_context, zeroed), 0, "TKORVZero of a registry");
  if (local()) {
    /* Both streams have to be 0 bytes long, with not even a header left. The reopen below shows
       that an open accepts empty streams and starts them afresh. */
    CHECK_RC(read_stream(zeroed, kDataAttribute, bytes, sizeof bytes), 0, "Data bytes");
    CHECK_RC(read_stream(zeroed, kIndexAttribute, bytes, sizeof bytes), 0, "Index bytes");
  }
  h = reopen(zeroed, 0);
  char listed[64];
  joined_keys(h, listed, sizeof listed);
  CHECK(listed[0] == '\0', "keys after TKORVZero: '%s'", listed);
  /* Success proves that the old key is gone from the index too, since a leftover entry would give
     TKORV_ERR_KEY_EXISTS. */
  CHECK_RC(TKORVCreateKey(h, "GONE"), 0, "TKORVCreateKey after TKORVZero");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* Pointers a caller must pass are checked: a null one is refused with -1 and
 * nothing changes; a list that never ends is refused too. */
static void test_bad_arguments(void) {
  g_group = "bad arguments";
  const char *object = new_object(kRegistryClass);
  /* The refused open leaves the object usable: the next line opens the same one. */
  CHECK_RC(TKORVOpen(g_context, object, NULL, 0), TKORV_ERR_FAILED, "TKORVOpen(null handle var)");
  TKORV_HANDLE h = reopen(object, 1);
  CHECK_RC(put_string(h, "K", "V", "kept"), 0, "TKORVWriteValue");
  char buffer[16];
  uint8_t type = 0;
  uint16_t length = sizeof buffer;
  uint16_t count = 0;
  ValueListNode *list = NULL;
  /* The two nodes point at each other, so following next never meets a null. The library has to
     notice this and refuse, or the call would not return. */
  ValueListNode cycle[2] = {{"a", 1, 0, &cycle[1]}, {"b", 1, 0, &cycle[0]}};
  struct {
    const char *what;
    int32_t rc;
  } calls[] = {
      {"TKORVWriteValue null length", TKORVWriteValue(h, "K", "V", "new", 208, NULL)},
      {"TKORVWriteValue null data", TKORVWriteValue(h, "K", "V", NULL, 208, &length)},
      {"TKORVGetValue null type", TKORVGetValue(h, "K", "V", buffer, NULL, &length)},
      {"TKORVGetValue null length", TKORVGetValue(h, "K", "V", buffer, &type, NULL)},
      {"TKORVGetValue null buffer", TKORVGetValue(h, "K", "V", NULL, &type, &length)},
      {"TKORVGetMultiValue null list head", TKORVGetMultiValue(h, "K", "V", &type, NULL, &count)},
      {"TKORVGetMultiValue null count", TKORVGetMultiValue(h, "K", "V", &type, &list, NULL)},
      {"TKORVWriteMultiValue endless list", TKORVWriteMultiValue(h, "K", "V", 208, &cycle[0])},
      {"TKORVEnumKeys null list head", TKORVEnumKeys(h, NULL)},
      {"TKORVEnumValues null list head", TKORVEnumValues(h, "K", NULL)},
  };
  for (size_t c = 0; c < sizeof calls / sizeof calls[0]; ++c) {
    CHECK_RC(calls[c].rc, TKORV_ERR_FAILED, calls[c].what);
  }
  char out[16];
  /* The calls above tried to write over this value, so reading "kept" shows that they stopped
     before removing or replacing the old record. */
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), 0, "TKORVGetValue");
  CHECK(strcmp(out, "kept") == 0, "value changed by refused calls: '%s'", out);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* ---- Opening and closing ----------------------------------------------- */

static void test_open_close(void) {
  g_group = "TKORVOpen";
  /* Multi-value mode comes from the low 16 bits of the flags. */
  struct {
    uint32_t flags;
    int multi;
  } modes[] = {{0, 0}, {65536, 0}, {0xFFFF0000u, 0}, {1, 1}, {0x8000, 1}, {0x10001, 1}};
  /* 65536 is 0x10000, whose low 16 bits are zero, so it means single-value mode; 0x10001 has the
     lowest bit set and means multi-value mode. 0x8000 shows that any low bit will do, not just the
     first. */
  for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    TKORV_HANDLE h = open_new(modes[i].flags, NULL);
    /* An empty list makes a handy probe for the mode: it stores nothing, returns 0 in multi-value
       mode and is refused otherwise. */
    int32_t rc = TKORVWriteMultiValue(h, "K", "V", 208, NULL);
    char what[64];
    snprintf(what, sizeof what, "TKORVWriteMultiValue with flags 0x%X", modes[i].flags);
    CHECK_RC(rc, modes[i].multi ? 0 : TKORV_ERR_NOT_MULTI_VALUE, what);
    CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  }

  /* Objects that cannot hold a registry; the handle variable ends up null. */
  const char *read_only_empty = new_object(kRegistryClass);
  CHECK_RC(OrvDirSetReadOnly(g_context, read_only_empty, 1), 0, "OrvDirSetReadOnly");
  const char *read_only_full = NULL;
  TKORV_HANDLE h = open_new(0, &read_only_full);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  CHECK_RC(OrvDirSetReadOnly(g_context, read_only_full, 1), 0, "OrvDirSetReadOnly");
  /* Each row pairs an object with the exact code its open must give, because callers tell these
     cases apart by the code. */
  struct {
    const char *what;
    const char *object;
    int32_t want;
  } failures[] = {
      {"missing object", "no-such-object", TKORV_ERR_NO_SUCH_OBJECT},
      {"class without either stream", new_object(kPlainClass), TKORV_ERR_NO_SUCH_ATTRIBUTE},
      {"class without the Data stream", new_object(kIndexOnlyClass),
       TKORV_ERR_NO_SUCH_ATTRIBUTE},
      {"class without the Index stream", new_object(kDataOnlyClass),
       TKORV_ERR_NO_SUCH_ATTRIBUTE},
      {"read-only object without values", read_only_empty, TKORV_ERR_NO_ACCESS},
      {"read-only object with values", read_only_full, TKORV_ERR_STREAM_REFUSED},
  };
  for (size_t i = 0; i < sizeof failures / sizeof failures[0]; ++i) {
    /* Set again for each row to a value that is not null, so that a null left by the previous
       failure cannot pass for this one. */
    h = (TKORV_HANDLE)(void *)&h;
    CHECK_RC(TKORVOpen(g_context, failures[i].object, &h, 0), failures[i].want,
             failures[i].what);
    CHECK(h == NULL, "handle variable not null: %s", failures[i].what);
  }

  /* A fresh registry, closed and opened again, keeps what was written. */
  const char *object = NULL;
  h = open_new(0, &object);
  CHECK_RC(put_string(h, "KEEP", "V", "kept"), 0, "TKORVWriteValue");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  /* A new handle reads from what was stored, so the value must have outlived the first handle. */
  h = reopen(object, 0);
  char out[16];
  CHECK_RC(get_string(h, "KEEP", "V", out, sizeof out), 0, "TKORVGetValue after reopen");
  CHECK(strcmp(out, "kept") == 0, "read back '%s'", out);

  g_group = "TKORVClose";
  CHECK_RC(TKORVClose(NULL), TKORV_ERR_FAILED, "null handle");
  CHECK_RC(TKORVClose(h), 0, "valid handle");
  CHECK_RC(TKORVClose(h), TKORV_ERR_FAILED, "second close");

  /* Two registries open at once: closing one leaves the other working. */
  const char *first_object = NULL;
  /* Guards against state shared between open registries: the first must still take writes and give
     reads once the second has gone, and its later write must survive its own close. */
  TKORV_HANDLE first = open_new(0, &first_object);
  TKORV_HANDLE second = open_new(0, NULL);
  CHECK_RC(put_string(first, "A", "V", "one"), 0, "write to the first");
  CHECK_RC(put_string(second, "B", "V", "two"), 0, "write to the second");
  CHECK_RC(TKORVClose(second), 0, "close the second");
  CHECK_RC(put_string(first, "A", "W", "three"), 0, "write to the first after");
  CHECK_RC(get_string(first, "A", "V", out, sizeof out), 0, "read the first");
  CHECK_RC(TKORVClose(first), 0, "close the first");
  first = reopen(first_object, 0);
  CHECK_RC(get_string(first, "A", "W", out, sizeof out), 0, "read the first after reopen");
  CHECK(strcmp(out, "three") == 0, "read back '%s'", out);
  CHECK_RC(TKORVClose(first), 0, "TKORVClose");
}

/* Stream bytes the local tree lets us check. */
static void test_stream_bytes(void) {
  if (!local()) return;
  g_group = "stream bytes";
  /* Room for the 1024 bytes before the first record and 21 whole slots of 712, more than this test
     uses. It is static to keep it off the stack. */
  static unsigned char bytes[16384];
  const char *object = NULL;
  TKORV_HANDLE h = open_new(0, &object);

  /* A fresh Data stream: slot size 712, then free-list word -1. */
  static const unsigned char fresh[6] = {0xC8, 0x02, 0xFF, 0xFF, 0xFF, 0xFF};
  long n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  CHECK(n == 6 && memcmp(bytes, fresh, 6) == 0, "fresh Data stream: %ld bytes", n);

  /* The first record goes to offset 1024. */
  CHECK_RC(TKORVCreateKey(h, "K1"), 0, "TKORVCreateKey K1");
  n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  CHECK_RC(n, 1024 + 712, "Data stream length after one record");
  /* While no slot is free, the word is minus the number of slots, less one: -1 for none, -2 for
     one, -4 for three. A value of zero or more is the number of the first free slot. */
  CHECK(le32(bytes + 2) == -2, "free-list word %d after one record", le32(bytes + 2));
  static const unsigned char key_record[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  CHECK(memcmp(bytes + 1024, key_record, 8) == 0 && memcmp(bytes + 1024 + 8, "K1", 3) == 0,
        "key record at offset 1024");

  /* Slot reuse: three records, free slots 1 then 0, append three more. */
  CHECK_RC(TKORVCreateKey(h, "K2"), 0, "TKORVCreateKey K2");
  CHECK_RC(TKORVCreateKey(h, "K3"), 0, "TKORVCreateKey K3");
  n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  CHECK(le32(bytes + 2) == -4, "free-list word %d after three records", le32(bytes + 2));
  CHECK_RC(TKORVDeleteKey(h, "K2"), 0, "TKORVDeleteKey K2");
  n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  /* A freed slot begins with the mark 1 in two bytes and then holds the previous free-list word:
     FC FF FF FF is -4. The stream's own word now names slot 1. */
  static const unsigned char freed1[6] = {0x01, 0x00, 0xFC, 0xFF, 0xFF, 0xFF};
  CHECK(memcmp(bytes + 1024 + 712, freed1, 6) == 0, "slot 1 after its free");
  CHECK(le32(bytes + 2) == 1, "free-list word %d after freeing slot 1", le32(bytes + 2));
  CHECK_RC(TKORVDeleteKey(h, "K1"), 0, "TKORVDeleteKey K1");
  n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  /* Slot 0 is freed next and takes over the old head, 1, so the chain runs from slot 0 to slot 1
     and then to -4, the end of the list. */
  static const unsigned char freed0[6] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  CHECK(memcmp(bytes + 1024, freed0, 6) == 0, "slot 0 after its free");
  CHECK(le32(bytes + 2) == 0, "free-list word %d after freeing slot 0", le32(bytes + 2));

  /* Freed slots are reused before the stream grows. K4 takes slot 0 and the word becomes 1; K5
     takes slot 1 and brings back -4; K6 finds nothing free, goes to the new slot 3, and the word
     drops to -5 for four slots. */
  struct {
    const char *key;
    int slot;
    int32_t word;
  } appends[] = {{"K4", 0, 1}, {"K5", 1, -4}, {"K6", 3, -5}};
  for (size_t i = 0; i < sizeof appends / sizeof appends[0]; ++i) {
    CHECK_RC(TKORVCreateKey(h, appends[i].key), 0, appends[i].key);
    n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
    const unsigned char *slot = bytes + 1024 + appends[i].slot * 712;
    /* The length is tested first, so the slot's bytes are looked at only if the stream reaches
       that far. The two leading zero bytes mark a slot in use, and the key name starts at byte 8. */
    CHECK(n >= 1024 + (appends[i].slot + 1) * 712 && slot[0] == 0 && slot[1] == 0 &&
              strcmp((const char *)slot + 8, appends[i].key) == 0,
          "%s not in slot %d", appends[i].key, appends[i].slot);
    CHECK(le32(bytes + 2) == appends[i].word, "free-list word %d after %s, want %d",
          le32(bytes + 2), appends[i].key, appends[i].word);
  }
  CHECK_RC(n, 1024 + 4 * 712, "Data stream length after the reuse");
  char listed[64];
  joined_keys(h, listed, sizeof listed);
  /* Sorted by name although the slots hold K4, K5, K3, K6 from first to last, so the listing
     follows the index and not the stream. */
  CHECK(strcmp(listed, "K3|K4|K5|K6") == 0, "keys after the reuse: '%s'", listed);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  /* A value record lays out its fields in place. */
  h = reopen(object, 0);
  uint16_t length = 3;
  /* A value record keeps the type in byte 2, the length in bytes 4 and 5, the key name from byte
     8, the value name from byte 136 and the data from byte 200. The fields of 128, 64 and 512
     bytes end exactly at 712. */
  CHECK_RC(TKORVWriteValue(h, "k3", "name", "xyz", 210, &length), 0, "TKORVWriteValue");
  n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  /* Slots 0 to 3 are taken, so the record lands in slot 4, at 1024 + 4 * 712 = 3872, and the
     stream grows to 4584 bytes. */
  const unsigned char *slot = bytes + 1024 + 4 * 712;
  CHECK(n == 1024 + 5 * 712 && slot[2] == 210 && slot[3] == 0 && slot[4] == 3 && slot[5] == 0 &&
            slot[6] == 0 && slot[7] == 0 && strcmp((const char *)slot + 8, "K3") == 0 &&
            strcmp((const char *)slot + 2 + 134, "NAME") == 0 &&
            memcmp(slot + 2 + 198, "xyz", 3) == 0,
        "value record bytes in slot 4");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  /* A header written for another slot size is refused, in either stream. */
  static const unsigned char other_size[6] = {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
  /* The open and close create the value files; their bytes are replaced only once no handle is
     using them. */
  h = open_new(0, &object);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  CHECK_RC(write_stream(object, kDataAttribute, other_size, 6), 0, "write Data stream");
  h = (TKORV_HANDLE)(void *)&h;
  CHECK_RC(TKORVOpen(g_context, object, &h, 0), TKORV_ERR_BAD_STREAM, "Data slot size 1024");
  CHECK(h == NULL, "handle variable not null");
  /* A refused open must leave the stream as it found it, so it may not put a new header over data
     it does not understand. */
  n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  CHECK(n == 6 && memcmp(bytes, other_size, 6) == 0, "refused Data stream was changed");

  h = open_new(0, &object);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  /* The Data stream's own header is put into the Index stream. It is valid in the other place, so
     this shows that each stream is held to its own slot size. */
  CHECK_RC(write_stream(object, kIndexAttribute, fresh, 6), 0, "write Index stream");
  h = (TKORV_HANDLE)(void *)&h;
  CHECK_RC(TKORVOpen(g_context, object, &h, 0), TKORV_ERR_BAD_STREAM, "Index slot size 712");
  CHECK(h == NULL, "handle variable not null");
}

/* An Index stream that is missing or empty is rebuilt from the live records;
 * a record whose length field lies outside 0..512 is never copied. */
static void test_rebuild_and_untrusted_records(void) {
  if (!local()) return;
  g_group = "rebuild";
  static unsigned char bytes[16384];
  const char *object = NULL;
  TKORV_HANDLE h = open_new(0, &object);
  /* Twenty values are spread over seven keys by i % 7, so a key owns two or three records that do
     not lie side by side. KEY03 gets i = 3, 10 and 17. */
  for (int i = 0; i < 20; ++i) {
    char key[16];
    snprintf(key, sizeof key, "KEY%02d", i % 7);
    char value[16];
    snprintf(value, sizeof value, "V%d", i);
    CHECK_RC(put_string(h, key, value, value), 0, "TKORVWriteValue");
  }
  /* The deletion leaves three free slots among the live ones, and the rebuild has to pass over
     them. If it did not, KEY03 would come back in the list below. */
  CHECK_RC(TKORVDeleteKey(h, "KEY03"), 0, "TKORVDeleteKey KEY03");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  CHECK_RC(write_stream(object, kIndexAttribute, bytes, 0), 0, "empty the Index stream");
  h = reopen(object, 0);
  char listed[128];
  joined_keys(h, listed, sizeof listed);
  CHECK(strcmp(listed, "KEY00|KEY01|KEY02|KEY04|KEY05|KEY06") == 0, "rebuilt keys '%s'",
        listed);
  char out[16];
  for (int i = 0; i < 20; ++i) {
    char key[16], value[16];
    snprintf(key, sizeof key, "KEY%02d", i % 7);
    snprintf(value, sizeof value, "V%d", i);
    /* The three values of KEY03 must be reported as a missing key; the other seventeen must be
       found through the rebuilt index. */
    int32_t want = i % 7 == 3 ? TKORV_ERR_KEY_NOT_FOUND : 0;
    CHECK_RC(get_string(h, key, value, out, sizeof out), want, value);
  }
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  g_group = "untrusted records";
  h = open_new(0, &object);
  /* The values are written in this order to an empty registry, so BIG is in slot 0, NEG in slot 1
     and OK in slot 2; the patches below count on it. */
  CHECK_RC(put_string(h, "K", "BIG", "0123456789"), 0, "TKORVWriteValue BIG");
  CHECK_RC(put_string(h, "K", "NEG", "0123456789"), 0, "TKORVWriteValue NEG");
  CHECK_RC(put_string(h, "K", "OK", "fine"), 0, "TKORVWriteValue OK");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  long n = read_stream(object, kDataAttribute, bytes, sizeof bytes);
  CHECK_RC(n, 1024 + 3 * 712, "Data stream length");
  /* The length sits 4 bytes into a slot, low byte first: 58 02 is 0x0258, or 600. The FF FF
     written to slot 1 reads as -1 when taken as a signed 16-bit number. */
  bytes[1024 + 2 + 2] = 0x58; /* slot 0: length 600 */
  bytes[1024 + 2 + 3] = 0x02;
  bytes[1024 + 712 + 2 + 2] = 0xFF; /* slot 1: length -1 */
  bytes[1024 + 712 + 2 + 3] = 0xFF;
  CHECK_RC(write_stream(object, kDataAttribute, bytes, (size_t)n), 0, "patch the Data stream");
  h = reopen(object, 0);
  /* Larger than the 600 bytes the damaged record claims, so the refusal cannot be put down to a
     buffer that is too small. */
  char big[1024];
  uint8_t type = 0;
  uint16_t length = sizeof big;
  CHECK_RC(TKORVGetValue(h, "K", "BIG", big, &type, &length), TKORV_ERR_FAILED,
           "TKORVGetValue of length 600");
  CHECK_RC(length, sizeof big, "length written for a record of length 600");
  length = sizeof big;
  CHECK_RC(TKORVGetValue(h, "K", "NEG", big, &type, &length), TKORV_ERR_FAILED,
           "TKORVGetValue of length -1");
  ValueInfoNode *values = NULL;
  CHECK_RC(TKORVEnumValues(h, "K", &values), 0, "TKORVEnumValues");
  /* Enumeration skips the two damaged records and still returns 0, so one bad record does not hide
     the sound ones of the same key. */
  CHECK(count_values(values) == 1 && strcmp(values->name, "OK") == 0,
        "TKORVEnumValues lists only the sound record");
  TKORVFreeEnumValues(values);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* ---- Keys and single values -------------------------------------------- */

static void test_create_and_delete_keys(void) {
  g_group = "TKORVCreateKey";
  TKORV_HANDLE h = open_new(0, NULL);
  char listed[256];
  CHECK_RC(TKORVCreateKey(h, "A\\B\\C"), 0, "create A\\B\\C");
  joined_keys(h, listed, sizeof listed);
  /* The parents A and A\B get no record of their own and are not listed. */
  CHECK(strcmp(listed, "A\\B\\C") == 0, "only the key itself is created: '%s'", listed);
  CHECK_RC(TKORVCreateKey(h, "A\\B\\C"), TKORV_ERR_KEY_EXISTS, "second create");
  CHECK_RC(TKORVCreateKey(h, "a\\b\\c"), TKORV_ERR_KEY_EXISTS, "create in lower case");

  /* A value brings its key into existence. */
  CHECK_RC(put_string(h, "K", "V", "v"), 0, "write to a key never created");
  /* No key record was made for K, yet the create is refused, because a key exists as soon as some
     record carries its name. */
  CHECK_RC(TKORVCreateKey(h, "K"), TKORV_ERR_KEY_EXISTS, "create a key that has a value");
  CHECK_RC(TKORVDeleteKey(h, "K"), 0, "delete that key");
  char out[16];
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), TKORV_ERR_KEY_NOT_FOUND,
           "value after its key was deleted");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  g_group = "TKORVDeleteKey";
  h = open_new(0, NULL);
  /* Space, '!' and 'B' all sort before the backslash, so "A B", "A!" and "AB" lie between A and
     A\B. Deleting A must step over these neighbours and still reach its real subkeys. */
  const char *keys[] = {"A", "A\\B", "A\\B\\C", "AB", "A B", "A!", "B\\A"};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    CHECK_RC(TKORVCreateKey(h, keys[i]), 0, keys[i]);
    CHECK_RC(put_string(h, keys[i], "X", "x"), 0, keys[i]);
    CHECK_RC(put_string(h, keys[i], "Y", "y"), 0, keys[i]);
  }
  /* Removes A, A\B and A\B\C with their values. The name is given in lower case to show that
     deletion, too, works on the capitalised form. */
  CHECK_RC(TKORVDeleteKey(h, "a"), 0, "delete a with its subtree");
  joined_keys(h, listed, sizeof listed);
  CHECK(strcmp(listed, "A B|A!|AB|B\\A") == 0, "keys left: '%s'", listed);
  CHECK_RC(TKORVDeleteKey(h, "a"), TKORV_ERR_KEY_NOT_FOUND, "delete again");
  CHECK_RC(TKORVDeleteKey(h, "NOTHING"), TKORV_ERR_KEY_NOT_FOUND, "delete a missing key");
  /* B has no record of its own; the subkey alone is enough for the delete to succeed. */
  CHECK_RC(TKORVDeleteKey(h, "B"), 0, "delete a parent that exists only through B\\A");
  joined_keys(h, listed, sizeof listed);
  CHECK(strcmp(listed, "A B|A!|AB") == 0, "keys left: '%s'", listed);
  /* A prefix that ends inside a name is no parent. */
  CHECK_RC(TKORVDeleteKey(h, "A "), TKORV_ERR_KEY_NOT_FOUND, "delete 'A ' (no such key)");
  CHECK_RC(TKORVDeleteKey(h, "A B"), 0, "delete 'A B'");
  joined_keys(h, listed, sizeof listed);
  CHECK(strcmp(listed, "A!|AB") == 0, "keys left: '%s'", listed);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

static void test_delete_value(void) {
  g_group = "TKORVDeleteValue";
  TKORV_HANDLE h = open_new(0, NULL);
  CHECK_RC(TKORVCreateKey(h, "K"), 0, "TKORVCreateKey");
  CHECK_RC(put_string(h, "K", "V", "v"), 0, "TKORVWriteValue");
  /* The two codes tell a key without such a value from a key that is not there at all. */
  CHECK_RC(TKORVDeleteValue(h, "K", "W"), TKORV_ERR_VALUE_NOT_FOUND, "missing value");
  CHECK_RC(TKORVDeleteValue(h, "MISSING", "V"), TKORV_ERR_KEY_NOT_FOUND, "missing key");
  CHECK_RC(TKORVDeleteValue(h, "k", "v"), 0, "existing value");
  /* The key record from TKORVCreateKey is still there, so the answer is a missing value and not a
     missing key. */
  CHECK_RC(TKORVDeleteValue(h, "K", "V"), TKORV_ERR_VALUE_NOT_FOUND, "deleted value");
  /* The empty value name addresses the key record; values keep the key alive. */
  CHECK_RC(put_string(h, "K", "V", "v"), 0, "TKORVWriteValue");
  /* The value V is left in place on purpose: the second delete then reports a missing value, since
     the key still exists through V, and the listing shows K. */
  CHECK_RC(TKORVDeleteValue(h, "K", ""), 0, "delete the key record");
  CHECK_RC(TKORVDeleteValue(h, "K", ""), TKORV_ERR_VALUE_NOT_FOUND, "key record gone");
  char listed[64];
  joined_keys(h, listed, sizeof listed);
  CHECK(strcmp(listed, "K") == 0, "key kept by its value: '%s'", listed);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

static void test_write_and_get_value(void) {
  g_group = "TKORVWriteValue";
  TKORV_HANDLE h = open_new(0, NULL);
  static unsigned char data[600];
  /* Successive bytes differ by 7, so the pattern repeats only after 256 bytes and data copied from
     a wrong offset would not compare equal. */
  for (int i = 0; i < 600; ++i) data[i] = (unsigned char)(i * 7 + 1);

  /* Types and lengths at their limits. */
  struct {
    uint8_t type;
    uint16_t length;
    int32_t want;
    uint16_t length_after;
  } writes[] = {
      {207, 4, TKORV_ERR_BAD_VALUE_TYPE, 4}, {212, 4, TKORV_ERR_BAD_VALUE_TYPE, 4},
      {0, 4, TKORV_ERR_BAD_VALUE_TYPE, 4},   {208, 513, TKORV_ERR_VALUE_TOO_LONG, 512},
      {211, 65535, TKORV_ERR_VALUE_TOO_LONG, 512},
  };
  for (size_t i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
    uint16_t length = writes[i].length;
    char what[64];
    snprintf(what, sizeof what, "type %u length %u", writes[i].type, writes[i].length);
    CHECK_RC(TKORVWriteValue(h, "K", "V", data, writes[i].type, &length), writes[i].want, what);
    CHECK_RC(length, writes[i].length_after, what);
  }
  KeyListNode *keys = NULL;
  CHECK_RC(TKORVEnumKeys(h, &keys), 0, "TKORVEnumKeys");
  /* A refused write must not leave even the key behind, so the list is still null after all five
     rows. */
  CHECK(keys == NULL, "refused writes changed the registry");
  TKORVFreeEnumKeys(keys);

  for (uint8_t type = 208; type <= 211; ++type) {
    uint16_t lengths[] = {0, 1, 511, 512};
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
      uint16_t length = lengths[i];
      char what[64];
      snprintf(what, sizeof what, "write type %u length %u", type, lengths[i]);
      CHECK_RC(TKORVWriteValue(h, "K", "V", data, type, &length), 0, what);
      static unsigned char buffer[600];
      memset(buffer, 0xEE, sizeof buffer);
      uint8_t got_type = 0;
      /* Offers exactly the largest value size, which has to be enough for the 512-byte rows. */
      uint16_t got_length = 512;
      CHECK_RC(TKORVGetValue(h, "K", "V", buffer, &got_type, &got_length), 0, what);
      /* The byte just past the value must still be 0xEE, which shows that no more than the stored
         length was copied. For length 0 that is the first byte of the buffer. */
      CHECK(got_type == type && got_length == lengths[i] &&
                memcmp(buffer, data, lengths[i]) == 0 && buffer[lengths[i]] == 0xEE,
            "%s: read back type %u length %u", what, got_type, got_length);
    }
  }
  /* Writing twice in single-value mode leaves one instance. */
  CHECK_RC(put_string(h, "K", "V", "second"), 0, "write again");
  ValueInfoNode *values = NULL;
  CHECK_RC(TKORVEnumValues(h, "K", &values), 0, "TKORVEnumValues");
  CHECK(count_values(values) == 1 && values->length == 6 && values->sequence == 0 &&
            memcmp(values->data, "second", 6) == 0,
        "one instance with the second data");
  TKORVFreeEnumValues(values);

  g_group = "TKORVGetValue";
  CHECK_RC(put_string(h, "K", "TEN", "0123456789"), 0, "TKORVWriteValue");
  /* The length becomes 10 in each row, on refusal too, so a caller can learn the size it needs
     from a failed call. A size of 10 is the smallest that succeeds. */
  struct {
    uint16_t size;
    int32_t want;
  } reads[] = {{9, TKORV_ERR_BUFFER_TOO_SMALL}, {0, TKORV_ERR_BUFFER_TOO_SMALL},
               {10, 0}, {11, 0}, {65535, 0}};
  for (size_t i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
    /* The row with 65535 claims far more room than these 16 bytes. That works because the copy is
       as long as the value and not as long as the stated size. */
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    uint8_t type = 99;
    uint16_t length = reads[i].size;
    char what[64];
    snprintf(what, sizeof what, "buffer size %u", reads[i].size);
    CHECK_RC(TKORVGetValue(h, "K", "TEN", buffer, &type, &length), reads[i].want, what);
    CHECK_RC(length, 10, what);
    if (reads[i].want == 0) {
      CHECK(type == 208 && memcmp(buffer, "0123456789", 10) == 0 && buffer[10] == '#',
            "%s: exactly the stored bytes", what);
    } else {
      CHECK(type == 99 && buffer[0] == '#', "%s: buffer or type written", what);
    }
  }
  char buffer[16] = "same";
  uint8_t type = 99;
  uint16_t length = 5;
  CHECK_RC(TKORVGetValue(h, "NONE", "TEN", buffer, &type, &length), TKORV_ERR_KEY_NOT_FOUND,
           "missing key");
  CHECK_RC(TKORVGetValue(h, "K", "NONE", buffer, &type, &length), TKORV_ERR_VALUE_NOT_FOUND,
           "missing value");
  /* When nothing is found even the length stays as it was, unlike the case of a small buffer
     above. */
  CHECK(type == 99 && length == 5 && strcmp(buffer, "same") == 0,
        "out arguments written when nothing was found");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* Three instances written through a multi-value handle, then worked on
 * through a handle of each mode. */
static const char *three_instances(void) {
  /* Each call makes a new registry, so the cases below cannot disturb one another. The instances
     get the sequence numbers 0, 1 and 2 in the order of the array. */
  const char *object = NULL;
  TKORV_HANDLE h = open_new(1, &object);
  const char *items[] = {"first", "second", "third"};
  CHECK_RC(TKORVCreateKey(h, "K"), 0, "TKORVCreateKey");
  CHECK_RC(write_multi(h, "K", "V", items, 3), 0, "TKORVWriteMultiValue");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  return object;
}

static void test_modes(void) {
  g_group = "single-value mode";
  char out[32];
  char joined[128];
  uint16_t count = 0;

  /* Single-value mode does not object to several instances; it works on the lowest-numbered record
     and leaves the others alone. */
  TKORV_HANDLE h = reopen(three_instances(), 0);
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), 0, "TKORVGetValue");
  CHECK(strcmp(out, "first") == 0, "lowest-numbered instance read: '%s'", out);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  const char *object = three_instances();
  h = reopen(object, 0);
  CHECK_RC(put_string(h, "K", "V", "new"), 0, "TKORVWriteValue");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  /* Reopened in multi-value mode because the other mode cannot show what happened to the remaining
     instances. */
  h = reopen(object, 1);
  CHECK_RC(joined_multi(h, "K", "V", joined, sizeof joined, &count), 0, "TKORVGetMultiValue");
  /* The replacement takes the freed slot and sequence 0. */
  CHECK(strcmp(joined, "new|second|third") == 0 && count == 3, "after write: '%s' (%u)",
        joined, count);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  object = three_instances();
  h = reopen(object, 0);
  CHECK_RC(TKORVDeleteValue(h, "K", "V"), 0, "TKORVDeleteValue");
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), 0, "TKORVGetValue after delete");
  CHECK(strcmp(out, "second") == 0, "next instance read: '%s'", out);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  h = reopen(object, 1);
  /* Remaining sequence numbers 1 and 2 come back in order. */
  CHECK_RC(joined_multi(h, "K", "V", joined, sizeof joined, &count), 0, "TKORVGetMultiValue");
  CHECK(strcmp(joined, "second|third") == 0 && count == 2, "after delete: '%s' (%u)", joined,
        count);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  g_group = "multi-value mode";
  h = reopen(three_instances(), 1);
  /* In this mode a single read cannot choose between three instances, so it is refused with a code
     that tells the caller to use TKORVGetMultiValue. */
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), TKORV_ERR_MULTIPLE_INSTANCES,
           "TKORVGetValue of three instances");
  CHECK_RC(put_string(h, "K", "V", "only"), 0, "TKORVWriteValue replaces all");
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), 0, "TKORVGetValue of one instance");
  CHECK(strcmp(out, "only") == 0, "read '%s'", out);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  h = reopen(three_instances(), 1);
  CHECK_RC(TKORVDeleteValue(h, "K", "V"), 0, "TKORVDeleteValue removes all");
  /* A missing value and not a missing key: the record made by TKORVCreateKey is untouched, as the
     read with the empty value name confirms. */
  CHECK_RC(get_string(h, "K", "V", out, sizeof out), TKORV_ERR_VALUE_NOT_FOUND,
           "TKORVGetValue after delete");
  CHECK_RC(get_string(h, "K", "", out, sizeof out), 0, "the key record stays");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* ---- Multiple values and enumeration ------------------------------------ */

static void test_multi_values(void) {
  g_group = "TKORVWriteMultiValue";
  TKORV_HANDLE single = open_new(0, NULL);
  ValueListNode node = {"x", 1, 0, NULL};
  uint8_t type = 0;
  /* The list head and the count start with values of their own, so the check below can tell that a
     refused call wrote neither. */
  ValueListNode *list = (ValueListNode *)(void *)&node;
  uint16_t count = 77;
  CHECK_RC(TKORVWriteMultiValue(single, "K", "V", 208, &node), TKORV_ERR_NOT_MULTI_VALUE,
           "single-value handle");
  CHECK_RC(TKORVGetMultiValue(single, "K", "V", &type, &list, &count),
           TKORV_ERR_NOT_MULTI_VALUE, "TKORVGetMultiValue on a single-value handle");
  CHECK(list == &node && count == 77, "out arguments written on a single-value handle");
  /* This handle has the wrong mode as well, so the code returned shows that the type is tested
     first. */
  CHECK_RC(TKORVWriteMultiValue(single, "K", "V", 212, &node), TKORV_ERR_BAD_VALUE_TYPE,
           "type 212 before the mode");
  CHECK_RC(TKORVClose(single), 0, "TKORVClose");

  TKORV_HANDLE h = open_new(1, NULL);
  static unsigned char big[512];
  memset(big, 0x5A, sizeof big);
  /* The nodes carry the sequence number 9, but come back as 0, 1 and 2: numbers are given by
     position in the list. The lengths cover an ordinary value, an empty one and the largest
     allowed. */
  ValueListNode nodes[3] = {{"abc", 3, 9, &nodes[1]}, {"", 0, 9, &nodes[2]}, {big, 512, 9, NULL}};
  CHECK_RC(TKORVWriteMultiValue(h, "K", "V", 209, &nodes[0]), 0, "lengths 3, 0, 512");
  list = NULL;
  CHECK_RC(TKORVGetMultiValue(h, "k", "v", &type, &list, &count), 0, "TKORVGetMultiValue");
  /* Each step is guarded, so a list that is too short fails the check below and is not followed
     through a null pointer. */
  ValueListNode *n0 = list, *n1 = n0 ? n0->next : NULL, *n2 = n1 ? n1->next : NULL;
  CHECK(count == 3 && type == 209 && n2 != NULL && n2->next == NULL, "three nodes (count %u)",
        count);
  if (n2 != NULL) {
    CHECK(n0->sequence == 0 && n0->length == 3 && memcmp(n0->data, "abc", 3) == 0,
          "first node");
    CHECK(n1->sequence == 1 && n1->length == 0, "second node");
    CHECK(n2->sequence == 2 && n2->length == 512 && memcmp(n2->data, big, 512) == 0,
          "third node");
  }
  CHECK_RC(TKORVFreeValueList(list), 0, "TKORVFreeValueList");

  /* A node over 512 bytes refuses the whole list and keeps the old instances. */
  ValueListNode too_long[2] = {{"new", 3, 0, &too_long[1]}, {big, 513, 0, NULL}};
  CHECK_RC(TKORVWriteMultiValue(h, "K", "V", 208, &too_long[0]), TKORV_ERR_VALUE_TOO_LONG,
           "second node of length 513");
  /* Unlike TKORVWriteValue, which puts 512 into the caller's length, this export leaves the nodes
     as they are. */
  CHECK(too_long[1].length == 513, "the caller's node was written");
  char joined[1024];
  /* Only 16 bytes are offered, enough for "abc||" and the start of the third instance; the count
     comes from the export and does not depend on this buffer. */
  CHECK_RC(joined_multi(h, "K", "V", joined, 16, &count), 0, "TKORVGetMultiValue");
  CHECK(count == 3 && strncmp(joined, "abc||", 5) == 0, "old instances kept: count %u", count);

  /* An empty list removes every instance. */
  CHECK_RC(TKORVWriteMultiValue(h, "K", "V", 208, NULL), 0, "empty list");
  list = (ValueListNode *)(void *)&node;
  type = 42;
  CHECK_RC(TKORVGetMultiValue(h, "K", "V", &type, &list, &count), 0, "after the empty list");
  CHECK(list == NULL && count == 0 && type == 42, "null list, count 0, type untouched");
  list = (ValueListNode *)(void *)&node;
  /* A missing key is no error here, in contrast to TKORVGetValue; the caller gets 0 and an empty
     list. */
  CHECK_RC(TKORVGetMultiValue(h, "MISSING", "V", &type, &list, &count), 0, "missing key");
  CHECK(list == NULL && count == 0, "missing key gives an empty list");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  g_group = "TKORVGetMultiValue order";
  /* A second list reuses the freed slots last-freed first: record order and
   * sequence order differ, and EnumValues follows record order. */
  const char *object = NULL;
  h = open_new(1, &object);
  const char *first[] = {"a", "b", "c"};
  const char *second[] = {"x", "y", "z"};
  CHECK_RC(write_multi(h, "K", "V", first, 3), 0, "first list");
  /* The first list took slots 0, 1 and 2. Freeing them in that order leaves slot 2 at the head, so
     x goes to slot 2, y to slot 1 and z to slot 0, with the sequence numbers 0, 1 and 2. */
  CHECK_RC(write_multi(h, "K", "V", second, 3), 0, "second list");
  CHECK_RC(joined_multi(h, "K", "V", joined, sizeof joined, &count), 0, "TKORVGetMultiValue");
  CHECK(strcmp(joined, "x|y|z") == 0 && count == 3, "by sequence: '%s'", joined);
  ValueInfoNode *values = NULL;
  CHECK_RC(TKORVEnumValues(h, "K", &values), 0, "TKORVEnumValues");
  CHECK(count_values(values) == 3 && memcmp(values->data, "z", 1) == 0 &&
            values->sequence == 2 && memcmp(values->next->data, "y", 1) == 0 &&
            memcmp(values->next->next->data, "x", 1) == 0,
        "by record number: z, y, x");
  TKORVFreeEnumValues(values);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  /* Replacing the lowest-numbered instance (sequence 2) through a
   * single-value handle leaves two instances of sequence 0. */
  h = reopen(object, 0);
  /* The write replaces z in slot 0 by w with sequence 0, the number x already has in slot 2. */
  CHECK_RC(put_string(h, "K", "V", "w"), 0, "TKORVWriteValue single");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  h = reopen(object, 1);
  CHECK_RC(joined_multi(h, "K", "V", joined, sizeof joined, &count), 0, "TKORVGetMultiValue");
  /* Three instances are counted, but the list has one node for each sequence number: x stands for
     number 0, w does not appear, and y follows. */
  CHECK(strcmp(joined, "x|y") == 0 && count == 3, "shared sequence: '%s' (count %u)", joined,
        count);
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

static void test_enumeration(void) {
  g_group = "TKORVEnumKeys";
  TKORV_HANDLE h = open_new(0, NULL);
  /* Not null to begin with, so the null checked below must come from the call, which returns 0 for
     an empty registry. */
  KeyListNode *keys = (KeyListNode *)(void *)&h;
  CHECK_RC(TKORVEnumKeys(h, &keys), 0, "empty registry");
  CHECK(keys == NULL, "empty registry gives a null list");
  CHECK_RC(TKORVCreateKey(h, "B"), 0, "TKORVCreateKey B");
  CHECK_RC(put_string(h, "A", "X", "1"), 0, "A X");
  CHECK_RC(put_string(h, "A", "Y", "2"), 0, "A Y");
  CHECK_RC(put_string(h, "A", "Z", "3"), 0, "A Z");
  /* This creates a key with the empty name, which the enumeration leaves out; the count of two
     below depends on that. */
  CHECK_RC(TKORVCreateKey(h, ""), 0, "TKORVCreateKey ''");
  CHECK_RC(TKORVEnumKeys(h, &keys), 0, "TKORVEnumKeys");
  CHECK(count_keys(keys) == 2 && strcmp(keys->name, "A") == 0 &&
            strcmp(keys->next->name, "B") == 0,
        "A then B, each once, no empty name");
  CHECK_RC(TKORVFreeEnumKeys(keys), 0, "TKORVFreeEnumKeys");

  g_group = "TKORVEnumValues";
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  h = open_new(1, NULL);
  CHECK_RC(TKORVCreateKey(h, "K"), 0, "TKORVCreateKey");
  const char *x[] = {"x0", "x1"};
  /* Two instances of one value appear as two nodes with the same name, told apart by their
     sequence numbers. */
  CHECK_RC(write_multi(h, "K", "X", x, 2), 0, "X with two instances");
  static unsigned char big[512];
  memset(big, 0x33, sizeof big);
  uint16_t length = 512;
  CHECK_RC(TKORVWriteValue(h, "K", "Y", big, 211, &length), 0, "Y of 512 bytes");
  ValueInfoNode *values = NULL;
  CHECK_RC(TKORVEnumValues(h, "k", &values), 0, "TKORVEnumValues");
  ValueInfoNode *v0 = values, *v1 = v0 ? v0->next : NULL, *v2 = v1 ? v1->next : NULL;
  CHECK(count_values(values) == 3, "three nodes, none for the key record");
  /* Testing the last pointer covers the two before it, because v2 is set only when v0 and v1
     exist. */
  if (v2 != NULL) {
    CHECK(strcmp(v0->name, "X") == 0 && v0->sequence == 0 && v0->type == 208 &&
              v0->length == 2 && memcmp(v0->data, "x0", 2) == 0,
          "first node");
    CHECK(strcmp(v1->name, "X") == 0 && v1->sequence == 1 && memcmp(v1->data, "x1", 2) == 0,
          "second node");
    CHECK(strcmp(v2->name, "Y") == 0 && v2->type == 211 && v2->length == 512 &&
              memcmp(v2->data, big, 512) == 0,
          "third node");
  }
  CHECK_RC(TKORVFreeEnumValues(values), 0, "TKORVFreeEnumValues");
  values = (ValueInfoNode *)(void *)&h;
  CHECK_RC(TKORVEnumValues(h, "MISSING", &values), 0, "missing key");
  CHECK(values == NULL, "missing key gives a null list");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");

  /* A list outlives its registry. */
  h = open_new(0, NULL);
  CHECK_RC(TKORVCreateKey(h, "LASTING"), 0, "TKORVCreateKey");
  CHECK_RC(TKORVEnumKeys(h, &keys), 0, "TKORVEnumKeys");
  /* Closed before the list is read, so the nodes and their names must be memory of their own and
     not part of the registry. */
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
  CHECK(keys != NULL && strcmp(keys->name, "LASTING") == 0, "list after close");
  CHECK_RC(TKORVFreeEnumKeys(keys), 0, "TKORVFreeEnumKeys");
}

/* The free functions free only lists the library handed out, once. */
static void test_free_functions(void) {
  g_group = "free functions";
  CHECK_RC(TKORVFreeValueList(NULL), 0, "TKORVFreeValueList(null)");
  CHECK_RC(TKORVFreeEnumKeys(NULL), 0, "TKORVFreeEnumKeys(null)");
  CHECK_RC(TKORVFreeEnumValues(NULL), 0, "TKORVFreeEnumValues(null)");

  /* Lists of the caller's making, on the stack: freeing them would crash. */
  char text[4] = "abc";
  /* The three nodes are built by hand for the three list types. Each free function must return 0
     for them without following or releasing anything. */
  ValueListNode own_value = {text, 3, 0, NULL};
  KeyListNode own_key = {text, NULL};
  ValueInfoNode own_info = {text, text, 208, 0, 3, 0, 0, NULL};
  CHECK_RC(TKORVFreeValueList(&own_value), 0, "TKORVFreeValueList of the caller's list");
  CHECK_RC(TKORVFreeEnumKeys(&own_key), 0, "TKORVFreeEnumKeys of the caller's list");
  CHECK_RC(TKORVFreeEnumValues(&own_info), 0, "TKORVFreeEnumValues of the caller's list");
  CHECK(strcmp(text, "abc") == 0 && own_value.data == text, "the caller's list was touched");

  /* Multi-value mode is needed to get a value list; the two enumerations supply the other kinds. */
  TKORV_HANDLE h = open_new(1, NULL);
  const char *items[] = {"1", "2"};
  CHECK_RC(write_multi(h, "K", "V", items, 2), 0, "TKORVWriteMultiValue");
  ValueListNode *list = NULL;
  KeyListNode *keys = NULL;
  ValueInfoNode *values = NULL;
  uint8_t type;
  uint16_t count;
  CHECK_RC(TKORVGetMultiValue(h, "K", "V", &type, &list, &count), 0, "TKORVGetMultiValue");
  CHECK_RC(TKORVEnumKeys(h, &keys), 0, "TKORVEnumKeys");
  CHECK_RC(TKORVEnumValues(h, "K", &values), 0, "TKORVEnumValues");
  /* A list given to the wrong free function stays. */
  CHECK_RC(TKORVFreeEnumKeys((KeyListNode *)(void *)list), 0, "value list to FreeEnumKeys");
  /* Reading the list after the wrong free shows that it was left whole, so the library keeps track
     of which kind of list it handed out. */
  CHECK(list->length == 1 && memcmp(list->data, "1", 1) == 0, "value list damaged");
  CHECK_RC(TKORVFreeValueList(list), 0, "TKORVFreeValueList");
  /* The pointer is stale by now. To return 0 the library must recognise it as no longer its own
     without reading the memory behind it. */
  CHECK_RC(TKORVFreeValueList(list), 0, "TKORVFreeValueList twice");
  CHECK_RC(TKORVFreeEnumKeys(keys), 0, "TKORVFreeEnumKeys");
  CHECK_RC(TKORVFreeEnumKeys(keys), 0, "TKORVFreeEnumKeys twice");
  CHECK_RC(TKORVFreeEnumValues(values), 0, "TKORVFreeEnumValues");
  CHECK_RC(TKORVFreeEnumValues(values), 0, "TKORVFreeEnumValues twice");
  CHECK_RC(TKORVClose(h), 0, "TKORVClose");
}

/* ---- set-up ------------------------------------------------------------- */

#if defined(_WIN32)
/* The tree of a passed run is left to the build folder's clean-up. */
static void remove_tree(const char *path) { (void)path; }
#else
/* The signature is the one nftw expects. A result other than 0 would end the walk, so an entry
   that cannot be removed leaves the rest in place. */
static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* FTW_DEPTH visits a folder after its contents, which is needed because remove() takes empty
   folders only. FTW_PHYS keeps the walk from following symbolic links out of the tree. At most 16
   descriptors are held open. */
static void remove_tree(const char *path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
#endif

static int set_up(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "memory") == 0) {
    if (OrvDirCreateContext(":memory:", &g_context) != 0) return -1;
  } else if (argc >= 2 && strcmp(argv[1], "local") == 0) {
    /* An argument comes before TMPDIR, and an empty string from either counts as absent and gives
       /tmp. */
    const char *base = argc >= 3 ? argv[2] : getenv("TMPDIR");
    if (base == NULL || base[0] == '\0') base = "/tmp";
    snprintf(g_tree, sizeof g_tree, "%s/orv-conformance-XXXXXX", base);
    /* mkdtemp replaces the X's in g_tree itself, so the array then holds the real folder, which
       the directory client and the file checks both use. */
    if (mkdtemp(g_tree) == NULL) {
      fprintf(stderr, "cannot create a folder under %s: %s\n", base, strerror(errno));
      return -1;
    }
    if (OrvDirCreateContext(g_tree, &g_context) != 0) return -1;
  } else if (argc >= 3 && strcmp(argv[1], "tree") == 0) {
    /* Any other tree string, e.g. an ldap:// URL; credentials come from the
     * environment as the directory client reads them. */
    int32_t rc = OrvDirCreateContext(argv[2], &g_context);
    if (rc != 0) {
      fprintf(stderr, "cannot open the tree %s: %d\n", argv[2], (int)rc);
      return -1;
    }
  } else {
    fprintf(stderr, "usage: conformance memory | local [BASE] | tree TREE\n");
    return -1;
  }
  /* The codes are combined with OR, so one that is not 0 keeps the result from being 0. The sum
     says that something failed, not what, and the later steps run in any case. */
  int rc = OrvDirCreateClass(g_context, kRegistryClass);
  rc |= TKORVUpdateSchemaClass(g_context, kRegistryClass);
  rc |= OrvDirCreateClass(g_context, kDataOnlyClass);
  rc |= add_to_class(kDataOnlyClass, kDataAttribute);
  rc |= OrvDirCreateClass(g_context, kIndexOnlyClass);
  rc |= add_to_class(kIndexOnlyClass, kIndexAttribute);
  rc |= OrvDirCreateClass(g_context, kPlainClass);
  return rc == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  if (set_up(argc, argv) != 0) {
    /* Ends with the same kind of count line as a normal run, so whoever reads the output finds a
       result even when no test ran. */
    printf("FAIL set-up of the directory\n0 passed, 1 failed\n");
    return 1;
  }
  /* The tests share the context, the counters and the object numbering; each makes the objects it
     needs, and failures in one do not stop the next. */
  test_handle_check();
  test_names();
  test_bad_arguments();
  test_schema_and_zero();
  test_open_close();
  test_stream_bytes();
  test_rebuild_and_untrusted_records();
  test_create_and_delete_keys();
  test_delete_value();
  test_write_and_get_value();
  test_modes();
  test_multi_values();
  test_enumeration();
  test_free_functions();
  OrvDirFreeContext(g_context);
  /* A failed run keeps its tree for a look. */
  if (local() && g_failed == 0) remove_tree(g_tree);
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
