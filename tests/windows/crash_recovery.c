/*
 * A registry whose holder dies on Windows. A child copy of this program opens
 * a registry on a local tree, makes a known run of changes (each export must
 * succeed), tells the parent, and is then either ended by TerminateProcess or
 * ends itself with ExitProcess, never closing the registry. While the child
 * holds the registry, the parent's open and zero are refused and leave both
 * streams as they were. Once the child is gone, the parent's open recovers
 * every change the child was told was made, and none it undid.
 *
 *   windows_crash_recovery                                          runs the checks
 *   windows_crash_recovery child TREE OBJECT COUNT ENDING READY GO  (internal)
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "temporary_tree.h"
#include "tkorv.h"

static const char kClass[] = "Crash Holder";
static const char kDataFile[] = "ORV%3ARegistry%20Data";
static const char kIndexFile[] = "ORV%3ARegistry%20Index";

/* The open mark: a 32-bit little-endian word at this offset of the Index
 * stream, 1 while a registry holds the streams open, 0 after a clean close. */
enum { kOpenMarkOffset = 14 };
enum { kMarkClosed = 0, kMarkOpen = 1, kMarkMissing = -1 };

/* Exit codes of the child: the two endings, and each way it can fail first. */
enum {
  kChildExited = 7,
  kChildTerminated = 9,
  kChildNoContext = 2,
  kChildNoOpen = 3,
  kChildExportFailed = 4,
  kChildNoSignal = 5,
  kChildNoGo = 6,
};

/* ---- the workload ------------------------------------------------------ */

enum OpKind { kWrite, kWriteMulti, kCreateKey, kDeleteKey, kDeleteValue };

/* One export of the child's run. kWriteMulti's data holds the instances,
 * separated by '|'. Nothing deleted is ever written again, so that what a
 * delete removed must stay away. */
struct Op {
  enum OpKind kind;
  const char *key;
  const char *value;
  const char *data;
};

enum { kMaxOps = 80, kGeneratedKeys = 24 };
static struct Op g_ops[kMaxOps];
static int g_op_count;
static char g_generated_keys[kGeneratedKeys][16];
static char g_generated_data[kGeneratedKeys][TKORV_MAX_VALUE_LENGTH + 1];
static char g_late_keys[8][16];
static char g_long_value[TKORV_MAX_VALUE_LENGTH + 1];

static void AddOp(enum OpKind kind, const char *key, const char *value, const char *data) {
  if (g_op_count < kMaxOps) {
    struct Op op = {kind, key, value, data};
    g_ops[g_op_count++] = op;
  }
}

/* Values, overwrites, instances, deleted values and key trees, and enough
 * keys to split index pages; the deletions among them free Data slots that
 * the later writes take again. */
static void BuildWorkload(void) {
  g_op_count = 0;
  AddOp(kWrite, "Software\\Orv", "Name", "orvreg");
  AddOp(kWrite, "Software\\Orv", "Build", "1995");
  AddOp(kCreateKey, "Scratch", NULL, NULL);
  AddOp(kWrite, "Scratch\\Deep", "Note", "goes with its tree");
  AddOp(kWriteMulti, "Software\\Orv", "Paths", "C:\\ORV|D:\\ORV\\BIN|E:\\");
  AddOp(kWrite, "Software\\Orv\\Options", "Mode", "fast");
  AddOp(kDeleteValue, "Software\\Orv", "Build", NULL);
  AddOp(kDeleteKey, "Scratch", NULL, NULL);
  AddOp(kWrite, "Software\\Orv", "Name", "orvreg, second edition");
  for (int i = 0; i < kGeneratedKeys; ++i) {
    snprintf(g_generated_keys[i], sizeof g_generated_keys[i], "Many\\K%02d", i);
    int length = 0;
    while (length < 100 + 15 * i) {
      length += snprintf(g_generated_data[i] + length, sizeof g_generated_data[i] - (size_t)length,
                         "K%02d:%d ", i, length);
    }
    AddOp(kWrite, g_generated_keys[i], "V", g_generated_data[i]);
  }
  AddOp(kDeleteKey, g_generated_keys[5], NULL, NULL);
  AddOp(kDeleteValue, g_generated_keys[11], "V", NULL);
  AddOp(kDeleteKey, g_generated_keys[17], NULL, NULL);
  AddOp(kWriteMulti, "Software\\Orv", "Paths", "F:\\ORV");
  AddOp(kDeleteKey, g_generated_keys[0], NULL, NULL);
  memset(g_long_value, 'L', TKORV_MAX_VALUE_LENGTH);
  g_long_value[TKORV_MAX_VALUE_LENGTH] = '\0';
  for (int i = 0; i < 5; ++i) {
    snprintf(g_late_keys[i], sizeof g_late_keys[i], "Late\\L%d", i);
    AddOp(kWrite, g_late_keys[i], "V", i == 2 ? g_long_value : g_late_keys[i]);
  }
  AddOp(kCreateKey, "Empty", NULL, NULL);
  AddOp(kWrite, "Software\\Orv", "Last", "the last export");
}

