// resolveIPv4: the sources of nsswitch.conf's hosts: line asked in turn; the
// name servers through c-ares, one channel per question to one server, each
// driven by a poll loop of its own with a deadline, after which the channel
// and its sockets are gone whatever c-ares would still do. The search list,
// the rounds, the servers' order and their time-outs are ours: c-ares reads
// neither the timeout nor the attempts of resolv.conf, a channel of its own per
// call would always begin with the first server, and it does not hand back a
// candidate that every server answered "server failure" as such. Each channel
// takes the replies as they come (ARES_FLAG_NOCHECKRESP), so that the reply's
// own code says which server or candidate comes next.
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

// resolv.conf at path, with localDomain (null: none) as LOCALDOMAIN.
void readResolvConf(const std::string& path, const char* localDomain, ResolverSetup* setup)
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
            for (size_t i = 1; i < w.size(); ++i) {
                if (w[i][0] == '#' || w[i][0] == ';') break;
                setup->search.push_back(w[i]);
            }
            if (w[0] == "domain") setup->search.resize(std::min<size_t>(setup->search.size(), 1));
        } else if (w[0] == "options") {
            takeOptions(std::vector<std::string>(w.begin() + 1, w.end()), setup);
        }
    }
    if (!servers.empty()) setup->servers = servers;
    if (localDomain) {
        // glibc's reading: the text up to the first blank (perhaps empty: the
        // root, the name as written) and each word after it, up to a newline.
        const std::string text(localDomain, std::strcspn(localDomain, "\n"));
        const size_t blank = text.find_first_of(" \t");
        setup->search = { text.substr(0, blank) };
        if (blank != std::string::npos) {
            const std::vector<std::string> rest = words(text.substr(blank));
            setup->search.insert(setup->search.end(), rest.begin(), rest.end());
        }
        searchGiven = true;
    }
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
            // "rover1." is rover1, as for the machine's own name.
            if (sameName(w[i], host) || (host.size() > 1 && host.back() == '.' && sameName(w[i] + ".", host))) {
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

// How a question to one server, or one candidate, ended.
enum class Outcome {
    Found,
    NotFound, // "no such name" or "no such record"
    ServerFailure, // "server failure"
    Refused, // "refused" or "not implemented"
    Failed, // any other code of a reply
    NoAnswer,
    Broken,
};

struct Reply {
    bool ended = false;
    int status = ARES_ETIMEOUT;
    in_addr address {};
};

void takeReply(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length)
{
    Reply* r = static_cast<Reply*>(arg);
    r->ended = true;
    r->status = status;
    if (status != ARES_SUCCESS) return;
    ares_addrttl addresses[8];
    int count = 8;
    if (ares_parse_a_reply(reply, length, nullptr, addresses, &count) == ARES_SUCCESS && count > 0)
        r->address = addresses[0].ipaddr;
    else
        r->status = ARES_ENODATA;
}

// One question for name to one server, given ms to answer.
Outcome askServer(const std::string& name, const std::string& server, long ms, const ResolverSetup& setup,
    in_addr* address)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    ares_options o {};
    o.flags = ARES_FLAG_NOCHECKRESP;
    o.timeout = static_cast<int>(ms);
    o.tries = 1;
    o.ndots = 1;
    o.nservers = 0;
    o.ndomains = 0;
    o.nsort = 0;
    char lookups[] = "b";
    o.lookups = lookups;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NOROTATE | ARES_OPT_NDOTS
        | ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_SORTLIST | ARES_OPT_LOOKUPS;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &o, mask) != ARES_SUCCESS) return Outcome::Broken;
    if (ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return Outcome::Broken;
    }
    if (setup.sockets) ares_set_socket_functions(channel, setup.sockets, setup.socketsData);
    Reply reply;
    ares_query(channel, name.c_str(), 1 /* IN */, 1 /* A */, takeReply, &reply);
    bool broken = false;
    while (!reply.ended && !broken) {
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
        for (nfds_t i = 0; i < n && !reply.ended; ++i) {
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
    switch (reply.status) {
    case ARES_SUCCESS:
        *address = reply.address;
        return Outcome::Found;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
        return Outcome::NotFound;
    case ARES_ESERVFAIL:
        return Outcome::ServerFailure;
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
        return Outcome::Refused;
    case ARES_EFORMERR:
    case ARES_EBADRESP:
        return Outcome::Failed;
    default:
        return Outcome::NoAnswer;
    }
}

// Server index's time-out, ms: glibc's.
long tryMs(const ResolverSetup& setup, size_t index)
{
    const int servers = std::max<int>(1, static_cast<int>(setup.servers.size()));
    if (index == 0) return setup.timeoutS * 1000L;
    return std::max(1, (setup.timeoutS << index) / servers) * 1000L;
}

// Each candidate's first server with rotate: the process's, one step per candidate.
std::atomic<unsigned> s_rotation { 0 };

// One candidate asked of the servers, attempts rounds. Found or NotFound as
// the first server that says so; when every question was unanswered or
// passed on, ServerFailure when the last reply was "server failure", else
// NoAnswer (or Failed: a reply of no other server to be asked).
Outcome askCandidate(const std::string& candidate, const std::vector<std::string>& servers,
    const ResolverSetup& setup, in_addr* address)
{
    const size_t count = servers.size();
    const size_t first = setup.rotate ? s_rotation.fetch_add(1) % count : 0;
    bool lastServerFailure = false;
    for (int r = 0; r < setup.attempts; ++r) {
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (first + k) % count;
            const Outcome o = askServer(candidate, servers[i], tryMs(setup, i), setup, address);
            if (o == Outcome::Found || o == Outcome::NotFound || o == Outcome::Failed || o == Outcome::Broken)
                return o;
            if (o != Outcome::NoAnswer) lastServerFailure = o == Outcome::ServerFailure;
        }
    }
    return lastServerFailure ? Outcome::ServerFailure : Outcome::NoAnswer;
}

