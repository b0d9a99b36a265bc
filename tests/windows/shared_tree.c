/*
 * One registry value through ORVDLL95.dll's exports resolved by ordinal, as a
 * program without the import library would use them: for a tree that a Linux
 * machine uses too (tests/windows/linux_and_windows.sh).
 *
 *   shared_tree TREE OBJECT put KEY NAME TEXT   writes TEXT as a string value
 *   shared_tree TREE OBJECT get KEY NAME        prints the value's text
 *
 * The object must exist with the registry's class. Exit 0 on success; on
 * failure the export's result code and the directory client's reason go to
 * standard error.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "export_list.h"
#include "orvdir.h"
#include "tkorv.h"

/* The string type of the value records (as the tool's export text writes it). */
#define STRING_TYPE 208

struct Exports {
#define ORV_FIELD(ordinal, name, bytes) __typeof__(&name) name;
  ORV_EXPORT_LIST(ORV_FIELD)
#undef ORV_FIELD
};

static int Resolve(HMODULE module, struct Exports *x) {
  int missing = 0;
#define ORV_RESOLVE(ordinal, name, bytes)                                                    \
  x->name = (__typeof__(&name))(void (*)(void))GetProcAddress(module,                       \
                                                              (LPCSTR)(uintptr_t)ordinal); \
  if (x->name == NULL) missing = 1;
  ORV_EXPORT_LIST(ORV_RESOLVE)
#undef ORV_RESOLVE
  return missing ? -1 : 0;
}

static int Fail(const char *what, int32_t rc) {
  fprintf(stderr, "shared_tree: %s: %ld (%s)\n", what, (long)rc, OrvDirLastErrorText());
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 6 || (strcmp(argv[3], "put") == 0 && argc != 7) ||
      (strcmp(argv[3], "get") == 0 && argc != 6)) {
    fprintf(stderr, "usage: shared_tree TREE OBJECT put KEY NAME TEXT | get KEY NAME\n");
    return 2;
  }
  HMODULE module = LoadLibraryA("ORVDLL95.dll");
  if (module == NULL) {
    fprintf(stderr, "shared_tree: ORVDLL95.dll does not load (%lu)\n", GetLastError());
    return 1;
  }
  struct Exports x;
  if (Resolve(module, &x) != 0) {
    fprintf(stderr, "shared_tree: an ordinal of ORVDLL95.dll is missing\n");
    return 1;
  }
  ORVDIR_CONTEXT context = 0;
  int32_t rc = OrvDirOpenContext(argv[1], &context);
  if (rc != ORVDIR_OK) return Fail("OrvDirOpenContext", rc);
  TKORV_HANDLE registry = NULL;
  rc = x.TKORVOpen(context, argv[2], &registry, 0);
  if (rc != TKORV_OK) return Fail("TKORVOpen", rc);
  int status = 0;
  if (strcmp(argv[3], "put") == 0) {
    size_t size = strlen(argv[6]);
    if (size > TKORV_MAX_VALUE_LENGTH) {
      fprintf(stderr, "shared_tree: the text is longer than a value\n");
      status = 2;
    } else {
      uint16_t length = (uint16_t)size;
      rc = x.TKORVWriteValue(registry, argv[4], argv[5], argv[6], STRING_TYPE, &length);
      if (rc != TKORV_OK) status = Fail("TKORVWriteValue", rc);
    }
  } else {
    char buffer[TKORV_MAX_VALUE_LENGTH + 1];
    uint8_t type = 0;
    uint16_t length = TKORV_MAX_VALUE_LENGTH;
    rc = x.TKORVGetValue(registry, argv[4], argv[5], buffer, &type, &length);
    if (rc != TKORV_OK) {
      status = Fail("TKORVGetValue", rc);
    } else {
      buffer[length] = '\0';
      printf("%s\n", buffer);
    }
  }
  rc = x.TKORVClose(registry);
  if (rc != TKORV_OK && status == 0) status = Fail("TKORVClose", rc);
  OrvDirFreeContext(context);
  return status;
}
