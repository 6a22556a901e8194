// kerlon-lookup NAME: the first IPv4 address of NAME as the system's resolver
// gives it (getaddrinfo for IPv4, as the C library and the NSS modules of the
// host answer it: the hosts file, the name servers of resolv.conf with its
// search list and options, and whatever else the hosts: line of
// nsswitch.conf names), written on standard output as a dotted address and a
// line end. Exit status 0 when found (the address written), 1 when not, 2 for
// a wrong call, 3 when it was ended before its answer (see below), 4 when it
// found the name but could not write its answer (standard output closed, full
// or failing).
//
// The library's look-ups (quorra/platform/lookup.h) run it as a process of
// their own, which they end once nobody waits for its answer any more: a
// resolver call that never returns holds nothing of the program.
//
// It also ends by itself, whatever the program does:
// - when standard output is a pipe and its read end is closed everywhere:
//   the program that reads the answer is gone, however it ended (exit, a
//   signal, a crash, SIGKILL), since the kernel closes its descriptors. The
//   kernel signals the pipe's writers (SIGIO: O_ASYNC on the write end, which
//   this process opens again as its own, see ownPipeEnd) when its last reader
//   goes, and also whenever a reader reads; at each signal the pipe is asked
//   whether a reader is left (POLLERR when none), and without one the whole
//   process ends from any place, also while the resolver waits in a connect
//   or a read over TCP; so no name server hears a new question from it after
//   the program's end. A reader that reads while it runs (a shell's $(...),
//   the answer of another writer into the same pipe) ends nothing;
// - kLookUpProcessS after its start (alarm);
// and its memory is bounded to kLookUpMemoryMB (its address space), so that a
// hosts file without end (a device file bound over it) costs this look-up
// alone: the resolver's buffer cannot grow past the bound, and getaddrinfo
// fails.
//
// No AI_ADDRCONFIG: a machine whose only network is loopback (a namespace, a
// device whose link is down) still has its names. `getent ahostsv4 NAME`
// asks with it, and so prints nothing there; elsewhere its first address is
// this one.
#include "quorra/platform/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define KERLON_ADDRESS_SANITIZER 1
#elif defined(__SANITIZE_THREAD__)
#define KERLON_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERLON_ADDRESS_SANITIZER 1
#elif __has_feature(thread_sanitizer)
#define KERLON_THREAD_SANITIZER 1
#endif
#endif

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for
// their shadow at the start, and map their allocator's memory beyond it: no
// bound on the address space can be set beside them. Their allocator bounds
// the one growing buffer in its place (half the bound, since the shadow and
// the sanitizer's own bookkeeping come on top) and answers a request past
// the bound with a null pointer, as malloc does under the bound of the
// address space; AddressSanitizer's also frees what it gives back at once.
#if defined(KERLON_ADDRESS_SANITIZER)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=128:quarantine_size_mb=16";
}
#elif defined(KERLON_THREAD_SANITIZER)
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=128";
}
#endif

namespace {

constexpr int kEndedStatus = 3;
constexpr int kUnwrittenStatus = 4;

// No reader is left on the pipe of standard output (POLLERR on its write end).
bool readerGone()
{
    pollfd p { STDOUT_FILENO, POLLOUT, 0 };
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR);
}

extern "C" void endNow(int)
{
    ::_exit(kEndedStatus);
}

// A reader that read, or the last one that went.
extern "C" void onPipeSignal(int)
{
    const int saved = errno;
    if (readerGone()) ::_exit(kEndedStatus);
    errno = saved;
}

// The resolver's calls go on after a signal that ends nothing (SA_RESTART).
bool onSignal(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    return ::sigaction(signal, &action, nullptr) == 0 && ::sigprocmask(SIG_UNBLOCK, &one, nullptr) == 0;
}

// Standard output as an open pipe end of this process's own, so that the
// kernel's signals for it come here whoever else writes into the same pipe
// (an end shared with other processes signals only the last that asked):
// the pipe opened again through /proc. Ends the process when no reader is
// left; keeps the shared end when the pipe cannot be opened again.
void ownPipeEnd()
{
    const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) {
        if (errno == ENXIO) ::_exit(kEndedStatus); // a pipe without a reader
        return;
    }
    const int flags = ::fcntl(own, F_GETFL);
    if (flags >= 0 && ::fcntl(own, F_SETFL, flags & ~O_NONBLOCK) == 0) ::dup2(own, STDOUT_FILENO);
    ::close(own);
}

// Ends the process once the read end of standard output (a pipe) is closed
// everywhere: false when it cannot be watched (no pipe, or the kernel
// refuses), in which case the other bounds hold alone.
bool watchReader()
{
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    ownPipeEnd();
    if (!onSignal(SIGIO, onPipeSignal)) return false;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || ::fcntl(STDOUT_FILENO, F_SETOWN, ::getpid()) != 0
        || ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_ASYNC) != 0)
        return false;
    // Closed before the watch began: no signal comes for it.
    if (readerGone()) ::_exit(kEndedStatus);
    return true;
}

void boundMemory()
{
#if !defined(KERLON_ADDRESS_SANITIZER) && !defined(KERLON_THREAD_SANITIZER)
    const rlim_t bytes = static_cast<rlim_t>(platform::kLookUpMemoryMB) << 20;
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bytes)) {
        limit.rlim_cur = limit.rlim_max = bytes;
        ::setrlimit(RLIMIT_AS, &limit);
    }
#endif
}

} // namespace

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
    onSignal(SIGALRM, endNow); // else its default action ends the process all the same
    ::alarm(platform::kLookUpProcessS);
    watchReader();
    boundMemory();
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
    // Once it is written the process ends with 0, whatever its reader does
    // meanwhile; a reader gone before it ends the process as the signal does.
    // Any other failure (standard output closed, a full device, a short
    // write) leaves the name found and its answer unwritten.
    sigset_t quiet;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGIO);
    sigaddset(&quiet, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &quiet, nullptr);
    const ssize_t put = ::write(STDOUT_FILENO, line, n + 1);
    if (put == static_cast<ssize_t>(n + 1)) return 0;
    return put < 0 && errno == EPIPE ? kEndedStatus : kUnwrittenStatus;
}
