/*
 * Names on a file system that ignores case and keeps device names: in a
 * local tree a name that differs from a stored one only in case finds
 * nothing and cannot be created, a device name is refused, and neither
 * reaches another name's data. Device names are refused on every store of
 * Windows; the private ":memory:" directory keeps no files, so case twins
 * are two names there, as on every platform.
 * Also: removing an object whose file another program holds open fails
 * whole, and a tree written on Linux with case twins reads as there.
 *
 *   windows_directory_names [LINUX_TREE]   LINUX_TREE: see write_linux_tree.cmake
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "temporary_tree.h"
#include "orvdir.h"
#include "tkorv.h"

/* Drives the directory client through its public calls and compares return codes and text read
   back, first in a ":memory:" context and then in local trees under a temporary folder. main gives
   a context its schema, one class that lists one stream attribute, before the checks create
   objects of that class. Small helpers turn the request buffers and stream handles into single
   calls that return 0 or a code, so one CHECK can chain several steps. Checks sharing a context
   leave objects behind, so their object names must not clash and counts are compared with an
   earlier count. The removal check works in a tree of its own, and the Linux tree comes from the
   command line. */
static const char kAttribute[] = TKORV_DATA_ATTRIBUTE;
static const char kClass[] = "Holder";

/* ---- small request helpers --------------------------------------------- */

static int32_t DefineStream(ORVDIR_CONTEXT context, const char *attribute) {
  /* The stream syntax named here is the one AddValue passes with its value, so attributes made by
     this helper suit that one. */
  const uint32_t definition[ORVDIR_DEFINITION_WORDS] = {1, ORVDIR_SYNTAX_STREAM};
  return OrvDirDefineAttribute(context, attribute, definition);
}

/* Lists an attribute in a class through one modify-class request. The steps form a chain on rc:
   the first code other than 0 skips the rest and is what the caller gets, so a refusal may come
   from filling the request or from applying it. */
static int32_t AddToClass(ORVDIR_CONTEXT context, const char *class_name, const char *attribute) {
  ORVDIR_REQUEST request = NULL;
  int32_t rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
  if (rc == 0) rc = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_CLASS, request);
  if (rc == 0) rc = OrvDirPutClassItem(context, request, attribute);
  if (rc == 0) rc = OrvDirModifyClass(context, class_name, request);
  /* Reached on success and failure alike, because the chain has no early return; a new step should
     keep that form or the buffer leaks. */
  OrvDirFreeRequestBuffer(request);
  return rc;
}

/* Gives an object an empty stream value, which must exist before the stream can be opened: an
   object without one answers ORVDIR_ERR_NO_SUCH_VALUE. The request names the change and its
   attribute first and then the value belonging to it. */
static int32_t AddValue(ORVDIR_CONTEXT context, const char *object, const char *attribute) {
  ORVDIR_REQUEST request = NULL;
  /* A block of zeros fills the value's place in the request; the content is written later through
     a stream handle, as WriteText does. */
  const uint8_t empty[ORVDIR_STREAM_VALUE_SIZE] = {0};
  int32_t rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
  if (rc == 0) rc = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_OBJECT, request);
  if (rc == 0) rc = OrvDirPutChange(context, request, ORVDIR_CHANGE_ADD_VALUE, attribute);
  if (rc == 0) rc = OrvDirPutValue(context, request, ORVDIR_SYNTAX_STREAM, empty);
  if (rc == 0) rc = OrvDirModifyObject(context, object, 0, 0, request);
  OrvDirFreeRequestBuffer(request);
  return rc;
}

/* Opens and closes a stream; the open's code. */
static int32_t TryOpen(ORVDIR_CONTEXT context, const char *object, const char *attribute,
                       uint32_t access) {
  /* The handle is closed before returning, so a probe leaves nothing open that could disturb a
     later removal. With read-write access it also shows whether the object can still be written,
     without changing its bytes. */
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  const int32_t rc = OrvDirOpenStream(context, object, attribute, access, &stream);
  if (rc == 0) OrvDirCloseStreamHandle(stream);
  return rc;
}

