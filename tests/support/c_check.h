/* CHECK for the tests written in C: reports a failed condition with its
 * place and counts it in check_failures; main returns check_summary(). */
#ifndef VESK_TESTS_C_CHECK_H
#define VESK_TESTS_C_CHECK_H

#include <stdio.h>

static int check_failures;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++check_failures;                                          \
    }                                                            \
  } while (0)

/* check_summary prints the verdict and gives main's result. */
static inline int check_summary(const char *what) {
  if (check_failures != 0) {
    fprintf(stderr, "%s: %d checks failed\n", what, check_failures);
    return 1;
  }
  printf("%s: all checks passed\n", what);
  return 0;
}

#endif /* VESK_TESTS_C_CHECK_H */
