// kerlon_lookup_time [--glibc] NAME...: each name looked up once, one line
// each: the name, the address found (or -) and the milliseconds the look-up
// took. By the library's blocking look-up (platform::resolveIPv4), or with
// --glibc by getaddrinfo (AF_INET) in this process, as the library's helper
// calls it. scripts/measure/lookup_time.py runs it.
#include "quorra/platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const bool glibc = argc > 1 && std::strcmp(argv[1], "--glibc") == 0;
    for (int i = glibc ? 2 : 1; i < argc; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        in_addr a {};
        bool found = false;
        if (glibc) {
            addrinfo hints {};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            found = ::getaddrinfo(argv[i], nullptr, &hints, &list) == 0 && list;
            if (found) a = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
            if (list) ::freeaddrinfo(list);
        } else {
            found = platform::resolveIPv4(argv[i], &a);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        char text[INET_ADDRSTRLEN] = "-";
        if (found) ::inet_ntop(AF_INET, &a, text, sizeof(text));
        std::printf("%s %s %.3f\n", argv[i], text, ms);
    }
    return 0;
}
