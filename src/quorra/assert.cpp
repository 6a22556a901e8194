#include "quorra/assert.h"

#include <cstdio>
#include <cstdlib>

namespace quorra {

void assertFailed(const char* expr, const char* file, int line) noexcept
{
    std::fflush(stdout);
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace quorra
