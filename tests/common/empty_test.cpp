// Keeps every subsystem's test binary linkable before its first test lands.
#include <gtest/gtest.h>

TEST(Harness, Starts) { SUCCEED(); }