/* Writes from the start of a newly opened stream, without the terminating null. It does not
   shorten what is there, so a shorter text over a longer one would leave the old tail; the callers
   write once to a value just added. */
static int32_t WriteText(ORVDIR_CONTEXT context, const char *object, const char *attribute,
                         const char *text) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  int32_t rc = OrvDirOpenStream(context, object, attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
  if (rc != 0) return rc;
  uint32_t put = 0;
  /* The write reports success as a flag and a byte count, not as a directory code, so a failed or
     short write is turned into -1. */
  if (!OrvDirWriteFile(stream, text, (uint32_t)strlen(text), &put, NULL) || put != strlen(text)) {
    rc = -1;
  }
  OrvDirCloseStreamHandle(stream);
  return rc;
}

/* The stream's whole text, or "" with the code in *rc. */
static const char *ReadText(ORVDIR_CONTEXT context, const char *object, const char *attribute,
                            int32_t *rc) {
  /* One static buffer serves all calls: the returned pointer stays valid, but the next ReadText
     replaces its text. Compare or print a result before reading again. */
  static char text[256];
  text[0] = 0;
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  *rc = OrvDirOpenStream(context, object, attribute, ORVDIR_ACCESS_READ, &stream);
  if (*rc != 0) return text;
  uint32_t got = 0;
  /* One byte is held back for the terminator, so at most 255 bytes are read and text[got] stays
     inside the buffer. */
  if (!OrvDirReadFile(stream, text, sizeof text - 1, &got, NULL)) *rc = -1;
  text[got] = 0;
  OrvDirCloseStreamHandle(stream);
  return text;
}

struct Listing {
  /* Counts the objects reported, including those beyond the 32 that names can hold, so a count may
     be larger than the number of names stored. */
  int count;
  /* A name longer than 63 bytes is cut to fit, and Listed would then not find it by its full name. */
  char names[32][64];
};

/* Callback for OrvDirListObjects, with the Listing passed through user. Beyond 32 objects it still
   counts but stores no name, so comparisons of counts stay right in a fuller directory. */
static int32_t Collect(const char *object, const char *class_name, void *user) {
  struct Listing *listing = (struct Listing *)user;
  (void)class_name;
  if (listing->count < 32) snprintf(listing->names[listing->count], 64, "%s", object);
  ++listing->count;
  return 0;
}

static struct Listing ListAll(ORVDIR_CONTEXT context) {
  struct Listing listing;
  /* Collect adds to count and uses it as an index, so it has to start at zero. */
  memset(&listing, 0, sizeof listing);
  CHECK(OrvDirListObjects(context, Collect, &listing) == 0, "listing");
  return listing;
}

/* Compares byte for byte, so "Reg" and "reg" are different names here; a comparison that ignored
   case would defeat the twin checks. The loop stops at 32 because count may run past the array. */
static int Listed(const struct Listing *listing, const char *name) {
  for (int i = 0; i < listing->count && i < 32; ++i) {
    if (strcmp(listing->names[i], name) == 0) return 1;
  }
  return 0;
}

/* ---- case twins -------------------------------------------------------- */

static const struct {
  /* The spelling created first in a local tree. The object check uses it as an object name, the
     schema check as an attribute name and, after "Class ", as a class name. */
  const char *stored;
  /* The same bytes with only ASCII letters changed in case; in the last pair the byte 0xe9 is
     equal on both sides and only the final letter differs. */
  const char *twin;
} kTwins[] = {
    {"Reg", "reg"},
    {"A", "a"},
    {"ORV Data", "orv data"},
    {"mixed-Case_1", "MIXED-case_1"},
    {"caf\xe9 X", "caf\xe9 x"},
};
/* Five pairs at present. As an enum constant it is an int, matching the int loop counters, and it
   can size the array in CheckMemoryTwins. */
enum { kTwinCount = sizeof kTwins / sizeof kTwins[0] };

/* For each pair, creates the stored name with a value, tries the twin in the calls that look up,
   change, remove or create an object, then proves the stored object unharmed. The return codes
   alone would not do: a call could report an error and still have touched the other object's
   files. */
