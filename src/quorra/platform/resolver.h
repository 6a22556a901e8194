// The name resolver behind resolveIPv4 (socket.h): what it reads from the
// system's files, and the bound of its calls.
//
// The hosts: line of /etc/nsswitch.conf gives the order of the sources among
// "files" (the hosts file), "myhostname" (this machine's own host name) and
// "dns" (the name servers of /etc/resolv.conf); its other sources and its
// [ACTION] items are passed over. A line naming neither "files" nor "dns" (or
// no such line, or no file) has the hosts file and then the name servers
// asked, after "myhostname" when the line names it. Without "myhostname" on
// the line, the machine's host name is only had from the hosts file or the
// name servers, as any other name.
//
// From /etc/resolv.conf: its first kMaxNameServers "nameserver" lines (none:
// 127.0.0.1), the domains of the last "search" or "domain" line, all of them
// (none: the domain part of the machine's host name), and the options ndots
// (up to 15), timeout (1 to kMaxTimeoutS s), attempts (1 to kMaxAttempts) and
// rotate; the LOCALDOMAIN environment variable, when set, holds the search
// list in place of the file's lines, and RES_OPTIONS holds more options, read
// after the file's. The name servers are asked as glibc's resolver asks them:
// each candidate name of the search list (in the order ndots gives) is asked of
// each server in turn, attempts rounds, server i of the list (from 0) given
// timeout << i s, divided by the number of servers when i > 0, at least 1 s,
// in every round. "Server failure", "refused" and "not implemented" from a
// server pass to the next server. A candidate answered "no such name" or "no
// such record" passes to the next candidate, and so does one whose last reply
// from any server was "server failure"; the name as written, asked first,
// passes on whatever its outcome. Any other candidate that is not found (no
// server answered, or the last reply refused it) ends the search list, after
// which the name as written is still asked when it has not been yet. With
// rotate, each candidate's first server is the next of the list after the last
// candidate's (in the whole process).
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

struct ares_socket_functions;

namespace platform {

// The system resolver's limits (the most resolv.conf is read for).
constexpr int kMaxNameServers = 3;
constexpr int kMaxTimeoutS = 30;
constexpr int kMaxAttempts = 5;
// Its defaults.
constexpr int kDefaultTimeoutS = 5;
constexpr int kDefaultAttempts = 2;

struct ResolverSetup {
    enum class Source { Files, MyHostname, Dns };
    std::vector<Source> sources { Source::Files, Source::Dns };
    std::string hostsFile = "/etc/hosts";
    // "ADDRESS", "ADDRESS:PORT" or "[IPv6]:PORT", in the order asked.
    std::vector<std::string> servers { "127.0.0.1" };
    std::vector<std::string> search;
    int ndots = 1;
    int timeoutS = kDefaultTimeoutS;
    int attempts = kDefaultAttempts;
    bool rotate = false;
    // The sockets of the channel (tests: sockets of their own); null: the system's.
    const ares_socket_functions* sockets = nullptr;
    void* socketsData = nullptr;
};
// Every field the same (a field added above belongs here too).
bool operator==(const ResolverSetup& a, const ResolverSetup& b);

// The setup read from resolvConf and nsswitchConf (a file that cannot be read
// is taken as empty), with resOptions (null: none) as RES_OPTIONS and
// localDomain (null: none) as LOCALDOMAIN.
ResolverSetup readResolverSetup(const std::string& resolvConf, const std::string& nsswitchConf, const char* resOptions,
    const char* localDomain = nullptr);
// The setup of this machine now: /etc/resolv.conf, /etc/nsswitch.conf, RES_OPTIONS and LOCALDOMAIN.
ResolverSetup systemResolverSetup();

// The names asked of the name servers for host, in order.
std::vector<std::string> searchCandidates(const std::string& host, const ResolverSetup& setup);
// The most one candidate's questions to the name servers take, ms.
long candidateBoundMs(const ResolverSetup& setup);
// The most a look-up of host by resolveIPv4With takes, ms: every candidate's bound (the
// names asked once each, whatever the servers answer).
long resolveBoundMs(const std::string& host, const ResolverSetup& setup);

// First IPv4 address of host (a dotted address: itself) by setup's sources; ends within resolveBoundMs
// (and a little more for reading the files), whatever the name servers do.
bool resolveIPv4With(const std::string& host, in_addr* address, const ResolverSetup& setup);

// First IPv4 address of host from the sources of setup that come before
// "dns" (the hosts file, "myhostname"), in their order, as resolveIPv4With
// asks them; asks no name server. False when none of them has it.
bool localSourcesIPv4(const std::string& host, in_addr* address, const ResolverSetup& setup);

} // namespace platform
