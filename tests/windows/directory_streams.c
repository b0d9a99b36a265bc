/*
 * The directory client on Windows: a stream of the local tree is the value
 * file's own HANDLE, one of the private ":memory:" tree a handle of the
 * client's table, which kernel32 refuses and leaves alone; the OrvDir file
 * functions serve both the same way. A lock is per handle and goes with the
 * handle or with the process that held it.
 *
 *   windows_directory_streams            runs the checks
 *   windows_directory_streams hold TREE  (internal) locks TREE's value and waits
 */
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "temporary_tree.h"
#include "orvdir.h"
#include "tkorv.h"

/* Runs one set of checks on stream handles against a memory context and a local tree, with a flag
   for the few points where the two must differ. SetUpObject prepares a new object, Open gets a
   handle to its value, and WriteAt, ReadAt and SizeOf reduce the file functions to one result
   each. The checks in a context share its schema but use different object names. Memory handles
   are then passed to kernel32, and local trees are tested for path names and for a lock held by a
   second process. That process is this same program, started with "hold", which signals an event
   once it has the lock. */
static const char kClass[] = "Holder";
static const char kAttribute[] = TKORV_DATA_ATTRIBUTE;
static const char kObject[] = "reg one";

/* A class listing the stream attribute, and an object of it with a value. */
static int32_t SetUpObject(ORVDIR_CONTEXT context, const char *object) {
  const uint32_t definition[ORVDIR_DEFINITION_WORDS] = {1, ORVDIR_SYNTAX_STREAM};
  int32_t rc = OrvDirDefineAttribute(context, kAttribute, definition);
  /* An existing definition is accepted, so several checks can call this on one context. Only the
     object has to be new: its creation passes every code on, ORVDIR_ERR_ALREADY_EXISTS included. */
  if (rc != 0 && rc != ORVDIR_ERR_ALREADY_EXISTS) return rc;
  rc = OrvDirCreateClass(context, kClass);
  /* The attribute is listed only when the class was just created. An existing class is taken to
     list it already, which holds as long as this function is what creates the class. */
  if (rc == 0) {
    ORVDIR_REQUEST request = NULL;
    rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
    if (rc == 0) rc = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_CLASS, request);
    if (rc == 0) rc = OrvDirPutClassItem(context, request, kAttribute);
    if (rc == 0) rc = OrvDirModifyClass(context, kClass, request);
    OrvDirFreeRequestBuffer(request);
  }
  /* One test covers both creating the class and modifying it, since rc holds the code of whichever
     came last. */
  if (rc != 0 && rc != ORVDIR_ERR_ALREADY_EXISTS) return rc;
  rc = OrvDirCreateObject(context, object, kClass);
  if (rc != 0) return rc;
  /* A second buffer, because a request is prepared for one operation: the first was for the class,
     this one is for the object. */
  ORVDIR_REQUEST request = NULL;
  const uint8_t empty[ORVDIR_STREAM_VALUE_SIZE] = {0};
  rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
  if (rc == 0) rc = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_OBJECT, request);
  if (rc == 0) rc = OrvDirPutChange(context, request, ORVDIR_CHANGE_ADD_VALUE, kAttribute);
  if (rc == 0) rc = OrvDirPutValue(context, request, ORVDIR_SYNTAX_STREAM, empty);
  if (rc == 0) rc = OrvDirModifyObject(context, object, 0, 0, request);
  OrvDirFreeRequestBuffer(request);
  return rc;
}

/* Reports a failed open itself and returns ORVDIR_INVALID_STREAM, so callers have one value to
   test before they go on. It is for opens that must succeed; where a refusal is expected, the
   checks call OrvDirOpenStream directly. */
static ORVDIR_STREAM Open(ORVDIR_CONTEXT context, const char *object, uint32_t access) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  int32_t rc = OrvDirOpenStream(context, object, kAttribute, access, &stream);
  CHECK(rc == 0, "opening the stream of %s: %ld", object, (long)rc);
  return rc == 0 ? stream : ORVDIR_INVALID_STREAM;
}

/* Moves to an absolute offset and writes there, giving 1 only if the move, the write and the full
   byte count are all right. The && order matters: after a failed move nothing is written at the
   old position. The handle is left just past the data. */