static void CheckObjectTwins(ORVDIR_CONTEXT context, const char *backend) {
  for (int i = 0; i < kTwinCount; ++i) {
    const char *stored = kTwins[i].stored;
    const char *twin = kTwins[i].twin;
    char data[64];
    /* The text carries the stored name, as in "data of Reg", so data that came from another pair's
       object would show in the comparison. */
    snprintf(data, sizeof data, "data of %s", stored);
    CHECK(OrvDirCreateObject(context, stored, kClass) == 0 &&
              AddValue(context, stored, kAttribute) == 0 &&
              WriteText(context, stored, kAttribute, data) == 0,
          "%s: setting up %s", backend, stored);

    /* Every lookup of the twin misses; every change to it is refused. */
    CHECK(TryOpen(context, twin, kAttribute, ORVDIR_ACCESS_READ) == ORVDIR_ERR_NO_SUCH_OBJECT,
          "%s: %s opened %s's stream", backend, twin, stored);
    /* Write access is tried separately because an open for writing could create or change a file
       where a read would just miss. */
    CHECK(TryOpen(context, twin, kAttribute, ORVDIR_ACCESS_READ_WRITE) == ORVDIR_ERR_NO_SUCH_OBJECT,
          "%s: %s opened %s's stream for writing", backend, twin, stored);
    CHECK(OrvDirIsStreamLocked(context, twin, kAttribute) == ORVDIR_ERR_NO_SUCH_OBJECT,
          "%s: %s: lock query", backend, twin);
    CHECK(AddValue(context, twin, kAttribute) == ORVDIR_ERR_NO_SUCH_OBJECT, "%s: %s: modify object",
          backend, twin);
    /* Had this reached the stored object in spite of its code, the read-write open further down
       would fail. */
    CHECK(OrvDirSetReadOnly(context, twin, 1) == ORVDIR_ERR_NO_SUCH_OBJECT, "%s: %s: set read-only",
          backend, twin);
    /* A removal that took the stored object with it would show two checks later, where creating
       that object again must answer ORVDIR_ERR_ALREADY_EXISTS. */
    CHECK(OrvDirRemoveObject(context, twin) == ORVDIR_ERR_NO_SUCH_OBJECT, "%s: %s: remove", backend,
          twin);
    /* The two refusals differ on purpose: a name that differs in case from a stored one is a bad
       name, while the exact name already exists. For "Reg", creating "reg" gives the first code
       and creating "Reg" again the second. */
    CHECK(OrvDirCreateObject(context, twin, kClass) == ORVDIR_ERR_BAD_NAME,
          "%s: %s created beside %s", backend, twin, stored);
    CHECK(OrvDirCreateObject(context, stored, kClass) == ORVDIR_ERR_ALREADY_EXISTS,
          "%s: %s created twice", backend, stored);

    /* The stored object is as it was: its data, writable, listed alone. */
    int32_t rc = 0;
    const char *back = ReadText(context, stored, kAttribute, &rc);
    CHECK(rc == 0 && strcmp(back, data) == 0, "%s: %s reads \"%s\" (%ld)", backend, stored, back,
          (long)rc);
    CHECK(TryOpen(context, stored, kAttribute, ORVDIR_ACCESS_READ_WRITE) == 0,
          "%s: %s became read-only", backend, stored);
    /* Listing takes another path than lookup by name, so it is checked apart: it must give the
       name in the spelling used at creation. */
    const struct Listing listing = ListAll(context);
    CHECK(Listed(&listing, stored) && !Listed(&listing, twin), "%s: listing of %s and %s", backend,
          stored, twin);
  }
  /* Removed, a name frees its twin. */
  CHECK(OrvDirRemoveObject(context, kTwins[0].stored) == 0, "%s: removing", backend);
  /* From here on the tree holds "reg" instead of "Reg". This comes after the loop so that the
     pairs above were all tested with their stored spelling in place. */
  CHECK(OrvDirCreateObject(context, kTwins[0].twin, kClass) == 0, "%s: the twin after removal",
        backend);
  /* The missing value, rather than a missing object, shows two things at once: the twin exists,
     and the removed object's data did not pass to it. */
  CHECK(
      TryOpen(context, kTwins[0].twin, kAttribute, ORVDIR_ACCESS_READ) == ORVDIR_ERR_NO_SUCH_VALUE,
      "%s: the new twin has a value", backend);
}

