// What a test needs from the machine. A test that cannot run fails, so a
// missing display or tool never passes as a skip; a person who wants skips
// instead sets TQ_TEST_ALLOW_SKIP=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tq::test {

inline bool skips_allowed() {
  const char* v = std::getenv("TQ_TEST_ALLOW_SKIP");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace tq::test

// Use at the top of a test body: TQ_NEEDS(cond, "what is missing").
#define TQ_NEEDS(cond, why)                                                  \
  do {                                                                       \
    if (!(cond)) {                                                           \
      if (::tq::test::skips_allowed()) GTEST_SKIP() << why;                  \
      FAIL() << why << " (install it, or set TQ_TEST_ALLOW_SKIP=1 to skip)"; \
    }                                                                        \
  } while (0)
