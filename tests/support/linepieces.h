// A line that arrives in two pieces, for the tests of readers that end a line
// after a silence of their own: the second piece follows once the reader has
// taken the first, so that the reader meets a silent line between them.
#pragma once

#include "support/waitfor.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kerlon::test {

// Whether thread tid of this process sleeps (waits for something) now.
inline bool threadSleeps(long tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')'); // the state follows the thread's name
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

// Sends "12" and, once it waits for the reader (queued() counts the bytes that
// do), has readLine called on a thread of its own; sends "34\n" as soon as the
// reader has taken the "12" (queued() is 0 again) and then met the silence (its
// thread sleeps: in its wait for more, or, having ended the line, in its wait
// for the next try). Whether a line came whole. The reading thread runs before
// the first try and waits to be asked, so that no thread start (late on a busy
// machine) comes between the two pieces, and the sending thread watches
// without sleeping, so that no wake-up of its own delays the second piece. A
// busy machine may still hold the sender back longer than the reader's
// silence: a try that got "12" alone (its "34\n" is read away) is repeated, up
// to 10 tries. A reader that ends the line at the first silence gets "12" in
// every try, however the threads are scheduled.
inline bool lineInPiecesReadWhole(const std::function<void(const std::string&)>& send,
    const std::function<long()>& queued, const std::function<std::string()>& readLine)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, quit = false;
    int asked = 0, done = 0;
    long readerTid = 0;
    std::string line;
    std::thread reader([&] {
        std::unique_lock<std::mutex> lock(mutex);
        readerTid = static_cast<long>(::syscall(SYS_gettid));
        running = true;
        changed.notify_all();
        for (;;) {
            changed.wait(lock, [&] { return quit || asked > done; });
            if (quit) return;
            lock.unlock();
            std::string got = readLine();
            lock.lock();
            line = std::move(got);
            ++done;
            changed.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return running; });
    }
    bool whole = false;
    for (int tries = 0; tries < 10; ++tries) {
        send("12");
        if (!waitFor([&] { return queued() == 2; })) break;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++asked;
        }
        changed.notify_all();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatienceS);
        while ((queued() != 0 || !threadSleeps(readerTid)) && std::chrono::steady_clock::now() < end) {
        }
        send("34\n");
        std::string got;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done == asked; });
            got = line;
        }
        if (got == "1234\n") {
            whole = true;
            break;
        }
        if (got == "12" && waitFor([&] { return queued() == 3; }) && readLine() == "34\n") continue;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    changed.notify_all();
    reader.join();
    return whole;
}

} // namespace kerlon::test