/* Repeats the twin test for the names of the schema. Creating a twin class or attribute gives
   ORVDIR_ERR_BAD_NAME, while using one that does not exist gives the "no such" code of its kind,
   so the expected code tells which of the two names was looked up. */
static void CheckClassAndAttributeTwins(ORVDIR_CONTEXT context, const char *backend) {
  for (int i = 0; i < kTwinCount; ++i) {
    const char *stored = kTwins[i].stored;
    const char *twin = kTwins[i].twin;
    char stored_class[64], twin_class[64], object[64];
    snprintf(stored_class, sizeof stored_class, "Class %s", stored);
    snprintf(twin_class, sizeof twin_class, "Class %s", twin);
    /* Objects are numbered, "of class 0" to "of class 4", so that their own names are no case
       twins and only the class and attribute names are under test. */
    snprintf(object, sizeof object, "of class %d", i);
    CHECK(OrvDirCreateClass(context, stored_class) == 0, "%s: class %s", backend, stored_class);
    CHECK(DefineStream(context, stored) == 0, "%s: attribute %s", backend, stored);

    CHECK(OrvDirCreateClass(context, twin_class) == ORVDIR_ERR_BAD_NAME,
          "%s: class %s created beside %s", backend, twin_class, stored_class);
    CHECK(DefineStream(context, twin) == ORVDIR_ERR_BAD_NAME, "%s: attribute %s defined beside %s",
          backend, twin, stored);
    /* The same object name is created with success further down, so a refused creation that left
       something behind would be noticed there. */
    CHECK(OrvDirCreateObject(context, object, twin_class) == ORVDIR_ERR_NO_SUCH_CLASS,
          "%s: an object of class %s", backend, twin_class);
    CHECK(AddToClass(context, twin_class, stored) == ORVDIR_ERR_NO_SUCH_CLASS,
          "%s: modify class %s", backend, twin_class);
    CHECK(AddToClass(context, stored_class, twin) == ORVDIR_ERR_NO_SUCH_ATTRIBUTE,
          "%s: class lists the undefined %s", backend, twin);

    /* The stored class still lists nothing, and takes the stored attribute. */
    CHECK(AddToClass(context, stored_class, stored) == 0, "%s: %s takes %s", backend, stored_class,
          stored);
    CHECK(OrvDirCreateObject(context, object, stored_class) == 0 &&
              AddValue(context, object, stored) == 0,
          "%s: an object of %s with a value of %s", backend, stored_class, stored);
    /* The twin attribute was refused above and so is not defined at all, hence "no such
       attribute"; in the Linux tree both spellings are defined, and there the answer is a missing
       value. */
    CHECK(TryOpen(context, object, twin, ORVDIR_ACCESS_READ) == ORVDIR_ERR_NO_SUCH_ATTRIBUTE,
          "%s: %s's stream opened as %s", backend, stored, twin);
    CHECK(TryOpen(context, object, stored, ORVDIR_ACCESS_READ) == 0, "%s: %s's stream", backend,
          stored);
  }
}

/* ---- device names ------------------------------------------------------ */

static const char *const kDeviceNames[] = {"CON",  "con",  "Prn",  "AUX",  "nul", "NUL",
                                           "COM1", "com5", "COM9", "LPT1", "lpt9"};
/* What enc() leaves of these is no device name, so they are ordinary. */
static const char *const kNearDeviceNames[] = {"nul.txt", "CON ", "con:", "COM10", "LPTX", "AUX1"};

/* Runs on both kinds of store. It puts each reserved name in the place of an object, a class and
   an attribute, and then stores data under names that only resemble them. */
