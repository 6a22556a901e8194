// A line that arrives in two pieces, for the tests of readers that end a line
// after a silence of their own: the second piece follows once the reader has
// taken the first, so that the reader meets a silent line between them.
#pragma once

#include "support/waitfor.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kerlon::test {

// Sends "12" and, once it waits for the reader (queued() counts the bytes that
// do), starts readLine on a thread of its own; sends "34\n" as soon as the
// reader has taken the "12" (queued() is 0 again). Whether a line came whole.
// A busy machine may hold the second piece back longer than the reader's
// silence: a try that got "12" alone (its "34\n" is read away) is repeated, up
// to 10 tries. A reader that ends the line at the first silence gets "12" in
// every try.
inline bool lineInPiecesReadWhole(const std::function<void(const std::string&)>& send,
    const std::function<long()>& queued, const std::function<std::string()>& readLine)
{
    for (int tries = 0; tries < 10; ++tries) {
        send("12");
        if (!waitFor([&] { return queued() == 2; })) return false;
        std::string line;
        std::thread reader([&] { line = readLine(); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatienceS);
        while (queued() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send("34\n");
        reader.join();
        if (line == "1234\n") return true;
        if (line == "12" && waitFor([&] { return queued() == 3; }) && readLine() == "34\n") continue;
        return false;
    }
    return false;
}

} // namespace kerlon::test