static int32_t ApplyOp(TKORV_HANDLE h, const struct Op *op) {
  switch (op->kind) {
    case kWrite: {
      uint16_t length = (uint16_t)strlen(op->data);
      return TKORVWriteValue(h, op->key, op->value, op->data, 209, &length);
    }
    case kWriteMulti: {
      ValueListNode nodes[8];
      int count = 0;
      const char *start = op->data;
      for (;;) {
        const char *end = strchr(start, '|');
        const size_t length = end != NULL ? (size_t)(end - start) : strlen(start);
        ValueListNode node = {(void *)start, (uint16_t)length, 0, NULL};
        nodes[count] = node;
        if (count > 0) nodes[count - 1].next = &nodes[count];
        ++count;
        if (end == NULL || count == 8) break;
        start = end + 1;
      }
      return TKORVWriteMultiValue(h, op->key, op->value, 210, &nodes[0]);
    }
    case kCreateKey:
      return TKORVCreateKey(h, op->key);
    case kDeleteKey:
      return TKORVDeleteKey(h, op->key);
    case kDeleteValue:
      return TKORVDeleteValue(h, op->key, op->value);
  }
  return TKORV_ERR_FAILED;
}

/* ---- what a registry holds --------------------------------------------- */

/* Every key and value record as a line "key|value|type|sequence|data" (a key
 * without values as "key"), sorted, so that two registries holding the same
 * records compare equal whatever order their slots are in. */
struct Snapshot {
  char *text;
  int32_t result; /* the first export that failed, or 0 */
};

static int CompareLines(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

static char *AppendLine(char ***lines, size_t *count, size_t *capacity, const char *key,
                        const ValueInfoNode *v) {
  if (*count == *capacity) {
    *capacity = *capacity == 0 ? 64 : 2 * *capacity;
    *lines = (char **)realloc(*lines, *capacity * sizeof **lines);
  }
  const size_t size = strlen(key) + (v != NULL ? strlen(v->name) + v->length + 32 : 0) + 1;
  char *line = (char *)malloc(size);
  int at = snprintf(line, size, "%s", key);
  if (v != NULL) {
    at += snprintf(line + at, size - (size_t)at, "|%s|%u|%u|", v->name, (unsigned)v->type,
                   (unsigned)v->sequence);
    memcpy(line + at, v->data, v->length);
    line[at + v->length] = '\0';
  }
  (*lines)[(*count)++] = line;
  return line;
}

static struct Snapshot TakeSnapshot(TKORV_HANDLE h) {
  struct Snapshot snapshot = {NULL, 0};
  char **lines = NULL;
  size_t count = 0, capacity = 0;
  KeyListNode *keys = NULL;
  snapshot.result = TKORVEnumKeys(h, &keys);
  for (KeyListNode *k = keys; k != NULL; k = k->next) {
    ValueInfoNode *values = NULL;
    const int32_t listed = TKORVEnumValues(h, k->name, &values);
    if (listed != TKORV_OK && snapshot.result == TKORV_OK) snapshot.result = listed;
    if (values == NULL) AppendLine(&lines, &count, &capacity, k->name, NULL);
    for (ValueInfoNode *v = values; v != NULL; v = v->next) {
      AppendLine(&lines, &count, &capacity, k->name, v);
    }
    TKORVFreeEnumValues(values);
  }
  TKORVFreeEnumKeys(keys);
  qsort(lines, count, sizeof *lines, CompareLines);
  size_t total = 1;
  for (size_t i = 0; i < count; ++i) total += strlen(lines[i]) + 1;
  snapshot.text = (char *)malloc(total);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = strlen(lines[i]);
    memcpy(snapshot.text + at, lines[i], length);
    snapshot.text[at + length] = '\n';
    at += length + 1;
    free(lines[i]);
  }
  snapshot.text[at] = '\0';
  free(lines);
  return snapshot;
}

