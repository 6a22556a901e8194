// Cost of one console line on the printing thread when the console is idle
// (the program's usual case): a line of a few pieces ended by std::endl, as
// the program prints them, through a console::LineBuffer to /dev/null, to a
// regular file and to a pipe whose reader reads all the time.
#include "quorra/console.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Prints lines into fd while the benchmark runs.
void printLines(benchmark::State& state, int fd)
{
    {
        console::LineBuffer buffer(fd);
        std::ostream os(&buffer);
        long epoch = 0;
        for (auto _ : state) {
            os << "[INFO] epoch " << ++epoch << " satellites " << 12 << " fixed " << 10 << " sigma " << 0.0123
               << std::endl;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConsoleLineDevNull(benchmark::State& state)
{
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("no /dev/null");
        return;
    }
    printLines(state, fd);
    ::close(fd);
}
BENCHMARK(BM_ConsoleLineDevNull);

void BM_ConsoleLineFile(benchmark::State& state)
{
    char path[] = "/tmp/kerlon-consolebench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    ::unlink(path);
    printLines(state, fd);
    ::close(fd);
}
BENCHMARK(BM_ConsoleLineFile);

void BM_ConsoleLinePipe(benchmark::State& state)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    // The reader takes everything as it comes; it ends when the last write end closes.
    std::thread reader([fd = p[0]] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    printLines(state, p[1]);
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
}
BENCHMARK(BM_ConsoleLinePipe);

} // namespace
