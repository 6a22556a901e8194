// resolveIPv4: the sources of nsswitch.conf's hosts: line asked in turn; the
// name servers through c-ares, one channel per round of one candidate name,
// each driven by a poll loop of its own with a deadline, after which the
// channel and its sockets are gone whatever c-ares would still do. The search
// list, the rounds and the servers' order are ours: c-ares reads neither the
// timeout nor the attempts of resolv.conf, and a channel of its own per call
// would always begin with the first server.
#include "quorra/platform/resolver.h"

#include "quorra/platform/socket.h"
#include "quorra/platform/sockextra.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool libraryReady()
{
    // Once, before any channel (thread-safe as a static's first use).
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The value of an option "name:N" clamped to [low, high], or false when
// option is not that one.
bool numberOption(const std::string& option, const char* name, int low, int high, int* value)
{
    const std::string prefix = std::string(name) + ":";
    if (option.compare(0, prefix.size(), prefix) != 0) return false;
    const long n = std::strtol(option.c_str() + prefix.size(), nullptr, 10);
    *value = static_cast<int>(std::clamp<long>(n, low, high));
    return true;
}

void takeOptions(const std::vector<std::string>& options, ResolverSetup* setup)
{
    for (const std::string& o : options) {
        if (o == "rotate") setup->rotate = true;
        else if (numberOption(o, "ndots", 0, 15, &setup->ndots)) {
        } else if (numberOption(o, "timeout", 1, kMaxTimeoutS, &setup->timeoutS)) {
        } else numberOption(o, "attempts", 1, kMaxAttempts, &setup->attempts);
    }
}

// The domain part of this machine's host name; empty when it has none.
std::string ownDomain()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
    const char* dot = std::strchr(name, '.');
    return dot && dot[1] ? std::string(dot + 1) : std::string();
}

void readResolvConf(const std::string& path, ResolverSetup* setup)
{
    std::vector<std::string> servers;
    bool searchGiven = false;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#' || w[0][0] == ';') continue;
        if (w[0] == "nameserver" && w.size() >= 2) {
            if (static_cast<int>(servers.size()) >= kMaxNameServers) continue;
            in_addr v4 {};
            in6_addr v6 {};
            if (::inet_pton(AF_INET, w[1].c_str(), &v4) == 1) servers.push_back(w[1]);
            else if (::inet_pton(AF_INET6, w[1].c_str(), &v6) == 1) servers.push_back("[" + w[1] + "]:53");
        } else if ((w[0] == "search" || w[0] == "domain") && w.size() >= 2) {
            // The last of these lines wins, as with the system's resolver.
            searchGiven = true;
            setup->search.clear();
            for (size_t i = 1; i < w.size() && static_cast<int>(setup->search.size()) < kMaxSearchDomains; ++i) {
                if (w[i][0] == '#' || w[i][0] == ';') break;
                setup->search.push_back(w[i]);
            }
            if (w[0] == "domain") setup->search.resize(std::min<size_t>(setup->search.size(), 1));
        } else if (w[0] == "options") {
            takeOptions(std::vector<std::string>(w.begin() + 1, w.end()), setup);
        }
    }
    if (!servers.empty()) setup->servers = servers;
    if (!searchGiven) {
        const std::string domain = ownDomain();
        if (!domain.empty()) setup->search = { domain };
    }
}

void readNsswitch(const std::string& path, ResolverSetup* setup)
{
    using Source = ResolverSetup::Source;
    std::vector<Source> sources;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::vector<std::string> key = words(line.substr(0, colon));
        if (key.size() != 1 || key[0] != "hosts") continue;
        sources.clear();
        bool inAction = false;
        for (const std::string& w : words(line.substr(colon + 1))) {
            // [NOTFOUND=return] and the like, which may hold spaces.
            if (w[0] == '[') inAction = true;
            if (inAction) {
                if (w.back() == ']') inAction = false;
                continue;
            }
            const Source s = w == "files" ? Source::Files : w == "dns" ? Source::Dns : Source::MyHostname;
            if ((w == "files" || w == "dns" || w == "myhostname")
                && std::find(sources.begin(), sources.end(), s) == sources.end())
                sources.push_back(s);
        }
    }
    if (std::find(sources.begin(), sources.end(), Source::Files) == sources.end()
        && std::find(sources.begin(), sources.end(), Source::Dns) == sources.end()) {
        sources.push_back(Source::Files);
        sources.push_back(Source::Dns);
    }
    setup->sources = sources;
}