// The candidates of the search list in turn, as glibc's res_search: the name
// as written, when asked first, passes on whatever its outcome; "no such
// name", "no such record" and "server failure" pass to the next candidate;
// anything else ends the search list, and then the name as written is asked
// unless it has been.
bool fromNameServers(const std::string& host, in_addr* address, const ResolverSetup& setup)
{
    if (!libraryReady() || host.empty()) return false;
    const std::vector<std::string>& servers = setup.servers.empty() ? ResolverSetup().servers : setup.servers;
    const std::vector<std::string> candidates = searchCandidates(host, setup);
    const std::string asWritten = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    const size_t asWrittenAt = static_cast<size_t>(
        std::find(candidates.begin(), candidates.end(), asWritten) - candidates.begin());
    const bool asWrittenFirst
        = host.back() != '.' && std::count(host.begin(), host.end(), '.') >= setup.ndots && asWrittenAt == 0;
    bool searchEnded = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (searchEnded && i != asWrittenAt) continue;
        const Outcome o = askCandidate(candidates[i], servers, setup, address);
        if (o == Outcome::Found) return true;
        if (o == Outcome::Broken || searchEnded) return false;
        if (o != Outcome::NotFound && o != Outcome::ServerFailure && !(i == 0 && asWrittenFirst)) {
            searchEnded = true;
            if (asWrittenAt <= i) return false;
        }
    }
    return false;
}
} // namespace

bool operator==(const ResolverSetup& a, const ResolverSetup& b)
{
    return a.sources == b.sources && a.hostsFile == b.hostsFile && a.servers == b.servers && a.search == b.search
        && a.ndots == b.ndots && a.timeoutS == b.timeoutS && a.attempts == b.attempts && a.rotate == b.rotate
        && a.sockets == b.sockets && a.socketsData == b.socketsData;
}

ResolverSetup readResolverSetup(
    const std::string& resolvConf, const std::string& nsswitchConf, const char* resOptions, const char* localDomain)
{
    ResolverSetup setup;
    readResolvConf(resolvConf, localDomain, &setup);
    if (resOptions) takeOptions(words(resOptions), &setup);
    readNsswitch(nsswitchConf, &setup);
    return setup;
}

ResolverSetup systemResolverSetup()
{
    return readResolverSetup(
        "/etc/resolv.conf", "/etc/nsswitch.conf", std::getenv("RES_OPTIONS"), std::getenv("LOCALDOMAIN"));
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
    const size_t servers = std::max<size_t>(1, setup.servers.size());
    long round = 0;
    for (size_t i = 0; i < servers; ++i)
        round += tryMs(setup, i);
    return setup.attempts * round;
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
