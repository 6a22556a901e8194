// resolveIPv4Within: one c-ares channel per call, driven by a poll loop of
// its own with a deadline, after which the channel and its sockets are gone
// whatever c-ares's own time-outs and tries would still do.
#include "quorra/platform/socket.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

// What the channel's one query gave.
struct Answer {
    bool ended = false;
    bool found = false;
    in_addr address {};
};

void takeAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result)
{
    Answer* answer = static_cast<Answer*>(arg);
    answer->ended = true;
    if (status == ARES_SUCCESS && result) {
        for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
            if (n->ai_family == AF_INET && n->ai_addr) {
                answer->address = reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
                answer->found = true;
                break;
            }
        }
    }
    if (result) ares_freeaddrinfo(result);
}

bool libraryReady()
{
    // Once, before any channel (thread-safe as a static's first use).
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

} // namespace

bool resolveIPv4Within(const std::string& host, in_addr* address, int withinMs, const std::string& servers)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, withinMs));
    if (!libraryReady()) return false;
    // A channel of its own: /etc/resolv.conf (and nsswitch.conf's order of
    // the hosts file and the name servers) as they are now.
    ares_channel channel = nullptr;
    if (ares_init(&channel) != ARES_SUCCESS) return false;
    if (!servers.empty() && ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return false;
    }
    Answer answer;
    ares_addrinfo_hints hints {};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, takeAnswer, &answer);
    while (!answer.ended) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds[count++] = pollfd { sockets[i], events, 0 };
        }
        // Until the channel's next time-out, and no later than the deadline.
        timeval most {};
        most.tv_sec = static_cast<time_t>(left / 1000);
        most.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
        timeval next {};
        const timeval* t = ares_timeout(channel, &most, &next);
        const long waitMs = std::min<long>(left, static_cast<long>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000);
        const int ready = ::poll(fds, count, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // its time-outs
            continue;
        }
        for (nfds_t i = 0; i < count && !answer.ended; ++i) {
            const short r = fds[i].revents;
            if (!r) continue;
            ares_process_fd(channel, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                (r & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    // Ends a query still under way (its answer: failed) and closes its sockets.
    ares_destroy(channel);
    if (answer.found) *address = answer.address;
    return answer.found;
}

bool resolveIPv4(const std::string& host, in_addr* address)
{
    // Without a name: the local host's loopback address, asking no one.
    if (host.empty()) {
        address->s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return resolveIPv4Within(host, address, kResolveWithinS * 1000);
}

} // namespace platform
