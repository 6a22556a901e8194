// kerlon_lookup_namespace compare|written|udp FOLDER: look-ups in a network and
// mount namespace of their own, with name servers, resolv.conf, hosts file and
// nsswitch.conf of the folder's (the tests' resolver table,
// tests/quorra/lookup_namespace_test.cpp). Needs root (or the capabilities
// to make namespaces); a program with threads cannot make them, so the tests
// run this one.
//
// The folder holds
//   resolv.conf, hosts, nsswitch.conf  bind-mounted over the machine's
//   servers  a name server a line: ADDRESS udp|tcp NAME=REPLY[@MS] ...
//            (REPLY: an address, nx, nodata, servfail, refused, notimp or
//            silent, after MS ms; NAME "*": every other name; ADDRESS with a
//            scope, fe80::53%lo, is added to that interface)
//   env      VARIABLE=VALUE lines set before the look-ups (HOSTALIASES, ...)
//   host     the name looked up
//   written  (written) the hosts line written during the stall
//
// compare: glibc's getaddrinfo (AF_INET, as kerlon-lookup calls it) and the
// library's blocking look-up (platform::resolveIPv4) of the name, side by
// side; prints "glibc ADDRESS|- SECONDS" and "program ADDRESS|- SECONDS".
// written: a look-up of the name (its name servers silent) given up after 1 s,
// the written line appended to the hosts file, and after kFreshLookUpS a look-up
// waiting at most 7 s; prints "first STATE", "program ADDRESS|- SECONDS",
// "earlier STATE" (the first look-up then) and "processes N" (under way
// once the answered one is reaped).
// udp: the name (its address in the hosts file) looked up once alone, then a
// UDP output port (UdpStream) to port 5000 of it opened and 100 datagrams
// sent; prints "alone N" and "port N", the opens of the hosts file that the
// look-up alone and the port with its datagrams made, and "datagrams N", those
// received at the name's address.
//
// Exit status 0 when the look-ups were made, 77 when no namespace can be
// made here (the reason on standard error), 1 when the setup failed.
#include "quorra/platform/lookup.h"
#include "quorra/platform/socket.h"

#include "io/udpstream.h"
#include "support/fakenameserver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kerlon::test::FakeNameServer;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "";
}

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool loopbackUp()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r {};
    std::strcpy(r.ifr_name, "lo");
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &r) == 0
        && (r.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &r) == 0);
    if (s >= 0) ::close(s);
    return up;
}

bool bindOver(const std::string& file, const char* target)
{
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0) return true;
    std::cerr << "lookup_namespace: mount " << file << " over " << target << ": " << std::strerror(errno) << "\n";
    return false;
}

FakeNameServer::Answer answerOf(const std::string& text)
{
    using Reply = FakeNameServer::Reply;
    FakeNameServer::Answer a;
    const auto at = text.find('@');
    const std::string what = text.substr(0, at);
    if (at != std::string::npos) a.delayMs = std::atoi(text.c_str() + at + 1);
    const std::pair<const char*, Reply> kinds[] = { { "nx", Reply::NoSuchName }, { "nodata", Reply::NoRecord },
        { "servfail", Reply::ServerFailure }, { "refused", Reply::Refused }, { "notimp", Reply::NotImplemented },
        { "silent", Reply::Silent } };
    a.reply = Reply::Address;
    a.address = what;
    for (const auto& k : kinds)
        if (what == k.first) a.reply = k.second;
    return a;
}

// glibc's look-up as kerlon-lookup makes it: its first address, or "-".
std::string glibcLookUp(const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "-";
    const std::string a = dotted(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
    ::freeaddrinfo(found);
    return a;
}

const char* stateName(platform::HostLookUp::State s)
{
    using State = platform::HostLookUp::State;
    return s == State::Found ? "found" : s == State::Failed ? "failed" : "underway";
}

// The opens of the file watched by inotify descriptor fd since the last call.
int opens(int fd)
{
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof(buf))) > 0;)
        for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            n += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
    return n;
}

