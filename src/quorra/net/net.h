// Socket layer start-up shared by every user of sockets, and socket error texts.
#pragma once

#include <atomic>

namespace net {

// Reference-counted start-up of the socket layer: the first user starts it, the last
// one stops it. On Linux the layer needs no start-up, so only the count is kept.
class WinSockInitializerBase {
public:
    struct data {
        std::atomic<int> count; // users that started the layer and have not stopped it
        std::atomic<int> result; // result of the last start-up (0 on success)
    };
    // Returns the stored start-up result.
    static int startup(data& d, unsigned char major, unsigned char minor);
    static void cleanup(data& d);
    // Throws the character string "Winsock Error" when the start-up failed; else 0.
    static int throwOnError(data& d);
};

template <unsigned char Major, unsigned char Minor> class WinSockInitializer : public WinSockInitializerBase {
public:
    WinSockInitializer() { startup(m_data, Major, Minor); }
    ~WinSockInitializer() { cleanup(m_data); }
    WinSockInitializer(const WinSockInitializer&) = delete;
    WinSockInitializer& operator=(const WinSockInitializer&) = delete;

    // One record for the whole program, zero before any static constructor runs.
    static data m_data;
};

template <unsigned char Major, unsigned char Minor>
WinSockInitializerBase::data WinSockInitializer<Major, Minor>::m_data { { 0 }, { 0 } };

// The last socket error code of this thread.
int error();
// The system's text for a socket error code, or the code in decimal when the system
// has none. The text lives in one static buffer, overwritten by the next call.
const char* errorString(int code);

} // namespace net
