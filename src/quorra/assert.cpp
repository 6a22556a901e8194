#include "quorra/assert.h"

#include "quorra/console.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quorra {

void assertFailed(const char* expr, const char* file, int line) noexcept
{
    std::fflush(stdout);
    // The thread's unfinished console lines first: the process ends without unwinding.
    console::finishThreadLines();
    char text[1024];
    const int n = std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    if (n > 0) {
        size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        text[length - 1] = '\n'; // a cut message still ends its line
        console::writeLines(STDERR_FILENO, text, length);
    }
    // Written when the console takes it; a console that takes no data does not hold the end.
    console::drain();
    std::abort();
}

} // namespace quorra
