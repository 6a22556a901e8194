// kerlon_test_lookup SOCKET NAME: the look-up helper of the tests' own
// resolver (support/testresolver.h), run by the look-ups in place of
// kerlon-lookup. It tells the test over the abstract Unix socket SOCKET the
// name, its process id and its open descriptors, and writes the address the
// test answers as kerlon-lookup writes one (a dotted address and a line end),
// exit status 0; a name the test does not know: nothing, status 1. A name the
// test holds keeps it waiting for the answer until the test releases it or
// the process is ended.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    // The descriptors it was started with (before it opens any).
    std::string request = std::string(argv[2]) + "\n" + std::to_string(::getpid()) + "\n";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n < 0) continue;
        request += std::to_string(fd) + "=" + std::string(target, static_cast<size_t>(n)) + " ";
    }
    request += "\n";
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    const size_t len = std::min(std::strlen(argv[1]), sizeof(a.sun_path) - 2);
    std::memcpy(a.sun_path + 1, argv[1], len); // abstract: a leading 0 byte
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), size) != 0) return 3;
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 3;
    std::string answer;
    char buf[64];
    for (ssize_t n; answer.find('\n') == std::string::npos && (n = ::recv(s, buf, sizeof(buf), 0)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    if (answer.size() < 2 || answer.back() != '\n') return 1;
    return ::write(STDOUT_FILENO, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1;
}