static int WriteAt(ORVDIR_STREAM stream, int32_t offset, const void *data, uint32_t size) {
  uint32_t put = 0;
  return OrvDirSetFilePointer(stream, offset, NULL, FILE_BEGIN) == (uint32_t)offset &&
         OrvDirWriteFile(stream, data, size, &put, NULL) && put == size;
}

/* Returns the number of bytes read, which is 0 at the end of the stream, and (uint32_t)-1 for a
   failed move or read, so the callers can tell an end from an error. */
static uint32_t ReadAt(ORVDIR_STREAM stream, int32_t offset, void *data, uint32_t size) {
  uint32_t got = 0;
  if (OrvDirSetFilePointer(stream, offset, NULL, FILE_BEGIN) != (uint32_t)offset) {
    return (uint32_t)-1;
  }
  if (!OrvDirReadFile(stream, data, size, &got, NULL)) return (uint32_t)-1;
  return got;
}

static uint32_t SizeOf(ORVDIR_STREAM stream) {
  ORVDIR_FILE_INFORMATION info;
  /* A size of 4 GB or more is reported as a failure too, since the low half alone would be
     misleading. */
  if (!OrvDirGetFileInformation(stream, &info) || info.nFileSizeHigh != 0) return (uint32_t)-1;
  return info.nFileSizeLow;
}

/* The file functions on either backend: a file HANDLE of the local tree and
 * a table handle of memory behave alike. */