/* Each value the enumeration lists reads back the same through the value
 * exports: one instance through TKORVGetValue, several through
 * TKORVGetMultiValue with as many nodes. */
static void CheckValuesReadBack(TKORV_HANDLE h, const char *run) {
  KeyListNode *keys = NULL;
  CHECK(TKORVEnumKeys(h, &keys) == TKORV_OK, "%s: listing keys", run);
  for (KeyListNode *k = keys; k != NULL; k = k->next) {
    ValueInfoNode *values = NULL;
    if (TKORVEnumValues(h, k->name, &values) != TKORV_OK) continue;
    for (ValueInfoNode *v = values; v != NULL; v = v->next) {
      int instances = 0;
      for (ValueInfoNode *w = values; w != NULL; w = w->next) instances += !strcmp(w->name, v->name);
      if (instances == 1) {
        char buffer[TKORV_MAX_VALUE_LENGTH];
        uint8_t type = 0;
        uint16_t length = sizeof buffer;
        const int32_t rc = TKORVGetValue(h, k->name, v->name, buffer, &type, &length);
        CHECK(rc == TKORV_OK && type == v->type && length == v->length &&
                  memcmp(buffer, v->data, length) == 0,
              "%s: %s|%s reads back differently (%ld)", run, k->name, v->name, (long)rc);
      } else {
        uint8_t type = 0;
        ValueListNode *first = NULL;
        uint16_t count = 0;
        const int32_t rc = TKORVGetMultiValue(h, k->name, v->name, &type, &first, &count);
        CHECK(rc == TKORV_OK && count == instances && type == v->type,
              "%s: %s|%s has %u instances, listed %d (%ld)", run, k->name, v->name,
              (unsigned)count, instances, (long)rc);
        TKORVFreeValueList(first);
      }
    }
    TKORVFreeEnumValues(values);
  }
  TKORVFreeEnumKeys(keys);
}

/* What the first `count` ops deleted is not there: every value written
 * before a key's deletion under that key or below it, and each deleted value. */
static void CheckDeletedStayGone(TKORV_HANDLE h, int count, const char *run) {
  for (int i = 0; i < count; ++i) {
    const struct Op *deletion = &g_ops[i];
    if (deletion->kind != kDeleteKey && deletion->kind != kDeleteValue) continue;
    const size_t prefix = strlen(deletion->key);
    for (int j = 0; j < i; ++j) {
      const struct Op *write = &g_ops[j];
      if (write->kind != kWrite && write->kind != kWriteMulti) continue;
      const int under = strncmp(write->key, deletion->key, prefix) == 0 &&
                        (write->key[prefix] == '\0' || write->key[prefix] == '\\');
      const int deleted = deletion->kind == kDeleteKey
                              ? under
                              : !strcmp(write->key, deletion->key) &&
                                    !strcmp(write->value, deletion->value);
      if (!deleted) continue;
      char buffer[TKORV_MAX_VALUE_LENGTH];
      uint8_t type = 0;
      uint16_t length = sizeof buffer;
      const int32_t rc = TKORVGetValue(h, write->key, write->value, buffer, &type, &length);
      /* A deleted value whose key has no other record takes the key along. */
      const int gone = rc == TKORV_ERR_KEY_NOT_FOUND ||
                       (deletion->kind == kDeleteValue && rc == TKORV_ERR_VALUE_NOT_FOUND);
      CHECK(gone, "%s: %s|%s deleted by op %d is back (%ld)", run, write->key, write->value,
            i + 1, (long)rc);
    }
  }
}

/* ---- the directory and the value files ---------------------------------- */

static int32_t SetUpClass(ORVDIR_CONTEXT context) {
  int32_t rc = OrvDirCreateClass(context, kClass);
  if (rc != 0) return rc;
  return TKORVUpdateSchemaClass(context, kClass);
}

