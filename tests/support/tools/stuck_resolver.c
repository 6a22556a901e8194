// A preload library whose getaddrinfo never returns, as the resolver's call
// does behind a name server that never answers, and asks no one: a look-up
// helper (kerlon-lookup) started with LD_PRELOAD=/absolute/path/stuck_resolver.so
// waits in it until it is ended. Built without the sanitizers; a sanitized
// helper needs ASAN_OPTIONS=verify_asan_link_order=0 beside it.
#include <netdb.h>
#include <unistd.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    (void)node;
    (void)service;
    (void)hints;
    (void)res;
    for (;;)
        pause();
}