// The look-up of host alone, then a UDP output port to it sending 100
// datagrams: the hosts file's opens of each, and the datagrams received.
int udpPort(const std::string& dir, const std::string& host)
{
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, (dir + "/hosts").c_str(), IN_OPEN) < 0) return 1;
    in_addr a {};
    if (!platform::resolveIPv4(host, &a)) return 1;
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(5000);
    at.sin_addr = a;
    if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) return 1;
    const int alone = opens(watch);
    platform::setLookUpHelper({}); // the kept address forgotten
    int port = 0;
    {
        UdpStream s(host + ":5000", false, UdpStream::OpenWithoutWaiting {});
        if (!s.openWithin(7000)) return 1;
        for (int i = 0; i < 100; ++i)
            s.write("datagram", 8);
        port = opens(watch);
    }
    int datagrams = 0;
    char buf[64];
    for (pollfd p { receiver, POLLIN, 0 }; ::poll(&p, 1, 1000) > 0 && ::recv(receiver, buf, sizeof(buf), 0) > 0;)
        ++datagrams;
    std::printf("alone %d\nport %d\ndatagrams %d\n", alone, port, datagrams);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: kerlon_lookup_namespace compare|written|udp FOLDER\n";
        return 1;
    }
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    // While the process has one thread.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::cerr << "no network and mount namespace can be made here: unshare: " << std::strerror(errno) << "\n";
        return 77;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopbackUp()) {
        std::cerr << "lookup_namespace: the namespace cannot be set up: " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!bindOver(dir + "/resolv.conf", "/etc/resolv.conf") || !bindOver(dir + "/hosts", "/etc/hosts")
        || !bindOver(dir + "/nsswitch.conf", "/etc/nsswitch.conf"))
        return 1;
    for (const std::string& line : lines(dir + "/env")) {
        const auto eq = line.find('=');
        ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    std::vector<std::unique_ptr<FakeNameServer>> servers;
    for (const std::string& line : lines(dir + "/servers")) {
        std::istringstream words(line);
        std::string address, transport;
        words >> address >> transport;
        const auto percent = address.find('%');
        if (percent != std::string::npos) {
            // Without the tests' preload libraries (a sanitizer's leak report
            // would fail it).
            const std::string add = "env -u LD_PRELOAD ip -6 addr add " + address.substr(0, percent) + "/64 dev "
                + address.substr(percent + 1) + " nodad";
            if (std::system(add.c_str()) != 0) {
                std::cerr << "lookup_namespace: " << add << " failed\n";
                return 1;
            }
        }
        servers.push_back(std::make_unique<FakeNameServer>(address, transport == "tcp"));
        if (!servers.back()->good()) {
            std::cerr << "lookup_namespace: " << servers.back()->error() << "\n";
            return 1;
        }
        for (std::string set; words >> set;) {
            const auto eq = set.find('=');
            servers.back()->set(set.substr(0, eq), answerOf(set.substr(eq + 1)));
        }
    }
    const std::vector<std::string> hostLine = lines(dir + "/host");
    if (hostLine.empty()) return 1;
    const std::string host = hostLine.front();

    if (mode == "compare") {
        std::string glibc;
        double glibcS = 0;
        std::thread oracle([&] {
            const auto t0 = Clock::now();
            glibc = glibcLookUp(host);
            glibcS = since(t0);
        });
        const auto t0 = Clock::now();
        in_addr a {};
        const bool found = platform::resolveIPv4(host, &a);
        const double programS = since(t0);
        oracle.join();
        std::printf("glibc %s %.3f\nprogram %s %.3f\n", glibc.c_str(), glibcS, found ? dotted(a).c_str() : "-",
            programS);
        return 0;
    }
    if (mode == "written") {
        const std::vector<std::string> written = lines(dir + "/written");
        if (written.empty()) return 1;
        platform::HostLookUp first(host);
        std::printf("first %s\n", stateName(first.wait(1000, {})));
        std::ofstream(dir + "/hosts", std::ios::app) << written.front() << "\n"; // in place: the mount shows it
        std::this_thread::sleep_for(std::chrono::seconds(platform::kFreshLookUpS));
        const auto t0 = Clock::now();
        in_addr a {};
        const auto state = platform::lookUpWithin(host, 7000, {}, &a);
        const double s = since(t0);
        // The answered process is reaped just after its answer.
        for (int i = 0; i < 1500 && platform::lookUpProcesses() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::printf("program %s %.3f\nearlier %s\nprocesses %d\n",
            state == platform::HostLookUp::State::Found ? dotted(a).c_str() : "-", s, stateName(first.state()),
            platform::lookUpProcesses());
        return 0;
    }
    if (mode == "udp") return udpPort(dir, host);
    std::cerr << "lookup_namespace: no mode " << mode << "\n";
    return 1;
}
