/*
 * Checks that QASSERT passes a true condition and, on a false one, prints the expression, path and
 * line and ends the process.
 */
#include "quorra/assert.h"

#include <gtest/gtest.h>

namespace {

int checkedIndex(int index, int size)
{
    QASSERT(index < size && "index out of range");
    return index;
}

TEST(AssertDeathTest, PrintsExpressionPathAndLineThenEnds)
{
    // The threadsafe style re-runs the test binary for the dying child instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(checkedIndex(1, 2), 1);
    EXPECT_DEATH(checkedIndex(2, 2),
                 "Assertion failed: index < size && \"index out of range\", file "
                 "\\.\\./tests/quorra/assert_test\\.cpp, line [0-9]+");
}

} // namespace
