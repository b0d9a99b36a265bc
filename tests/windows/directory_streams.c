/*
 * The directory client on Windows: a stream is the value file's own HANDLE,
 * served by the system's file functions; its lock is per handle and goes
 * with the handle or with the process that held it; the private ":memory:"
 * tree lives in a temporary folder that goes with its context.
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

static const char kClass[] = "Holder";
static const char kAttribute[] = TKORV_DATA_ATTRIBUTE;
static const char kObject[] = "reg one";

/* A class listing the stream attribute, and an object of it with a value. */
static int32_t SetUpObject(ORVDIR_CONTEXT context, const char *object) {
  const uint32_t definition[ORVDIR_DEFINITION_WORDS] = {1, ORVDIR_SYNTAX_STREAM};
  int32_t rc = OrvDirDefineAttribute(context, kAttribute, definition);
  if (rc != 0 && rc != ORVDIR_ERR_ALREADY_EXISTS) return rc;
  rc = OrvDirCreateClass(context, kClass);
  if (rc == 0) {
    ORVDIR_REQUEST request = NULL;
    rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request);
    if (rc == 0) rc = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_CLASS, request);
    if (rc == 0) rc = OrvDirPutClassItem(context, request, kAttribute);
    if (rc == 0) rc = OrvDirModifyClass(context, kClass, request);
    OrvDirFreeRequestBuffer(request);
  }
  if (rc != 0 && rc != ORVDIR_ERR_ALREADY_EXISTS) return rc;
  rc = OrvDirCreateObject(context, object, kClass);
  if (rc != 0) return rc;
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

static ORVDIR_STREAM Open(ORVDIR_CONTEXT context, const char *object, uint32_t access) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  int32_t rc = OrvDirOpenStream(context, object, kAttribute, access, &stream);
  CHECK(rc == 0, "opening the stream of %s: %ld", object, (long)rc);
  return rc == 0 ? stream : ORVDIR_INVALID_STREAM;
}

static int WriteAt(HANDLE file, LONG offset, const void *data, DWORD size) {
  DWORD put = 0;
  return SetFilePointer(file, offset, NULL, FILE_BEGIN) == (DWORD)offset &&
         WriteFile(file, data, size, &put, NULL) && put == size;
}

static DWORD ReadAt(HANDLE file, LONG offset, void *data, DWORD size) {
  DWORD got = 0;
  if (SetFilePointer(file, offset, NULL, FILE_BEGIN) != (DWORD)offset) return (DWORD)-1;
  if (!ReadFile(file, data, size, &got, NULL)) return (DWORD)-1;
  return got;
}

static DWORD SizeOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) || info.nFileSizeHigh != 0) return (DWORD)-1;
  return info.nFileSizeLow;
}

/* The engine's file functions on the handle, on either backend. */
static void CheckSystemFileFunctions(ORVDIR_CONTEXT context, const char *backend) {
  CHECK(SetUpObject(context, kObject) == 0, "%s: setting up", backend);
  HANDLE file = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  if (file == ORVDIR_INVALID_STREAM) return;
  CHECK(GetFileType(file) == FILE_TYPE_DISK, "%s: the stream is no file handle", backend);
  CHECK(SizeOf(file) == 0, "%s: a new value is empty", backend);
  CHECK(SetFilePointer(file, 0, NULL, FILE_CURRENT) == 0, "%s: not at byte 0", backend);

  char block[1024];
  for (int i = 0; i < (int)sizeof block; ++i) block[i] = (char)(i * 7);
  CHECK(WriteAt(file, 4096, block, sizeof block), "%s: writing past the end", backend);
  CHECK(SizeOf(file) == 4096 + sizeof block, "%s: size %lu", backend, SizeOf(file));
  char back[1024];
  CHECK(ReadAt(file, 4096, back, sizeof back) == sizeof back &&
            memcmp(back, block, sizeof back) == 0,
        "%s: reading back", backend);
  char gap[16];
  CHECK(ReadAt(file, 100, gap, sizeof gap) == sizeof gap && gap[0] == 0 && gap[15] == 0,
        "%s: the gap reads as zeros", backend);
  CHECK(ReadAt(file, 4096 + sizeof block, back, sizeof back) == 0, "%s: at the end", backend);

  CHECK(SetFilePointer(file, 1000, NULL, FILE_BEGIN) == 1000 && SetEndOfFile(file),
        "%s: cutting", backend);
  CHECK(SizeOf(file) == 1000, "%s: size after cutting %lu", backend, SizeOf(file));

  /* A reader's handle gets no write access from the system. */
  HANDLE reader = Open(context, kObject, ORVDIR_ACCESS_READ);
  if (reader != ORVDIR_INVALID_STREAM) {
    CHECK(!WriteAt(reader, 0, "x", 1), "%s: a reader's handle wrote", backend);
    CHECK(ReadAt(reader, 0, back, 16) == 16, "%s: a reader reads", backend);
    CHECK(CloseHandle(reader), "%s: closing the reader", backend);
  }
  CHECK(CloseHandle(file), "%s: closing", backend);

  file = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  CHECK(file != ORVDIR_INVALID_STREAM && SizeOf(file) == 1000, "%s: the value was kept", backend);
  if (file != ORVDIR_INVALID_STREAM) CloseHandle(file);
}

