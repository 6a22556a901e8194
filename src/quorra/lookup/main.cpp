// kerlon-lookup NAME: the first IPv4 address of NAME as the system's resolver
// gives it (getaddrinfo for IPv4, as the C library and the NSS modules of the
// host answer it: the hosts file, the name servers of resolv.conf with its
// search list and options, and whatever else the hosts: line of
// nsswitch.conf names), written on standard output as a dotted address and a
// line end. Exit status 0 when found, 1 when not, 2 for a wrong call.
//
// The library's look-ups (quorra/platform/lookup.h) run it as a process of
// their own, which they end once nobody waits for its answer any more: a
// resolver call that never returns holds nothing of the program.
//
// No AI_ADDRCONFIG: a machine whose only network is loopback (a namespace, a
// device whose link is down) still has its names. `getent ahostsv4 NAME`
// asks with it, and so prints nothing there; elsewhere its first address is
// this one.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv)
{
    // Descriptors the program left open beyond the standard streams are none
    // of a look-up's business (a connection held here would outlive its close
    // in the program).
    ::closefrom(STDERR_FILENO + 1);
    if (argc != 2) {
        static const char kUsage[] = "usage: kerlon-lookup NAME\n";
        const ssize_t ignored = ::write(STDERR_FILENO, kUsage, sizeof(kUsage) - 1);
        (void)ignored;
        return 2;
    }
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one entry per address
    addrinfo* found = nullptr;
    if (::getaddrinfo(argv[1], nullptr, &hints, &found) != 0 || !found) return 1;
    char line[INET_ADDRSTRLEN + 1] = {};
    const bool written = ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, line,
                             INET_ADDRSTRLEN)
        != nullptr;
    ::freeaddrinfo(found);
    if (!written) return 1;
    const size_t n = std::strlen(line);
    line[n] = '\n';
    // One write of at most 16 bytes: the reader gets all of it or nothing.
    return ::write(STDOUT_FILENO, line, n + 1) == static_cast<ssize_t>(n + 1) ? 0 : 1;
}
