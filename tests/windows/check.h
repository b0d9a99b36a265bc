/* check.h - the small check macro of the Windows programs: one line per
 * failed check, and a closing line with the counts. */
#ifndef ORV_TESTS_WINDOWS_CHECK_H
#define ORV_TESTS_WINDOWS_CHECK_H

#include <stdio.h>

static int check_passed;
static int check_failed;

#define CHECK(cond, ...)                                     \
  do {                                                       \
    if (cond) {                                              \
      ++check_passed;                                        \
    } else {                                                 \
      ++check_failed;                                        \
      printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      printf(__VA_ARGS__);                                   \
      printf("\n");                                          \
    }                                                        \
  } while (0)

static int check_finish(const char *program) {
  printf("%s: %d passed, %d failed\n", program, check_passed, check_failed);
  fflush(stdout);
  return check_failed == 0 ? 0 : 1;
}

#endif