static void CheckFileFunctions(ORVDIR_CONTEXT context, const char *backend, int is_file) {
  CHECK(SetUpObject(context, kObject) == 0, "%s: setting up", backend);
  ORVDIR_STREAM file = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  if (file == ORVDIR_INVALID_STREAM) return;
  /* The comparison gives 0 or 1 and is matched with is_file, so both directions are tested: a
     local stream must be a disk file to Windows, and a memory stream must not. */
  CHECK((GetFileType(file) == FILE_TYPE_DISK) == is_file, "%s: GetFileType %lu", backend,
        GetFileType(file));
  CHECK(SizeOf(file) == 0, "%s: a new value is empty", backend);
  /* Starts at zero and must remain so: a new handle's first move to byte 0 may leave nothing in
     the high half. */
  int32_t high = 0;
  CHECK(OrvDirSetFilePointer(file, 0, &high, FILE_BEGIN) == 0 && high == 0, "%s: not at byte 0",
        backend);

  char block[1024];
  /* Multiplying by 7 gives neighbouring bytes different values, and the pattern repeats only after
     256 bytes, so data shifted by a few bytes is noticed. Index 1 gives 7, and index 37 gives 259,
     stored as 3. */
  for (int i = 0; i < (int)sizeof block; ++i) block[i] = (char)(i * 7);
  /* The value is still empty, so writing 1024 bytes at 4096 makes it 5120 bytes long and leaves a
     gap from 0 to 4095 that was never written. */
  CHECK(WriteAt(file, 4096, block, sizeof block), "%s: writing past the end", backend);
  CHECK(SizeOf(file) == 4096 + sizeof block, "%s: size %lu", backend,
        (unsigned long)SizeOf(file));
  char back[1024];
  CHECK(ReadAt(file, 4096, back, sizeof back) == sizeof back &&
            memcmp(back, block, sizeof back) == 0,
        "%s: reading back", backend);
  char gap[16];
  /* Bytes 100 to 115 lie inside the gap; they must read as zeros, not as whatever the storage held
     before. */
  CHECK(ReadAt(file, 100, gap, sizeof gap) == sizeof gap && gap[0] == 0 && gap[15] == 0,
        "%s: the gap reads as zeros", backend);
  /* Offset 5120 is the exact end. The read must succeed with no bytes, since a failure would come
     back as (uint32_t)-1. */
  CHECK(ReadAt(file, 4096 + sizeof block, back, sizeof back) == 0, "%s: at the end", backend);

  /* The position a transfer leaves is where the next one starts. */
  uint32_t got = 0;
  /* There is no move between the two reads, so the second must begin at 4106 for the 20 bytes to
     match the block. */
  CHECK(OrvDirSetFilePointer(file, 4096, NULL, FILE_BEGIN) == 4096 &&
            OrvDirReadFile(file, back, 10, &got, NULL) && got == 10 &&
            OrvDirReadFile(file, back + 10, 10, &got, NULL) && got == 10 &&
            memcmp(back, block, 20) == 0,
        "%s: reading on from the position", backend);
  CHECK(OrvDirSetFilePointer(file, -1, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER,
        "%s: moved before the start", backend);

  /* A view of the first bytes that shows later writes, where the stream is a file. */
  const uint32_t size = SizeOf(file);
  /* Covers the whole stream, 5120 bytes at this point, so offsets in the view equal offsets in the
     stream. */
  const uint8_t *view = (const uint8_t *)OrvDirMapStreamView(file, size);
  CHECK((view != NULL) == is_file, "%s: a view %s", backend, view != NULL ? "given" : "refused");
  if (view != NULL) {
    CHECK(memcmp(view + 4096, block, sizeof block) == 0, "%s: the view's bytes", backend);
    /* The write goes through the handle and must appear in the view without mapping it again. It
       also replaces the first four bytes of the block, so the pattern can no longer be compared
       after this. */
    CHECK(WriteAt(file, 4096, "view", 4) && memcmp(view + 4096, "view", 4) == 0,
          "%s: the view misses a later write", backend);
    /* The view has to go before the cut below: Windows does not shorten a file while a mapped view
       covers the part to be removed. */
    OrvDirUnmapStreamView(file, view, size);
  }

  /* The end is set at the current position, so the move to 1000 decides the new size; 5120 bytes
     become 1000. */
  CHECK(OrvDirSetFilePointer(file, 1000, NULL, FILE_BEGIN) == 1000 && OrvDirSetEndOfFile(file),
        "%s: cutting", backend);
  CHECK(SizeOf(file) == 1000, "%s: size after cutting %lu", backend, (unsigned long)SizeOf(file));

  /* A reader's handle writes nothing. */
  ORVDIR_STREAM reader = Open(context, kObject, ORVDIR_ACCESS_READ);
  /* The writing handle is still open here, so this also shows that a reader can be opened beside a
     writer. */
  if (reader != ORVDIR_INVALID_STREAM) {
    CHECK(!WriteAt(reader, 0, "x", 1), "%s: a reader's handle wrote", backend);
    CHECK(ReadAt(reader, 0, back, 16) == 16, "%s: a reader reads", backend);
    CHECK(OrvDirCloseStreamHandle(reader), "%s: closing the reader", backend);
  }
  /* Neither backend supports this call, and its refusal must leave the handle open, as the
     successful close right after shows. */
  CHECK(OrvDirCommitAndUnlock(file) == ORVDIR_ERR_NOT_SUPPORTED, "%s: commit and unlock",
        backend);
  CHECK(OrvDirCloseStreamHandle(file), "%s: closing", backend);
  /* Tried on table handles only. Windows may give the value of a closed file HANDLE to a new
     object, so using one again could act on something unrelated. */
  if (!is_file) {
    /* A closed table handle is refused by every call, closing included. */
    CHECK(!OrvDirReadFile(file, back, 1, &got, NULL) && got == 0, "%s: read after close",
          backend);
    CHECK(!WriteAt(file, 0, "x", 1), "%s: wrote after close", backend);
    /* SizeOf turns the refused query into (uint32_t)-1. */
    CHECK(SizeOf(file) == (uint32_t)-1, "%s: size after close", backend);
    CHECK(OrvDirLockStream(file) == ORVDIR_ERR_BAD_ARGUMENT, "%s: locked after close", backend);
    CHECK(!OrvDirCloseStreamHandle(file), "%s: closed twice", backend);
  }

  /* A new handle must find the size set through the old one, which shows the cut reached the
     stored value and not just the handle. */
  file = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  CHECK(file != ORVDIR_INVALID_STREAM && SizeOf(file) == 1000, "%s: the value was kept", backend);
  if (file != ORVDIR_INVALID_STREAM) OrvDirCloseStreamHandle(file);
}

/* kernel32 refuses a table handle as it refuses any handle it never gave
 * out, so a stray system call on one does nothing: the stream keeps its
 * bytes, its position and its open state. Handles of reused slots (a later
 * generation) included. */
static void CheckSystemRefusesTableHandles(ORVDIR_CONTEXT memory) {
  static const char kStray[] = "stray calls";
  CHECK(SetUpObject(memory, kStray) == 0, "setting up");
  /* Each round closes its handle and the next opens a new one, so later rounds can receive a slot
     used before. */
  for (int round = 0; round < 40; ++round) {
    ORVDIR_STREAM stream = Open(memory, kStray, ORVDIR_ACCESS_READ_WRITE);
    if (stream == ORVDIR_INVALID_STREAM) return;
    /* Windows uses negative values for pseudo handles: -1 is both INVALID_HANDLE_VALUE and the
       current process. A table handle in that range could mean something to kernel32 instead of
       being refused. */
    CHECK((intptr_t)stream > 0, "round %d: a table handle %p is negative, or null", round, stream);
    /* Written once; later rounds read the same six bytes, so damage done by a stray call in one
       round would also show in the next. */
    if (round == 0) CHECK(WriteAt(stream, 0, "abcdef", 6), "writing");
    /* Byte 2 is where the stray calls would start: a write would give "abZZef", and setting the
       end would cut the stream to "ab". */
    CHECK(OrvDirSetFilePointer(stream, 2, NULL, FILE_BEGIN) == 2, "round %d: moving", round);

    char bytes[8] = "xxxxxxx";
    DWORD moved = 99;
    /* Cleared before each call so that the error tested afterwards was set by that call and not
       left by the one before. */
    SetLastError(0);
    CHECK(!ReadFile(stream, bytes, 4, &moved, NULL) && GetLastError() == ERROR_INVALID_HANDLE,
          "round %d: kernel32 ReadFile: error %lu", round, GetLastError());
    SetLastError(0);
    CHECK(!WriteFile(stream, "ZZ", 2, &moved, NULL) && GetLastError() == ERROR_INVALID_HANDLE,
          "round %d: kernel32 WriteFile: error %lu", round, GetLastError());
    SetLastError(0);
    CHECK(SetFilePointer(stream, 5, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
              GetLastError() == ERROR_INVALID_HANDLE,
          "round %d: kernel32 SetFilePointer: error %lu", round, GetLastError());
    SetLastError(0);
    CHECK(!SetEndOfFile(stream) && GetLastError() == ERROR_INVALID_HANDLE,
          "round %d: kernel32 SetEndOfFile: error %lu", round, GetLastError());
    SetLastError(0);
    /* Under a debugger Windows raises an exception when CloseHandle gets an invalid handle, so a
       stop here during debugging is expected. */
    CHECK(!CloseHandle(stream) && GetLastError() == ERROR_INVALID_HANDLE,
          "round %d: kernel32 CloseHandle: error %lu", round, GetLastError());

    /* Untouched: still open, at byte 2, six bytes long, as written. */
    uint32_t got = 0;
    memset(bytes, 0, sizeof bytes);
    /* Reading on without a move tests the position as well: from byte 2 it gives "cdef", whereas
       the stray move to 5 would have left only "f" to read. */
    CHECK(OrvDirReadFile(stream, bytes, 4, &got, NULL) && got == 4 && memcmp(bytes, "cdef", 4) == 0,
          "round %d: the position or the bytes moved: \"%.4s\"", round, bytes);
    CHECK(SizeOf(stream) == 6, "round %d: size %lu", round, (unsigned long)SizeOf(stream));
    CHECK(OrvDirCloseStreamHandle(stream), "round %d: closing", round);
  }
}

/* The lock belongs to one handle: other handles, of this process too, cannot
 * take it, and it goes with that handle. */
static void CheckLocks(ORVDIR_CONTEXT context, const char *backend) {
  static const char kLocked[] = "locked one";
  CHECK(SetUpObject(context, kLocked) == 0, "%s: setting up", backend);
  /* Two handles to one value in one process, because a lock tied to the process would let the
     second take it as well. */
  ORVDIR_STREAM first = Open(context, kLocked, ORVDIR_ACCESS_READ_WRITE);
  ORVDIR_STREAM second = Open(context, kLocked, ORVDIR_ACCESS_READ_WRITE);
  if (first == ORVDIR_INVALID_STREAM || second == ORVDIR_INVALID_STREAM) return;

  /* The query goes by object and attribute name, not by handle, and answers 0 for unlocked, 1 for
     locked or an error code; a plain true or false test would mix up the last two. */
  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 0, "%s: locked at first", backend);
  CHECK(OrvDirLockStream(first) == 0, "%s: locking", backend);
  CHECK(OrvDirLockStream(first) == 0, "%s: the holder locking again", backend);
  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 1, "%s: not seen locked", backend);
  CHECK(OrvDirLockStream(second) == ORVDIR_ERR_LOCKED, "%s: a second handle locked", backend);

  /* The lock keeps other handles from locking, not from the data. */
  CHECK(WriteAt(second, 0, "abcd", 4), "%s: writing beside the lock", backend);
  char back[4];
  /* Read through the handle that holds the lock, so the two handles are shown to share one set of
     bytes while it is held. */
  CHECK(ReadAt(first, 0, back, 4) == 4 && memcmp(back, "abcd", 4) == 0,
        "%s: reading beside the lock", backend);

  /* The holder locked twice, yet this one close must release the lock: repeated locking is not
     counted. */
  CHECK(OrvDirCloseStreamHandle(first), "%s: closing the holder", backend);
  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 0, "%s: the lock stayed", backend);
  /* Despite its name the call takes effect at once, as the query on the next line expects. */
  CHECK(OrvDirLockStreamOnCommit(second) == 0, "%s: locking after the holder closed", backend);
  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 1, "%s: not seen locked", backend);
  CHECK(OrvDirCloseStreamHandle(second), "%s: closing", backend);

  CHECK(OrvDirLockStream(ORVDIR_INVALID_STREAM) == ORVDIR_ERR_BAD_ARGUMENT,
        "%s: locking the invalid handle", backend);
}

