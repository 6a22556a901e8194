#include "drivers/novatel/readerthread.h"

#include "drivers/novatel/readerpace.h"
#include "io/tcpstream.h"

#include <iostream>
#include <string>
#include <utility>

namespace readerthread {

bool start(std::thread& thread, std::atomic<bool>& running, ThreadStart& starts, const char* name, bool detach,
    std::function<void()> loop, const std::function<void()>& prepare)
{
    if (thread.joinable()) {
        if (running) {
            std::cerr << name << "::start: reader thread already running" << std::endl;
            return false;
        }
        thread.join(); // the previous loop ended by itself at the end of its stream
    }
    if (prepare) prepare();
    return starts.start(std::string(name) + "::start", thread, running, detach, [&running, loop = std::move(loop)] {
        // A stop ends a connect the reader waits for (a device over TCP opened again).
        TcpStream::connectWhile(&running);
        loop();
    });
}

void stop(std::thread& thread, std::atomic<bool>& running, ThreadStart& starts, long pauseMs)
{
    starts.cancel();
    running = false;
    if (thread.joinable())
        thread.join();
    else if (pauseMs > 0)
        readerpace::sleepMs(pauseMs);
}

} // namespace readerthread