static void CheckDeviceNames(ORVDIR_CONTEXT context, const char *backend) {
  CHECK(OrvDirCreateObject(context, "device holder", kClass) == 0 &&
            AddValue(context, "device holder", kAttribute) == 0,
        "%s: setting up", backend);
  /* Counted after the holder is created, so the loop below must leave the number exactly as it is,
     whatever earlier checks left in the context. */
  const int before = ListAll(context).count;
  for (size_t i = 0; i < sizeof kDeviceNames / sizeof kDeviceNames[0]; ++i) {
    const char *name = kDeviceNames[i];
    CHECK(OrvDirCreateObject(context, name, kClass) == ORVDIR_ERR_BAD_NAME, "%s: object %s",
          backend, name);
    CHECK(OrvDirCreateClass(context, name) == ORVDIR_ERR_BAD_NAME, "%s: class %s", backend, name);
    CHECK(DefineStream(context, name) == ORVDIR_ERR_BAD_NAME, "%s: attribute %s", backend, name);
    /* The object name here is ordinary and the class does not exist, yet the expected code is the
       one for a bad name: the name is judged before it is looked up. The open and remove calls
       below rely on the same order. */
    CHECK(OrvDirCreateObject(context, "of a device class", name) == ORVDIR_ERR_BAD_NAME,
          "%s: an object of class %s", backend, name);
    CHECK(TryOpen(context, name, kAttribute, ORVDIR_ACCESS_READ) == ORVDIR_ERR_BAD_NAME,
          "%s: opening object %s", backend, name);
    CHECK(TryOpen(context, "device holder", name, ORVDIR_ACCESS_READ) == ORVDIR_ERR_BAD_NAME,
          "%s: opening attribute %s", backend, name);
    /* kClass is real and writable, so the refusal can come only from the attribute's name. */
    CHECK(AddToClass(context, kClass, name) == ORVDIR_ERR_BAD_NAME, "%s: listing %s", backend,
          name);
    CHECK(OrvDirRemoveObject(context, name) == ORVDIR_ERR_BAD_NAME, "%s: removing %s", backend,
          name);
  }
  CHECK(ListAll(context).count == before, "%s: a device name made an object", backend);
  CHECK(TryOpen(context, "device holder", kAttribute, ORVDIR_ACCESS_READ_WRITE) == 0,
        "%s: the holder changed", backend);

  for (size_t i = 0; i < sizeof kNearDeviceNames / sizeof kNearDeviceNames[0]; ++i) {
    const char *name = kNearDeviceNames[i];
    /* Each name is also its own text, so two of these names sharing one file would be caught.
       Encoding keeps some apart from devices: a space is stored as %20 and a colon as %3A, as the
       value path in CheckRemovalWhileHeld shows, so "CON " becomes "CON%20". */
    CHECK(OrvDirCreateObject(context, name, kClass) == 0 &&
              AddValue(context, name, kAttribute) == 0 &&
              WriteText(context, name, kAttribute, name) == 0,
          "%s: storing %s", backend, name);
    int32_t rc = 0;
    const char *back = ReadText(context, name, kAttribute, &rc);
    CHECK(rc == 0 && strcmp(back, name) == 0, "%s: %s reads \"%s\"", backend, name, back);
  }
}

/* In memory, which keeps no files, a case twin is an object of its own, with
 * data of its own, as on every platform. */
static void CheckMemoryTwins(ORVDIR_CONTEXT context) {
  const char *names[2 * kTwinCount];
  size_t count = 0;
  for (int i = 0; i < kTwinCount; ++i) {
    names[count++] = kTwins[i].stored;
    names[count++] = kTwins[i].twin;
  }
  const int before = ListAll(context).count;
  /* All ten objects are written before the first is read. If twins shared an entry, writing "reg"
     would replace the text of "Reg", and the second loop would see it; reading straight after each
     write would miss that. */
  for (size_t i = 0; i < count; ++i) {
    CHECK(OrvDirCreateObject(context, names[i], kClass) == 0 &&
              AddValue(context, names[i], kAttribute) == 0 &&
              WriteText(context, names[i], kAttribute, names[i]) == 0,
          "memory: storing %s", names[i]);
  }
  for (size_t i = 0; i < count; ++i) {
    int32_t rc = 0;
    const char *back = ReadText(context, names[i], kAttribute, &rc);
    CHECK(rc == 0 && strcmp(back, names[i]) == 0, "memory: %s reads \"%s\"", names[i], back);
  }
  CHECK(ListAll(context).count == before + (int)count, "memory: %d objects listed of %d",
        ListAll(context).count - before, (int)count);
}