/* Removing an object while one of its streams is open either removes it
 * whole (the handle keeps its data until closed, as an unlinked file's
 * descriptor does) or fails with a code and changes nothing, as Windows
 * may refuse to move a folder with a file open in it. */
static void CheckRemoveWhileOpen(ORVDIR_CONTEXT context, const char *backend) {
  static const char kDoomed[] = "doomed";
  CHECK(SetUpObject(context, kDoomed) == 0, "%s: setting up", backend);
  ORVDIR_STREAM file = Open(context, kDoomed, ORVDIR_ACCESS_READ_WRITE);
  if (file == ORVDIR_INVALID_STREAM) return;
  CHECK(WriteAt(file, 0, "keep", 4), "%s: writing", backend);
  /* Both outcomes are allowed, so the result is kept and decides what the following checks expect;
     any other code is a failure. */
  const int32_t removed = OrvDirRemoveObject(context, kDoomed);
  CHECK(removed == 0 || removed == ORVDIR_ERR_IO, "%s: removing gave %ld", backend, (long)removed);
  ORVDIR_STREAM again = ORVDIR_INVALID_STREAM;
  /* Opened for reading by name, to see the directory's view of the object apart from the handle
     that is still open. */
  const int32_t reopened = OrvDirOpenStream(context, kDoomed, kAttribute, ORVDIR_ACCESS_READ, &again);
  if (removed == 0) {
    CHECK(reopened == ORVDIR_ERR_NO_SUCH_OBJECT, "%s: the removed object opened", backend);
  } else {
    CHECK(reopened == 0, "%s: a refused removal changed the object", backend);
    if (reopened == 0) OrvDirCloseStreamHandle(again);
  }
  char back[4];
  /* Holds for either outcome: the handle opened before the removal must still read "keep". */
  CHECK(ReadAt(file, 0, back, 4) == 4 && memcmp(back, "keep", 4) == 0,
        "%s: the open handle lost its data", backend);
  CHECK(OrvDirCloseStreamHandle(file), "%s: closing", backend);
  /* Creating the object again waits until the old handle is closed, since an open file could still
     occupy the place in a local tree. */
  if (removed == 0) CHECK(SetUpObject(context, kDoomed) == 0, "%s: the name is free again", backend);
}