/* The whole value file of one stream; *size 0 and NULL when it has none. */
static uint8_t *ReadValueFile(const char *tree, const char *object, const char *file,
                              DWORD *size) {
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s\\objects\\%s\\values\\%s", tree, object, file);
  *size = 0;
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (handle == INVALID_HANDLE_VALUE) return NULL;
  DWORD high = 0;
  const DWORD length = GetFileSize(handle, &high);
  uint8_t *bytes = (uint8_t *)malloc(length + 1u);
  DWORD got = 0;
  if (high != 0 || bytes == NULL || !ReadFile(handle, bytes, length, &got, NULL) || got != length) {
    free(bytes);
    bytes = NULL;
  } else {
    *size = length;
  }
  CloseHandle(handle);
  return bytes;
}

/* Both streams' bytes, the Data stream first. */
struct StreamImages {
  uint8_t *data;
  DWORD data_size;
  uint8_t *index;
  DWORD index_size;
};

static struct StreamImages ReadImages(const char *tree, const char *object) {
  struct StreamImages images;
  images.data = ReadValueFile(tree, object, kDataFile, &images.data_size);
  images.index = ReadValueFile(tree, object, kIndexFile, &images.index_size);
  return images;
}

static int SameImages(const struct StreamImages *a, const struct StreamImages *b) {
  return a->data_size == b->data_size && a->index_size == b->index_size &&
         (a->data_size == 0 || memcmp(a->data, b->data, a->data_size) == 0) &&
         (a->index_size == 0 || memcmp(a->index, b->index, a->index_size) == 0);
}

static void FreeImages(struct StreamImages *images) {
  free(images->data);
  free(images->index);
  images->data = images->index = NULL;
}

static int64_t OpenMarkOf(const char *tree, const char *object) {
  DWORD size = 0;
  uint8_t *index = ReadValueFile(tree, object, kIndexFile, &size);
  int64_t mark = kMarkMissing;
  if (index != NULL && size >= kOpenMarkOffset + 4) {
    const uint8_t *word = index + kOpenMarkOffset;
    mark = (int64_t)((uint32_t)word[0] | (uint32_t)word[1] << 8 | (uint32_t)word[2] << 16 |
                     (uint32_t)word[3] << 24);
  }
  free(index);
  return mark;
}

/* ---- the child ----------------------------------------------------------- */

static int RunChild(const char *tree, const char *object, int count, const char *ending,
                    const char *ready_name, const char *go_name) {
  BuildWorkload();
  ORVDIR_CONTEXT context = 0;
  if (OrvDirCreateContext(tree, &context) != 0) return kChildNoContext;
  TKORV_HANDLE h = NULL;
  if (TKORVOpen(context, object, &h, TKORV_OPEN_MULTI_VALUE) != TKORV_OK) return kChildNoOpen;
  for (int i = 0; i < count && i < g_op_count; ++i) {
    if (ApplyOp(h, &g_ops[i]) != TKORV_OK) return kChildExportFailed;
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_name);
  if (ready == NULL || !SetEvent(ready)) return kChildNoSignal;
  if (strcmp(ending, "exit") == 0) {
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, go_name);
    if (go == NULL || WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0) return kChildNoGo;
    ExitProcess(kChildExited); /* the module is told of the exit; TKORVClose never runs */
  }
  Sleep(INFINITE); /* until the parent ends this process */
  return 0;
}

/* ---- the parent ------------------------------------------------------------ */

/* The expected contents after the first `count` ops, from a run on a
 * private directory that is closed cleanly; `after` adds one more write. */
static struct Snapshot Expected(int count, const struct Op *after) {
  struct Snapshot snapshot = {NULL, TKORV_ERR_FAILED};
  ORVDIR_CONTEXT context = 0;
  TKORV_HANDLE h = NULL;
  if (OrvDirCreateContext(":memory:", &context) != 0 || SetUpClass(context) != 0 ||
      OrvDirCreateObject(context, "expected", kClass) != 0 ||
      TKORVOpen(context, "expected", &h, TKORV_OPEN_MULTI_VALUE) != TKORV_OK) {
    CHECK(0, "setting up the expected registry");
    OrvDirFreeContext(context);
    return snapshot;
  }
  for (int i = 0; i < count; ++i) {
    const int32_t rc = ApplyOp(h, &g_ops[i]);
    CHECK(rc == TKORV_OK, "the expected run failed at op %d: %ld", i + 1, (long)rc);
  }
  if (after != NULL) CHECK(ApplyOp(h, after) == TKORV_OK, "the expected run's last write");
  snapshot = TakeSnapshot(h);
  CHECK(TKORVClose(h) == TKORV_OK, "closing the expected registry");
  OrvDirFreeContext(context);
  return snapshot;
}

