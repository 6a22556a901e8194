// kerlon_lookup_namespace MODE FOLDER [SIGNAL]: look-ups in a network and
// mount namespace of their own, with name servers, resolv.conf, hosts file and
// nsswitch.conf of the folder's (the tests' resolver table,
// tests/quorra/lookup_namespace_test.cpp). Needs root (or the capabilities
// to make namespaces); a program with threads cannot make them, so the tests
// run this one.
//
// The folder holds
//   resolv.conf, hosts, nsswitch.conf  bind-mounted over the machine's (over
//            the file a machine's symbolic link leads to, also an absent one:
//            support/bindover.h)
//   servers  a name server a line: ADDRESS udp|tcp NAME=REPLY[@MS] ...
//            (REPLY: an address, nx, nodata, servfail, refused, notimp or
//            silent, after MS ms; NAME "*": every other name; ADDRESS with a
//            scope, fe80::53%lo, is added to that interface); each answers a
//            probe before any look-up begins
//   env      VARIABLE=VALUE lines set before the look-ups (HOSTALIASES, ...)
//   host     the name looked up (killed, callers: the names, blank-separated)
//   written  (written) the hosts line written during the stall
//   prepare  (when there) a shell script run in the namespace before the
//            files are bound (a machine's /etc of another kind); its exit
//            status 77: the tool's too, the reason on standard error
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
// killed (SIGNAL: KILL, ABRT, SEGV or TERM): a program linked with the
// library (this tool, mode stuck) looks the names up; once each of its
// look-up processes has asked a name server, the program is ended by SIGNAL;
// prints "stuck N" (its look-up processes then), "ended HOW" (how it ended:
// "signal N" or "exit N"), "left N" (those still running 2 s after its end)
// and "asked N" (the questions the name servers had from 0.5 s to 3 s after
// its end).
// callers: one device-like caller per name, each on a thread of its own:
// look-ups waiting at most 7 s, 1 s apart, until the name is found or 90 s
// passed; prints "found NAME ADDRESS|- SECONDS" for each and "processes N",
// the most look-up processes not yet reaped at once (one ended for a new one
// counts until it is reaped).
// endless: /dev/zero bound over /etc/hosts (a hosts file without end), the
// helper (lookUpHelperPath()) run alone on the name as the library runs it;
// prints "helper exit N|signal N SECONDS MB", how it ended, when, and the
// most memory it held (its peak resident set).
//
// Without a namespace, no folder:
// stuck NAME...: the look-ups of the names begun (each process kept by a
// waiter), then waits for ever (killed's program).
// helper NAME: prints "helper PATH" (lookUpHelperPath()) and "program
// ADDRESS|-", the name looked up.
//
// Exit status 0 when the look-ups were made, 77 when no namespace can be
// made here (the reason on standard error), 1 when the setup failed.
#include "quorra/platform/lookup.h"
#include "quorra/platform/process.h"
#include "quorra/platform/socket.h"

#include "io/udpstream.h"
#include "support/bindover.h"
#include "support/fakenameserver.h"
#include "support/lookupprocesses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
    if (kerlon::test::bindOver(file, target)) return true;
    std::cerr << "lookup_namespace: " << file << " cannot be bound over " << target << "\n";
    return false;
}