/* ---- a removal the system cannot finish -------------------------------- */

/* Another program holds a value open, sharing even deletion: the removal
 * fails and changes nothing, then goes through once the file is closed. */
static void CheckRemovalWhileHeld(const char *tree) {
  ORVDIR_CONTEXT context = 0;
  /* A tree used by this check alone, which is why it can expect exactly one listed object and, at
     the end, an empty objects folder. */
  CHECK(OrvDirCreateContext(tree, &context) == 0, "a local tree");
  CHECK(DefineStream(context, kAttribute) == 0 && OrvDirCreateClass(context, kClass) == 0 &&
            AddToClass(context, kClass, kAttribute) == 0,
        "the schema");
  CHECK(OrvDirCreateObject(context, "held", kClass) == 0 &&
            AddValue(context, "held", kAttribute) == 0 &&
            WriteText(context, "held", kAttribute, "kept") == 0,
        "setting up");
  char value[MAX_PATH + 64];
  /* The path is built by hand to reach the file without the client. Doubled percent signs come out
     single, giving ORV%3ARegistry%20Data, the attribute's encoded file name; a change to the
     tree's layout or encoding has to be followed here. */
  snprintf(value, sizeof value, "%s\\objects\\held\\values\\ORV%%3ARegistry%%20Data", tree);
  /* With reading, writing and deletion all shared, the client can still open the value below, and
     the failed removal cannot be put down to a missing share flag. */
  HANDLE holder =
      CreateFileA(value, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  CHECK(holder != INVALID_HANDLE_VALUE, "holding %s", value);

  CHECK(OrvDirRemoveObject(context, "held") == ORVDIR_ERR_IO, "removing a held object");
  int32_t rc = 0;
  const char *back = ReadText(context, "held", kAttribute, &rc);
  CHECK(rc == 0 && strcmp(back, "kept") == 0, "the held object reads \"%s\" (%ld)", back, (long)rc);
  /* The object must also still be listed, since a removal that stopped halfway might leave its
     data readable but its entry gone. */
  CHECK(ListAll(context).count == 1, "the held object is not listed");

  char pattern[MAX_PATH + 16];
  snprintf(pattern, sizeof pattern, "%s\\objects\\*", tree);
  /* The holder has to be closed before the second removal, which is the same call as the first and
     differs only in this. */
  CloseHandle(holder);
  CHECK(OrvDirRemoveObject(context, "held") == 0, "removing after the holder closed");
  CHECK(TryOpen(context, "held", kAttribute, ORVDIR_ACCESS_READ) == ORVDIR_ERR_NO_SUCH_OBJECT,
        "the removed object opens");
  WIN32_FIND_DATAA found;
  /* Looks at the folder itself, because remains of an object, such as a renamed folder, need not
     show up in the client's listing. */
  HANDLE search = FindFirstFileA(pattern, &found);
  int left = 0;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      /* A search of a folder also returns the entries "." and "..", which are not leftovers. */
      if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) {
        printf("left in objects: %s\n", found.cFileName);
        ++left;
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  CHECK(left == 0, "the removal left %d entries", left);
  OrvDirFreeContext(context);
}

/* ---- a tree written on Linux ------------------------------------------- */

/* write_linux_tree.cmake made, with case-sensitive names: attributes "X"
 * and "x", class "C" listing both, object "O" with a value of "X" only and
 * object "o" with a value of "x" only. */
static void CheckLinuxTree(const char *tree) {
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0, "opening the Linux tree %s", tree);
  const struct Listing listing = ListAll(context);
  CHECK(listing.count == 2 && Listed(&listing, "O") && Listed(&listing, "o"),
        "the Linux tree lists %d objects", listing.count);
  /* The two texts differ, so a file opened by a name that ignores case would be recognised: O/X
     would read "lower" or o/x would read "upper". */
  const struct {
    const char *object, *attribute, *text;
  } kValues[] = {{"O", "X", "upper"}, {"o", "x", "lower"}};
  for (int i = 0; i < 2; ++i) {
    int32_t rc = 0;
    const char *back = ReadText(context, kValues[i].object, kValues[i].attribute, &rc);
    CHECK(rc == 0 && strcmp(back, kValues[i].text) == 0, "%s/%s reads \"%s\" (%ld)",
          kValues[i].object, kValues[i].attribute, back, (long)rc);
  }
  /* Each object's other value is missing, though a twin's file sits there. */
  CHECK(TryOpen(context, "O", "x", ORVDIR_ACCESS_READ) == ORVDIR_ERR_NO_SUCH_VALUE, "O/x opened");
  CHECK(TryOpen(context, "o", "X", ORVDIR_ACCESS_READ) == ORVDIR_ERR_NO_SUCH_VALUE, "o/X opened");
  /* The lock query finds its value by name without opening a stream for the caller, so it needs
     its own check against the twin's file. */
  CHECK(OrvDirIsStreamLocked(context, "O", "x") == ORVDIR_ERR_NO_SUCH_VALUE, "O/x lock query");
  /* And it cannot be made here: the twin's file holds its place. */
  CHECK(AddValue(context, "O", "x") == ORVDIR_ERR_BAD_NAME, "O/x given a value");
  /* Adding a value could have emptied or replaced the file in its place, so the neighbour is read
     again after the refusal. */
  int32_t rc = 0;
  const char *back = ReadText(context, "O", "X", &rc);
  CHECK(rc == 0 && strcmp(back, "upper") == 0, "O/X after the refused value: \"%s\"", back);
  OrvDirFreeContext(context);
}