static void CheckSnapshot(TKORV_HANDLE h, const struct Snapshot *expected, const char *run,
                          const char *when) {
  struct Snapshot got = TakeSnapshot(h);
  CHECK(got.result == TKORV_OK, "%s: enumerating %s: %ld", run, when, (long)got.result);
  const int same = got.text != NULL && expected->text != NULL && strcmp(got.text, expected->text) == 0;
  CHECK(same, "%s: the registry %s holds\n%s--- instead of\n%s---", run, when,
        got.text != NULL ? got.text : "(nothing)\n",
        expected->text != NULL ? expected->text : "(nothing)\n");
  free(got.text);
}

/* Starts the child on `object`, waits until it has made `count` changes and
 * holds the registry. Returns the child, or a null process on failure. */
static PROCESS_INFORMATION StartChild(const char *tree, const char *object, int count,
                                      const char *ending, HANDLE ready, const char *ready_name,
                                      const char *go_name) {
  PROCESS_INFORMATION child;
  memset(&child, 0, sizeof child);
  char program[MAX_PATH];
  GetModuleFileNameA(NULL, program, sizeof program);
  char command[3 * MAX_PATH];
  snprintf(command, sizeof command, "\"%s\" child \"%s\" %s %d %s %s %s", program, tree, object,
           count, ending, ready_name, go_name);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) {
    CHECK(0, "starting the child: %lu", GetLastError());
    memset(&child, 0, sizeof child);
    return child;
  }
  HANDLE waits[2] = {ready, child.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 60000);
  if (woke != WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CHECK(0, "the child on %s did not get to hold the registry (exit code %lu)", object, code);
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, 30000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    memset(&child, 0, sizeof child);
  }
  return child;
}

/* While the child holds the registry: refused, and nothing written. */
static void CheckRefusedWhileHeld(ORVDIR_CONTEXT context, const char *tree, const char *object,
                                  const char *run) {
  CHECK(OpenMarkOf(tree, object) == kMarkOpen, "%s: the holder's mark reads %lld", run,
        (long long)OpenMarkOf(tree, object));
  struct StreamImages held = ReadImages(tree, object);
  CHECK(held.index_size > 0, "%s: no Index stream while held", run);
  TKORV_HANDLE h = (TKORV_HANDLE)&held;
  CHECK(TKORVOpen(context, object, &h, TKORV_OPEN_MULTI_VALUE) == TKORV_ERR_STREAM_REFUSED,
        "%s: opening a held registry", run);
  CHECK(h == NULL, "%s: a refused open left a handle", run);
  CHECK(TKORVOpen(context, object, &h, 0) == TKORV_ERR_STREAM_REFUSED,
        "%s: opening a held registry in single-value mode", run);
  CHECK(TKORVZero(context, object) == ORVDIR_ERR_REFUSED, "%s: emptying a held registry", run);
  struct StreamImages after = ReadImages(tree, object);
  CHECK(SameImages(&held, &after), "%s: a refused open or zero changed the streams", run);
  FreeImages(&held);
  FreeImages(&after);
}

static const struct Op kAfterRecovery = {kWrite, "After", "V", "written after recovery"};

/* Once the child is gone: the next open recovers what it was told, the
 * recovered registry takes a change, and a further round trip changes nothing. */