// The first IPv4 address of host in the hosts file.
bool fromHostsFile(const std::string& path, const std::string& host, in_addr* address)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words(line.substr(0, line.find('#')));
        in_addr a {};
        if (w.size() < 2 || ::inet_pton(AF_INET, w[0].c_str(), &a) != 1) continue;
        for (size_t i = 1; i < w.size(); ++i) {
            if (sameName(w[i], host)) {
                *address = a;
                return true;
            }
        }
    }
    return false;
}

// This machine's own host name: the first IPv4 address of an interface that
// is up, other than loopback's (a link-local one only when there is no
// other), else 127.0.0.2, on loopback.
bool fromOwnName(const std::string& host, in_addr* address)
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return false;
    std::string wanted = host;
    if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
    if (!sameName(wanted, name)) return false;
    in_addr found {};
    bool any = false;
    bool linkLocal = false;
    for (const IPv4Interface& i : ipv4Interfaces()) {
        const uint32_t h = ntohl(i.address.s_addr);
        if (!i.up || i.loopback || (h >> 24) == 127) continue;
        const bool isLinkLocal = (h >> 16) == 0xa9fe; // 169.254/16
        if (!any || (linkLocal && !isLinkLocal)) {
            found = i.address;
            any = true;
            linkLocal = isLinkLocal;
        }
    }
    if (!any) found.s_addr = htonl(0x7f000002);
    *address = found;
    return true;
}

// How one round of a candidate ended.
enum class Outcome { Found, NotFound, ServerFailure, NoAnswer, Broken };

struct Round {
    bool ended = false;
    int status = ARES_ETIMEOUT;
    in_addr address {};
};

void takeReply(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length)
{
    Round* round = static_cast<Round*>(arg);
    round->ended = true;
    round->status = status;
    if (status != ARES_SUCCESS) return;
    ares_addrttl addresses[8];
    int count = 8;
    if (ares_parse_a_reply(reply, length, nullptr, addresses, &count) == ARES_SUCCESS && count > 0)
        round->address = addresses[0].ipaddr;
    else
        round->status = ARES_ENODATA;
}