/* Each memory context is a directory of its own. */
static void CheckMemoryPrivate(void) {
  ORVDIR_CONTEXT a = 0, b = 0;
  CHECK(OrvDirCreateContext(":memory:", &a) == 0, "creating a memory context");
  CHECK(OrvDirCreateContext(":memory:", &b) == 0, "creating another");
  CHECK(SetUpObject(a, kObject) == 0, "setting up in the first");
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  /* The second context was given no class or attribute either, but the missing object is the
     expected answer, so this also fixes which absence is reported. */
  CHECK(OrvDirOpenStream(b, kObject, kAttribute, ORVDIR_ACCESS_READ, &stream) ==
            ORVDIR_ERR_NO_SUCH_OBJECT,
        "the second context sees the first one's object");
  CHECK(OrvDirFreeContext(a) == 0 && OrvDirFreeContext(b) == 0, "freeing");
}

/* A tree folder named in the ANSI code page, as every char path on Windows is. */
static void CheckAnsiTreePath(const char *base) {
  char tree[MAX_PATH];
  /* The byte 0xe9 is placed in the path as it is, and its meaning depends on the ANSI code page.
     The hyphen after it ends the hex escape, which would otherwise take in following hex digits. */
  snprintf(tree, sizeof tree, "%s\\caf\xe9-%lu", base, (unsigned long)GetCurrentProcessId());
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0, "a tree under a code-page name");
  CHECK(SetUpObject(context, kObject) == 0, "setting up there");
  char value[MAX_PATH + 128];
  /* The file's place as the tree stores it: the object "reg one" becomes reg%20one, and doubled
     percent signs print as single ones. */
  snprintf(value, sizeof value, "%s\\objects\\reg%%20one\\values\\ORV%%3ARegistry%%20Data", tree);
  ORVDIR_STREAM file = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  if (file != ORVDIR_INVALID_STREAM) {
    CHECK(WriteAt(file, 0, "ansi", 4), "writing");
    OrvDirCloseStreamHandle(file);
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  /* The path goes through an ANSI call of Windows itself, so the file is found only if the client
     read the same bytes in the same way. Four bytes is the length of "ansi", which rules out an
     empty file. */
  CHECK(GetFileAttributesExA(value, GetFileExInfoStandard, &data) && data.nFileSizeLow == 4,
        "the value file is not at %s", value);
  OrvDirFreeContext(context);
}