static void CheckRecovered(ORVDIR_CONTEXT context, const char *tree, const char *object,
                           int count, const char *run) {
  CHECK(OpenMarkOf(tree, object) == kMarkOpen, "%s: the dead holder's mark reads %lld", run,
        (long long)OpenMarkOf(tree, object));
  TKORV_HANDLE h = NULL;
  const int32_t opened = TKORVOpen(context, object, &h, TKORV_OPEN_MULTI_VALUE);
  CHECK(opened == TKORV_OK, "%s: opening after the holder died: %ld", run, (long)opened);
  if (opened != TKORV_OK) return;
  CHECK(OpenMarkOf(tree, object) == kMarkOpen, "%s: the mark while open", run);

  struct Snapshot expected = Expected(count, NULL);
  CheckSnapshot(h, &expected, run, "after recovery");
  free(expected.text);
  CheckValuesReadBack(h, run);
  CheckDeletedStayGone(h, count, run);

  /* A free list rebuilt wrongly would hand this write a slot in use. */
  CHECK(ApplyOp(h, &kAfterRecovery) == TKORV_OK, "%s: writing after recovery", run);
  CHECK(TKORVClose(h) == TKORV_OK, "%s: closing after recovery", run);
  CHECK(OpenMarkOf(tree, object) == kMarkClosed, "%s: the mark after closing reads %lld", run,
        (long long)OpenMarkOf(tree, object));

  struct StreamImages closed = ReadImages(tree, object);
  expected = Expected(count, &kAfterRecovery);
  h = NULL;
  CHECK(TKORVOpen(context, object, &h, TKORV_OPEN_MULTI_VALUE) == TKORV_OK, "%s: reopening", run);
  if (h != NULL) {
    CHECK(OpenMarkOf(tree, object) == kMarkOpen, "%s: the mark while reopened", run);
    CheckSnapshot(h, &expected, run, "when reopened");
    CHECK(TKORVClose(h) == TKORV_OK, "%s: closing again", run);
  }
  free(expected.text);
  struct StreamImages again = ReadImages(tree, object);
  CHECK(SameImages(&closed, &again), "%s: an open and close with no change changed the streams",
        run);
  FreeImages(&closed);
  FreeImages(&again);
}

static void RunOnce(ORVDIR_CONTEXT context, const char *tree, int count, const char *ending) {
  char object[64], run[96], ready_name[96], go_name[96];
  snprintf(object, sizeof object, "crash-%d-%s", count, ending);
  snprintf(run, sizeof run, "%s after %d of %d exports", ending, count, g_op_count);
  const unsigned long pid = (unsigned long)GetCurrentProcessId();
  snprintf(ready_name, sizeof ready_name, "orv-crash-ready-%lu-%s", pid, object);
  snprintf(go_name, sizeof go_name, "orv-crash-go-%lu-%s", pid, object);
  CHECK(OrvDirCreateObject(context, object, kClass) == 0, "%s: creating the object", run);

  HANDLE ready = CreateEventA(NULL, TRUE, FALSE, ready_name);
  HANDLE go = CreateEventA(NULL, TRUE, FALSE, go_name);
  CHECK(ready != NULL && go != NULL, "%s: creating the events", run);
  PROCESS_INFORMATION child = StartChild(tree, object, count, ending, ready, ready_name, go_name);
  if (child.hProcess != NULL) {
    CheckRefusedWhileHeld(context, tree, object, run);
    const int exits = strcmp(ending, "exit") == 0;
    if (exits) {
      SetEvent(go);
    } else {
      TerminateProcess(child.hProcess, kChildTerminated);
    }
    CHECK(WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0, "%s: the child lives on",
          run);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CHECK(code == (DWORD)(exits ? kChildExited : kChildTerminated), "%s: the child ended with %lu",
          run, code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CheckRecovered(context, tree, object, count, run);
  }
  if (ready != NULL) CloseHandle(ready);
  if (go != NULL) CloseHandle(go);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 8 && strcmp(argv[1], "child") == 0) {
    return RunChild(argv[2], argv[3], atoi(argv[4]), argv[5], argv[6], argv[7]);
  }

  BuildWorkload();
  char tree[MAX_PATH];
  CHECK(TemporaryTreeName("orv-crash", tree), "no temporary folder");
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0, "a local tree at %s", tree);
  CHECK(SetUpClass(context) == 0, "setting up the class");

  /* Recovery over a registry made and never closed, one with a single
   * change, one half way through, and one with every change. */
  const int stops[] = {0, 1, g_op_count / 2, g_op_count};
  const char *const endings[] = {"terminate", "exit"};
  for (size_t s = 0; s < sizeof stops / sizeof stops[0]; ++s) {
    for (size_t e = 0; e < sizeof endings / sizeof endings[0]; ++e) {
      RunOnce(context, tree, stops[s], endings[e]);
    }
  }
  OrvDirFreeContext(context);
  RemoveTree(tree);
  return check_finish("windows_crash_recovery");
}
