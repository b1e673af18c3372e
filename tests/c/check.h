/* The C tests' one assertion: CHECK(cond, format, ...) counts a failure in
 * failures and prints where and why, then the test goes on. Each test
 * program includes this once and reports failures at its end. */
#ifndef VESK_TESTS_C_CHECK_H
#define VESK_TESTS_C_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      ++failures;                                                \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fprintf(stderr, "\n");                                     \
    }                                                            \
  } while (0)

#endif /* VESK_TESTS_C_CHECK_H */