/* The lock belongs to one handle: other handles, of this process too, cannot
 * take it, and it goes with that handle. */
static void CheckLocks(ORVDIR_CONTEXT context, const char *backend) {
  static const char kLocked[] = "locked one";
  CHECK(SetUpObject(context, kLocked) == 0, "%s: setting up", backend);
  HANDLE first = Open(context, kLocked, ORVDIR_ACCESS_READ_WRITE);
  HANDLE second = Open(context, kLocked, ORVDIR_ACCESS_READ_WRITE);
  if (first == ORVDIR_INVALID_STREAM || second == ORVDIR_INVALID_STREAM) return;

  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 0, "%s: locked at first", backend);
  CHECK(OrvDirLockStream(first) == 0, "%s: locking", backend);
  CHECK(OrvDirLockStream(first) == 0, "%s: the holder locking again", backend);
  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 1, "%s: not seen locked", backend);
  CHECK(OrvDirLockStream(second) == ORVDIR_ERR_LOCKED, "%s: a second handle locked", backend);

  /* The lock keeps other handles from locking, not from the data. */
  CHECK(WriteAt(second, 0, "abcd", 4), "%s: writing beside the lock", backend);
  char back[4];
  CHECK(ReadAt(first, 0, back, 4) == 4 && memcmp(back, "abcd", 4) == 0,
        "%s: reading beside the lock", backend);

  CHECK(CloseHandle(first), "%s: closing the holder", backend);
  CHECK(OrvDirIsStreamLocked(context, kLocked, kAttribute) == 0, "%s: the lock stayed", backend);
  CHECK(OrvDirLockStream(second) == 0, "%s: locking after the holder closed", backend);
  CHECK(CloseHandle(second), "%s: closing", backend);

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
  HANDLE file = Open(context, kDoomed, ORVDIR_ACCESS_READ_WRITE);
  if (file == ORVDIR_INVALID_STREAM) return;
  CHECK(WriteAt(file, 0, "keep", 4), "%s: writing", backend);
  const int32_t removed = OrvDirRemoveObject(context, kDoomed);
  CHECK(removed == 0 || removed == ORVDIR_ERR_IO, "%s: removing gave %ld", backend, (long)removed);
  ORVDIR_STREAM again = ORVDIR_INVALID_STREAM;
  const int32_t reopened = OrvDirOpenStream(context, kDoomed, kAttribute, ORVDIR_ACCESS_READ, &again);
  if (removed == 0) {
    CHECK(reopened == ORVDIR_ERR_NO_SUCH_OBJECT, "%s: the removed object opened", backend);
  } else {
    CHECK(reopened == 0, "%s: a refused removal changed the object", backend);
    if (reopened == 0) CloseHandle(again);
  }
  char back[4];
  CHECK(ReadAt(file, 0, back, 4) == 4 && memcmp(back, "keep", 4) == 0,
        "%s: the open handle lost its data", backend);
  CHECK(CloseHandle(file), "%s: closing", backend);
  if (removed == 0) CHECK(SetUpObject(context, kDoomed) == 0, "%s: the name is free again", backend);
}