std::vector<std::string> blankSeparated(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The process started with args (argv[0] the program), its standard streams
// this one's, or -1.
pid_t start(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int questions(const std::vector<std::unique_ptr<FakeNameServer>>& servers)
{
    int n = 0;
    for (const auto& s : servers)
        n += s->queries();
    return n;
}

// The look-ups of names begun, each kept under way by a waiter; then nothing
// but waiting to be ended.
int stuck(const std::vector<std::string>& names)
{
    const rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore); // an abort writes no core file
    std::vector<std::unique_ptr<platform::HostLookUp>> waiters;
    for (const std::string& name : names)
        waiters.push_back(std::make_unique<platform::HostLookUp>(name));
    for (;;)
        ::pause();
}

// The program (mode stuck) with the names' look-ups stuck behind the name
// servers, ended by signal: its look-up processes 2 s after its end.
int killed(const std::vector<std::unique_ptr<FakeNameServer>>& servers, const std::vector<std::string>& names,
    const std::string& signalName)
{
    const std::map<std::string, int> signals
        = { { "KILL", SIGKILL }, { "ABRT", SIGABRT }, { "SEGV", SIGSEGV }, { "TERM", SIGTERM } };
    const auto sig = signals.find(signalName);
    if (sig == signals.end() || names.empty()) return 1;
    std::vector<std::string> args = { platform::executablePath(), "stuck" };
    args.insert(args.end(), names.begin(), names.end());
    const pid_t program = start(args);
    if (program < 0) return 1;
    std::map<pid_t, std::string> lookUps;
    const auto patience = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < patience
        && !(questions(servers) >= static_cast<int>(names.size())
            && (lookUps = kerlon::test::lookUpProcessesOf(program)).size() == names.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::map<pid_t, std::vector<std::string>> commands;
    for (const auto& l : lookUps)
        commands[l.first] = kerlon::test::commandLineOf(l.first);
    ::kill(program, sig->second);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) { }
    const auto end = Clock::now();
    std::this_thread::sleep_until(end + std::chrono::milliseconds(500));
    const int asked = questions(servers);
    std::this_thread::sleep_until(end + std::chrono::seconds(2));
    int left = 0;
    for (const auto& c : commands)
        left += kerlon::test::commandLineOf(c.first) == c.second;
    std::this_thread::sleep_until(end + std::chrono::seconds(3));
    std::printf("stuck %zu\nended %s %d\nleft %d\nasked %d\n", lookUps.size(),
        WIFSIGNALED(status) ? "signal" : "exit", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
        left, questions(servers) - asked);
    return 0;
}

// One device-like caller per name: look-ups waiting at most 7 s, 1 s apart.
int callers(const std::vector<std::string>& names)
{
    constexpr double kGiveUpS = 90;
    std::mutex mutex;
    std::vector<std::string> lines(names.size());
    std::atomic<int> running { static_cast<int>(names.size()) };
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i)
        threads.emplace_back([&, i] {
            std::string found = "-";
            for (;;) {
                in_addr a {};
                if (platform::lookUpWithin(names[i], 7000, {}, &a) == platform::HostLookUp::State::Found) {
                    found = dotted(a);
                    break;
                }
                if (since(t0) > kGiveUpS) break;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            char line[256];
            std::snprintf(
                line, sizeof(line), "found %s %s %.3f\n", names[i].c_str(), found.c_str(), since(t0));
            std::lock_guard<std::mutex> lock(mutex);
            lines[i] = line;
            --running;
        });
    int most = 0;
    while (running > 0) {
        most = std::max(most, platform::lookUpProcesses());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::string& line : lines)
        std::fputs(line.c_str(), stdout);
    std::printf("processes %d\n", most);
    return 0;
}

// The helper alone on host with /dev/zero as the hosts file.
int endless(const std::string& host)
{
    if (::mount("/dev/zero", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        std::cerr << "lookup_namespace: mount /dev/zero over /etc/hosts: " << std::strerror(errno) << "\n";
        return 1;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    std::vector<std::string> args = { platform::lookUpHelperPath(), host };
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
        std::cerr << "lookup_namespace: " << args[0] << ": " << std::strerror(err) << "\n";
        return 1;
    }
    // Past its own bound it is ended here, and says so.
    const auto bound = t0 + std::chrono::seconds(platform::kLookUpProcessS + 30);
    int status = 0;
    rusage usage {};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() > bound) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(out[0]);
    std::printf("helper %s %d %.3f %.1f\n", WIFSIGNALED(status) ? "signal" : "exit",
        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), since(t0), usage.ru_maxrss / 1024.0);
    return 0;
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
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stuck") return stuck(std::vector<std::string>(argv + 2, argv + argc));
    if (mode == "helper" && argc == 3) {
        in_addr a {};
        const bool found = platform::resolveIPv4(argv[2], &a);
        std::printf(
            "helper %s\nprogram %s\n", platform::lookUpHelperPath().c_str(), found ? dotted(a).c_str() : "-");
        return 0;
    }
    if (argc != (mode == "killed" ? 4 : 3)) {
        std::cerr << "usage: kerlon_lookup_namespace compare|written|udp|callers|endless FOLDER\n"
                     "       kerlon_lookup_namespace killed FOLDER KILL|ABRT|SEGV|TERM\n"
                     "       kerlon_lookup_namespace stuck NAME...\n"
                     "       kerlon_lookup_namespace helper NAME\n";
        return 1;
    }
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
    std::ifstream prepareFile(dir + "/prepare");
    const std::string prepare((std::istreambuf_iterator<char>(prepareFile)), std::istreambuf_iterator<char>());
    if (!prepare.empty()) {
        const int status = kerlon::test::shellStatus(prepare);
        if (status == 77) return 77; // its reason on standard error
        if (status != 0) {
            std::cerr << "lookup_namespace: " << dir << "/prepare failed (exit " << status << ")\n";
            return 1;
        }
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
    // Each server reachable before the look-ups begin (a machine under load
    // may be slow to put a new address's routes in place).
    for (const auto& server : servers)
        if (!server->answersProbe(60000)) {
            std::cerr << "lookup_namespace: a name server of " << dir << "/servers answers no probe\n";
            return 1;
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
    if (mode == "killed") return killed(servers, blankSeparated(host), argv[3]);
    if (mode == "callers") return callers(blankSeparated(host));
    if (mode == "endless") return endless(host);
    std::cerr << "lookup_namespace: no mode " << mode << "\n";
    return 1;
}