int main(int argc, char **argv) {
  /* Unbuffered output keeps the messages printed so far if the process crashes. */
  setvbuf(stdout, NULL, _IONBF, 0);
  char base[MAX_PATH];
  CHECK(TemporaryTreeName("orv-names", base), "no temporary folder");
  CHECK(CreateDirectoryA(base, NULL), "creating %s", base);
  char tree[MAX_PATH];
  /* Only the parent folder is made above; the tree folder itself is left to OrvDirCreateContext. */
  snprintf(tree, sizeof tree, "%s\\tree", base);

  ORVDIR_CONTEXT memory = 0, local = 0;
  CHECK(OrvDirCreateContext(":memory:", &memory) == 0, "a memory context");
  /* The attribute must be defined before the class can list it; CheckClassAndAttributeTwins shows
     the refusal of an undefined one. */
  CHECK(DefineStream(memory, kAttribute) == 0 && OrvDirCreateClass(memory, kClass) == 0 &&
            AddToClass(memory, kClass, kAttribute) == 0,
        "memory: the schema");
  /* The twins are created as separate objects here, so this check suits the memory context alone;
     in a local tree the second name of each pair would be refused. */
  CheckMemoryTwins(memory);
  CheckDeviceNames(memory, "memory");
  OrvDirFreeContext(memory);

  CHECK(OrvDirCreateContext(tree, &local) == 0, "a local context");
  CHECK(DefineStream(local, kAttribute) == 0 && OrvDirCreateClass(local, kClass) == 0 &&
            AddToClass(local, kClass, kAttribute) == 0,
        "local: the schema");
  /* Expects the five stored names and their twins to be free, so it must not follow a check that
     creates any of them as objects. */
  CheckObjectTwins(local, "local");
  CheckClassAndAttributeTwins(local, "local");
  CheckDeviceNames(local, "local");
  OrvDirFreeContext(local);

  /* The buffer can take a new path because the context on the first tree has been freed. */
  snprintf(tree, sizeof tree, "%s\\held", base);
  CheckRemovalWhileHeld(tree);
  /* Without the argument the Linux part is skipped. That tree lies outside base, so RemoveTree
     does not touch it. */
  if (argc == 2) CheckLinuxTree(argv[1]);
  /* Comes after the contexts are freed, since Windows does not delete files that are still held
     open without shared deletion. */
  RemoveTree(base);
  return check_finish("windows_directory_names");
}