/* Folders "orv-memory-<this process>-..." in the temporary folder. */
static int CountMemoryFolders(void) {
  char pattern[MAX_PATH + 64];
  DWORD length = GetTempPathA(MAX_PATH, pattern);
  if (length == 0 || length > MAX_PATH) return -1;
  snprintf(pattern + length, sizeof pattern - length, "orv-memory-%lu-*",
           (unsigned long)GetCurrentProcessId());
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ++count;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

static void CheckMemoryFolders(void) {
  const int before = CountMemoryFolders();
  ORVDIR_CONTEXT a = 0, b = 0;
  CHECK(OrvDirCreateContext(":memory:", &a) == 0, "creating a memory context");
  CHECK(OrvDirCreateContext(":memory:", &b) == 0, "creating another");
  CHECK(CountMemoryFolders() == before + 2, "each memory context has a folder of its own");
  /* Private: an object of one is not in the other. */
  CHECK(SetUpObject(a, kObject) == 0, "setting up in the first");
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  CHECK(OrvDirOpenStream(b, kObject, kAttribute, ORVDIR_ACCESS_READ, &stream) ==
            ORVDIR_ERR_NO_SUCH_OBJECT,
        "the second context sees the first one's object");
  HANDLE file = Open(a, kObject, ORVDIR_ACCESS_READ_WRITE);
  if (file != ORVDIR_INVALID_STREAM) {
    CHECK(WriteAt(file, 0, "data", 4), "writing");
    CloseHandle(file);
  }
  CHECK(OrvDirFreeContext(a) == 0 && OrvDirFreeContext(b) == 0, "freeing");
  CHECK(CountMemoryFolders() == before, "a freed memory context left its folder");
}

/* A tree folder named in the ANSI code page, as every char path on Windows is. */
static void CheckAnsiTreePath(const char *base) {
  char tree[MAX_PATH];
  snprintf(tree, sizeof tree, "%s\\caf\xe9-%lu", base, (unsigned long)GetCurrentProcessId());
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0, "a tree under a code-page name");
  CHECK(SetUpObject(context, kObject) == 0, "setting up there");
  char value[MAX_PATH + 128];
  snprintf(value, sizeof value, "%s\\objects\\reg%%20one\\values\\ORV%%3ARegistry%%20Data", tree);
  HANDLE file = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  if (file != ORVDIR_INVALID_STREAM) {
    CHECK(WriteAt(file, 0, "ansi", 4), "writing");
    CloseHandle(file);
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  CHECK(GetFileAttributesExA(value, GetFileExInfoStandard, &data) && data.nFileSizeLow == 4,
        "the value file is not at %s", value);
  OrvDirFreeContext(context);
}

/* ---- the lock of a process that dies ---------------------------------- */

static int HoldLock(const char *tree, const char *event_name) {
  ORVDIR_CONTEXT context = 0;
  if (OrvDirCreateContext(tree, &context) != 0) return 2;
  HANDLE file = ORVDIR_INVALID_STREAM;
  if (OrvDirOpenStream(context, kObject, kAttribute, ORVDIR_ACCESS_READ_WRITE, &file) != 0) return 3;
  if (OrvDirLockStream(file) != 0) return 4;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
  if (ready == NULL || !SetEvent(ready)) return 5;
  Sleep(INFINITE); /* until the parent ends this process */
  return 0;
}

static void CheckLockOfDeadProcess(const char *tree) {
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0, "a local tree");
  CHECK(SetUpObject(context, kObject) == 0, "setting up the local tree");

  char event_name[64];
  snprintf(event_name, sizeof event_name, "orv-lock-ready-%lu",
           (unsigned long)GetCurrentProcessId());
  HANDLE ready = CreateEventA(NULL, TRUE, FALSE, event_name);
  char program[MAX_PATH];
  GetModuleFileNameA(NULL, program, sizeof program);
  char command[3 * MAX_PATH];
  snprintf(command, sizeof command, "\"%s\" hold \"%s\" %s", program, tree, event_name);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  BOOL started = CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child);
  CHECK(started, "starting the holder: %lu", GetLastError());
  if (!started) return;
  HANDLE waits[2] = {ready, child.hProcess};
  CHECK(WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0,
        "the holder did not take the lock");

  HANDLE mine = Open(context, kObject, ORVDIR_ACCESS_READ_WRITE);
  CHECK(OrvDirIsStreamLocked(context, kObject, kAttribute) == 1, "another process's lock unseen");
  CHECK(OrvDirLockStream(mine) == ORVDIR_ERR_LOCKED, "locked beside another process");

  TerminateProcess(child.hProcess, 9);
  WaitForSingleObject(child.hProcess, 30000);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CHECK(OrvDirIsStreamLocked(context, kObject, kAttribute) == 0, "a dead process kept its lock");
  CHECK(OrvDirLockStream(mine) == 0, "locking after the holder died");
  CloseHandle(mine);
  CloseHandle(ready);
  OrvDirFreeContext(context);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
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
  } backends[] = {{"memory", memory}, {"local", local}};
  for (size_t i = 0; i < sizeof backends / sizeof backends[0]; ++i) {
    CheckSystemFileFunctions(backends[i].context, backends[i].name);
    CheckLocks(backends[i].context, backends[i].name);
    CheckRemoveWhileOpen(backends[i].context, backends[i].name);
  }
  OrvDirFreeContext(memory);
  OrvDirFreeContext(local);

  CheckMemoryFolders();
  CheckAnsiTreePath(base);
  snprintf(tree, sizeof tree, "%s\\shared", base);
  CheckLockOfDeadProcess(tree);
  RemoveTree(base);
  return check_finish("windows_directory_streams");
}
