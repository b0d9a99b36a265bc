/*
 * The time of a registry's open, exports, reads and close on one tree, from C
 * and the public headers only, so that the same source runs natively on Linux
 * and as a Windows program under wine against the same server
 * (scripts/bench --windows-ldap prints the two side by side).
 *
 *   export_times TREE OBJECT COUNT
 *
 * Makes the object when it is missing, opens its registry, writes COUNT
 * values (each one export), reads each back, and closes. Prints one line:
 *   open_ms=F write_ms=F read_ms=F close_ms=F
 * with write_ms and read_ms per operation. Exit 1 on any failed call.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#define _POSIX_C_SOURCE 199309L
#include <time.h>
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvdir.h"
#include "tkorv.h"

/* A monotonic clock in milliseconds. */
static double NowMs(void) {
#if defined(_WIN32)
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
#endif
}

static int Fail(const char *what, int32_t rc) {
  fprintf(stderr, "export_times: %s: %ld (%s)\n", what, (long)rc, OrvDirLastErrorText());
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 4 || atoi(argv[3]) <= 0) {
    fprintf(stderr, "usage: export_times TREE OBJECT COUNT\n");
    return 2;
  }
  const char *object = argv[2];
  const int count = atoi(argv[3]);
  ORVDIR_CONTEXT context = 0;
  int32_t rc = OrvDirOpenContext(argv[1], &context);
  if (rc != ORVDIR_OK) return Fail("OrvDirOpenContext", rc);
  OrvDirCreateClass(context, "Bench Machine");
  TKORVUpdateSchemaClass(context, "Bench Machine");
  rc = OrvDirCreateObject(context, object, "Bench Machine");
  if (rc != ORVDIR_OK && rc != ORVDIR_ERR_ALREADY_EXISTS) return Fail("OrvDirCreateObject", rc);

  TKORV_HANDLE h = NULL;
  double start = NowMs();
  rc = TKORVOpen(context, object, &h, 0);
  const double open_ms = NowMs() - start;
  if (rc != TKORV_OK) return Fail("TKORVOpen", rc);

  char name[32], text[64];
  start = NowMs();
  for (int i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "V%d", i);
    snprintf(text, sizeof text, "value %d of the run", i);
    uint16_t length = (uint16_t)strlen(text);
    rc = TKORVWriteValue(h, "Software\\Bench", name, text, 208, &length);
    if (rc != TKORV_OK) return Fail("TKORVWriteValue", rc);
  }
  const double write_ms = (NowMs() - start) / count;

  char buffer[TKORV_MAX_VALUE_LENGTH + 1];
  start = NowMs();
  for (int i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "V%d", i);
    uint8_t type = 0;
    uint16_t length = TKORV_MAX_VALUE_LENGTH;
    rc = TKORVGetValue(h, "Software\\Bench", name, buffer, &type, &length);
    if (rc != TKORV_OK) return Fail("TKORVGetValue", rc);
  }
  const double read_ms = (NowMs() - start) / count;

  start = NowMs();
  rc = TKORVClose(h);
  const double close_ms = NowMs() - start;
  if (rc != TKORV_OK) return Fail("TKORVClose", rc);
  OrvDirFreeContext(context);
  printf("open_ms=%.3f write_ms=%.3f read_ms=%.3f close_ms=%.3f\n", open_ms, write_ms, read_ms,
         close_ms);
  return 0;
}
