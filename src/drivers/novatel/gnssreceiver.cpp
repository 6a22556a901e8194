/*
 * Shared reader plumbing of the receiver drivers. A driver's loop runs on the calling thread
 * through runReader() or on its own through startReader(), and may use byteLoop() to repeat a
 * decoding step. Bytes passed to received() are logged and counted, and byteRate() turns that
 * count into a rate.
 */
#include "drivers/novatel/gnssreceiver.h"

#include "drivers/novatel/readerpace.h"
#include "drivers/novatel/readerthread.h"
#include "io/stream.h"
#include "quorra/assert.h"

#include <utility>

void GNSSReceiver::runReader(const std::function<void()>& loop)
{
    QASSERT(m_device);
    m_rateStart = static_cast<int>(readerpace::nowSeconds());
    // Set before the loop, since byteLoop() returns at once while the flag is clear.
    m_running = true;
    loop();
}

bool GNSSReceiver::startReader(
    const char* name, bool detach, std::function<void()> loop, const std::function<void()>& prepare)
{
    QASSERT(m_device);
    return readerthread::start(m_thread, m_running, m_starts, name, detach, std::move(loop), [&] {
        if (prepare) prepare();
        m_rateStart = static_cast<int>(readerpace::nowSeconds());
    });
}

void GNSSReceiver::stopReader(long pauseMs)
{
    readerthread::stop(m_thread, m_running, m_starts, pauseMs);
}

void GNSSReceiver::byteLoop(const std::function<int()>& step, long obsPaceMs)
{
    // The flag is tested only between steps, so a stop takes effect once the current step returns.
    while (m_running && !m_device->eos()) {
        const int r = step();
        if (r == GNSS_MSG_EOS)
            m_running = false;
        else if (r == GNSS_MSG_ERROR)
            readerpace::sleepMs(10);
        else if (r == GNSS_MSG_OBS && obsPaceMs > 0 && !m_device->live())
            readerpace::sleepMs(obsPaceMs);
    }
    m_running = false; // also when the stream ended before a step saw it
}

int GNSSReceiver::readByte(char& c)
{
    // A time-out and the end of the stream both yield no byte; eos() tells them apart.
    if (m_device->read(&c, 1, 100) != 1) return m_device->eos() ? -1 : 0;
    received(&c, 1);
    return 1;
}

void GNSSReceiver::received(const char* data, size_t n)
{
    if (m_rawLog) m_rawLog->write(data, n);
    m_bytes.fetch_add(n);
}

long GNSSReceiver::byteRate(bool reset)
{
    return readerpace::byteRate(m_bytes, m_rateStart, reset);
}
