// Programming-error checks of the whole program.
//
// QASSERT(expr) is active in every build type (it does not depend on NDEBUG).
// A failed check prints one line on standard error,
//   Assertion failed: <expr>, file <source path>, line <line>
// and ends the process with abort(). The source path is the one the compiler
// was given, made relative to the build folder ("../src/...").
#pragma once

namespace quorra {
[[noreturn]] void assertFailed(const char* expr, const char* file, int line) noexcept;
}

#define QASSERT(expr) ((expr) ? static_cast<void>(0) : ::quorra::assertFailed(#expr, __FILE__, __LINE__))