// One question for name to servers (csv, count of them) in turn, each given
// tryMs; the round ends by the time the last of them would have answered.
Outcome askRound(const std::string& name, const std::string& servers, int count, int tryMs,
    const ResolverSetup& setup, in_addr* address)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(count) * tryMs);
    ares_options o {};
    o.timeout = tryMs;
    o.tries = 1;
    o.ndots = 1;
    o.nservers = 0;
    o.ndomains = 0;
    o.nsort = 0;
    char lookups[] = "b";
    o.lookups = lookups;
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NOROTATE | ARES_OPT_NDOTS | ARES_OPT_SERVERS
        | ARES_OPT_DOMAINS | ARES_OPT_SORTLIST | ARES_OPT_LOOKUPS;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &o, mask) != ARES_SUCCESS) return Outcome::Broken;
    if (ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return Outcome::Broken;
    }
    if (setup.sockets) ares_set_socket_functions(channel, setup.sockets, setup.socketsData);
    Round round;
    ares_query(channel, name.c_str(), 1 /* IN */, 1 /* A */, takeReply, &round);
    bool broken = false;
    while (!round.ended && !broken) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds[n++] = pollfd { sockets[i], events, 0 };
        }
        // Until the channel's next time-out, and no later than the deadline.
        timeval most {};
        most.tv_sec = static_cast<time_t>(left / 1000);
        most.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
        timeval next {};
        const timeval* t = ares_timeout(channel, &most, &next);
        const long waitMs = std::min<long>(left, static_cast<long>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000);
        const int ready = ::poll(fds, n, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // its time-outs
            continue;
        }
        for (nfds_t i = 0; i < n && !round.ended; ++i) {
            const short r = fds[i].revents;
            if (!r) continue;
            // A descriptor that is not open answers every poll at once and
            // c-ares never takes it away: the channel can do no more.
            if (r & POLLNVAL) {
                broken = true;
                break;
            }
            ares_process_fd(channel, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                (r & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    // Ends a query still under way (its answer: failed) and closes its sockets.
    ares_destroy(channel);
    if (broken) return Outcome::Broken;
    switch (round.status) {
    case ARES_SUCCESS:
        *address = round.address;
        return Outcome::Found;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
        return Outcome::NotFound;
    case ARES_ESERVFAIL:
        return Outcome::ServerFailure;
    default:
        return Outcome::NoAnswer;
    }
}

// A server's time-out in round r, ms: the system resolver's.
int tryMs(const ResolverSetup& setup, int r)
{
    const int servers = std::max<int>(1, static_cast<int>(setup.servers.size()));
    if (r == 0) return setup.timeoutS * 1000;
    return std::max(1, (setup.timeoutS << r) / servers) * 1000;
}

// Each candidate's first server with rotate: the process's, one step per candidate.
std::atomic<unsigned> s_rotation { 0 };

bool fromNameServers(const std::string& host, in_addr* address, const ResolverSetup& setup)
{
    if (!libraryReady()) return false;
    const std::vector<std::string>& list = setup.servers.empty() ? ResolverSetup().servers : setup.servers;
    const size_t count = list.size();
    for (const std::string& candidate : searchCandidates(host, setup)) {
        const size_t first = setup.rotate ? s_rotation.fetch_add(1) % count : 0;
        std::string servers;
        for (size_t i = 0; i < count; ++i)
            servers += (i ? "," : "") + list[(first + i) % count];
        Outcome outcome = Outcome::NoAnswer;
        for (int r = 0; r < setup.attempts; ++r) {
            outcome = askRound(candidate, servers, static_cast<int>(count), tryMs(setup, r), setup, address);
            if (outcome == Outcome::Found) return true;
            if (outcome == Outcome::NotFound || outcome == Outcome::Broken) break;
        }
        // A candidate no server answered ends the search, as with the
        // system's resolver: the next would wait as long again.
        if (outcome == Outcome::NoAnswer || outcome == Outcome::Broken) return false;
    }
    return false;
}

} // namespace

ResolverSetup readResolverSetup(const std::string& resolvConf, const std::string& nsswitchConf, const char* resOptions)
{
    ResolverSetup setup;
    readResolvConf(resolvConf, &setup);
    if (resOptions) takeOptions(words(resOptions), &setup);
    readNsswitch(nsswitchConf, &setup);
    return setup;
}

ResolverSetup systemResolverSetup()
{
    return readResolverSetup("/etc/resolv.conf", "/etc/nsswitch.conf", std::getenv("RES_OPTIONS"));
}

std::vector<std::string> searchCandidates(const std::string& host, const ResolverSetup& setup)
{
    if (host.empty()) return {};
    if (host.back() == '.') return { host.substr(0, host.size() - 1) };
    const int dots = static_cast<int>(std::count(host.begin(), host.end(), '.'));
    std::vector<std::string> out;
    bool asWritten = false;
    if (dots >= setup.ndots) {
        out.push_back(host);
        asWritten = true;
    }
    for (const std::string& domain : setup.search) {
        if (domain == "." || domain.empty()) {
            // The root in the list: the name as written, there.
            if (!asWritten) out.push_back(host);
            asWritten = true;
            continue;
        }
        std::string d = domain;
        if (d.back() == '.') d.pop_back();
        out.push_back(host + "." + d);
    }
    if (!asWritten) out.push_back(host);
    return out;
}

long candidateBoundMs(const ResolverSetup& setup)
{
    const long servers = std::max<long>(1, static_cast<long>(setup.servers.size()));
    long ms = 0;
    for (int r = 0; r < setup.attempts; ++r)
        ms += servers * tryMs(setup, r);
    return ms;
}

long resolveBoundMs(const std::string& host, const ResolverSetup& setup)
{
    const bool dns
        = std::find(setup.sources.begin(), setup.sources.end(), ResolverSetup::Source::Dns) != setup.sources.end();
    return dns ? static_cast<long>(searchCandidates(host, setup).size()) * candidateBoundMs(setup) : 0;
}

bool resolveIPv4With(const std::string& host, in_addr* address, const ResolverSetup& setup)
{
    using Source = ResolverSetup::Source;
    // A dotted IPv4 address is its own answer, from no source.
    in_addr literal {};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        *address = literal;
        return true;
    }
    for (const Source source : setup.sources) {
        in_addr a {};
        const bool found = source == Source::Files ? fromHostsFile(setup.hostsFile, host, &a)
            : source == Source::MyHostname         ? fromOwnName(host, &a)
                                                   : fromNameServers(host, &a, setup);
        if (found) {
            *address = a;
            return true;
        }
    }
    return false;
}

bool resolveIPv4(const std::string& host, in_addr* address)
{
    // Without a name: the local host's loopback address, asking no one.
    if (host.empty()) {
        address->s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return resolveIPv4With(host, address, systemResolverSetup());
}

bool localSourcesIPv4(const std::string& host, in_addr* address, const ResolverSetup& setup)
{
    using Source = ResolverSetup::Source;
    for (const Source source : setup.sources) {
        if (source == Source::Dns) return false;
        in_addr a {};
        const bool found
            = source == Source::Files ? fromHostsFile(setup.hostsFile, host, &a) : fromOwnName(host, &a);
        if (found) {
            *address = a;
            return true;
        }
    }
    return false;
}

} // namespace platform