/* ---- the lock of a process that dies ---------------------------------- */

static int HoldLock(const char *tree, const char *event_name) {
  /* The body of the second process. Each step that fails returns a number of its own, 2 to 5,
     which main passes on as the exit code; ending early also wakes the waiting parent, so it need
     not wait for its timeout. */
  ORVDIR_CONTEXT context = 0;
  if (OrvDirCreateContext(tree, &context) != 0) return 2;
  ORVDIR_STREAM file = ORVDIR_INVALID_STREAM;
  if (OrvDirOpenStream(context, kObject, kAttribute, ORVDIR_ACCESS_READ_WRITE, &file) != 0) return 3;
  if (OrvDirLockStream(file) != 0) return 4;
  /* The event is set only after the lock is held, since the parent tests for the lock as soon as
     it wakes. The right to modify its state is all that SetEvent needs. */
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
  if (ready == NULL || !SetEvent(ready)) return 5;
  Sleep(INFINITE); /* until the parent ends this process */
  return 0;
}

/* Starts this program again as the holder, waits for its signal, checks that the lock is seen and
   respected from here, then ends that process by force so that no code of its own can release the
   lock. */
static void CheckLockOfDeadProcess(const char *tree) {
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0, "a local tree");
  /* The value must exist before the child starts, because HoldLock opens it and does not create
     it. */
  CHECK(SetUpObject(context, kObject) == 0, "setting up the local tree");

  char event_name[64];
  /* The process id keeps runs at the same time from sharing an event. */
  snprintf(event_name, sizeof event_name, "orv-lock-ready-%lu",
           (unsigned long)GetCurrentProcessId());
  /* Created before the child, which only opens it by name. It is a manual-reset event and starts
     unset, so it stays set once signalled. */
  HANDLE ready = CreateEventA(NULL, TRUE, FALSE, event_name);
  char program[MAX_PATH];
  GetModuleFileNameA(NULL, program, sizeof program);
  char command[3 * MAX_PATH];
  /* The quotes keep a path with spaces in one argument. The child must see exactly four arguments,
     program name included, or main would run the checks again instead of holding the lock. */
  snprintf(command, sizeof command, "\"%s\" hold \"%s\" %s", program, tree, event_name);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  /* No handles are inherited, so the child gets the tree and the event by name, and no handle of
     this process can affect the lock. */
  BOOL started = CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child);
  CHECK(started, "starting the holder: %lu", GetLastError());
  if (!started) return;
  HANDLE waits[2] = {ready, child.hProcess};
  /* The event stands first, so only its signal gives WAIT_OBJECT_0. A child that exits early gives
     WAIT_OBJECT_0 + 1 and a hang of 30 seconds gives a timeout, and both fail the check. */
  CHECK(WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0,
        "the holder did not take the lock");

  /* Opened while the other process holds the lock, which must not prevent opening; the same handle
     is used again after that process has ended. */
  ORVDIR_STREAM mine = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  CHECK(OrvDirIsStreamLocked(context, kObject, kAttribute) == 1, "another process's lock unseen");
  CHECK(OrvDirLockStream(mine) == ORVDIR_ERR_LOCKED, "locked beside another process");

  TerminateProcess(child.hProcess, 9);
  /* TerminateProcess returns before the process is gone, so the wait is needed before asking
     whether the lock has been released. */
  WaitForSingleObject(child.hProcess, 30000);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CHECK(OrvDirIsStreamLocked(context, kObject, kAttribute) == 0, "a dead process kept its lock");
  CHECK(OrvDirLockStream(mine) == 0, "locking after the holder died");
  OrvDirCloseStreamHandle(mine);
  CloseHandle(ready);
  OrvDirFreeContext(context);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  /* Decided before any folder is made: the child works in its parent's tree and must not create or
     remove one of its own. */
  if (argc == 4 && strcmp(argv[1], "hold") == 0) return HoldLock(argv[2], argv[3]);

  char base[MAX_PATH];
  CHECK(TemporaryTreeName("orv-windows", base), "no temporary folder");
  CHECK(CreateDirectoryA(base, NULL), "creating %s", base);
  char tree[MAX_PATH];
  snprintf(tree, sizeof tree, "%s\\tree", base);

  ORVDIR_CONTEXT memory = 0, local = 0;
  CHECK(OrvDirCreateContext(":memory:", &memory) == 0, "a memory context");
  CHECK(OrvDirCreateContext(tree, &local) == 0, "a local context");
  const struct {
    const char *name;
    ORVDIR_CONTEXT context;
    /* Tells the shared checks whether to expect a real file; it is 1 for the local tree, where
       GetFileType and mapped views must work. */
    int is_file;
  } backends[] = {{"memory", memory, 0}, {"local", local, 1}};
  for (size_t i = 0; i < sizeof backends / sizeof backends[0]; ++i) {
    CheckFileFunctions(backends[i].context, backends[i].name, backends[i].is_file);
    CheckLocks(backends[i].context, backends[i].name);
    CheckRemoveWhileOpen(backends[i].context, backends[i].name);
  }
  /* Needs the memory context still open, and is not for the local one, whose handles kernel32
     would accept and act on. */
  CheckSystemRefusesTableHandles(memory);
  OrvDirFreeContext(memory);
  OrvDirFreeContext(local);

  CheckMemoryPrivate();
  CheckAnsiTreePath(base);
  /* The buffer is free for a new path now that the first local context is closed; the lock test
     gets a fresh tree where the object does not exist yet. */
  snprintf(tree, sizeof tree, "%s\\shared", base);
  CheckLockOfDeadProcess(tree);
  RemoveTree(base);
  return check_finish("windows_directory_streams");
}
