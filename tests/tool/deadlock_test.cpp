/*
 * Registers one GoogleTest case whose empty body checks nothing, so it passes.
 */
#include <gtest/gtest.h>
TEST(Deadlock, Placeholder) {}
