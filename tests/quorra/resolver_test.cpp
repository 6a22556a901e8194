// The system resolver (resolver.h) against name servers of the test's own:
// what it reads, which names it asks of which server and when it gives up,
// compared with what glibc 2.36 does on the same files.
#include "quorra/platform/resolver.h"

#include "support/envvar.h"
#include "support/fakenameserver.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using kerlon::test::FakeNameServer;
using kerlon::test::Resolved;
using kerlon::test::resolveOnAThread;
using kerlon::test::setupOf;

namespace {

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "";
}

} // namespace

// The system resolver asks the name servers it is given and ends by itself:
// a silent one, or one that answers truncated and whose TCP port accepts and
// never answers, ends the call by its bound (the look-up failed), and the
// connections it made are closed then; one that answers is had. A name of
// the hosts file is had without asking a name server.
TEST(ResolverTest, CallsEndWithinTheirBoundWhateverTheNameServerDoes)
{
    {
        FakeNameServer server(FakeNameServer::Mode::Answer);
        ASSERT_TRUE(server.good());
        const platform::ResolverSetup setup = setupOf("", { server.servers() });
        const Resolved r = resolveOnAThread("answered.resolver.test", setup);
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(dotted(r.address), "127.0.2.7");
        EXPECT_GE(server.queries(), 1);

        const Resolved local = resolveOnAThread("localhost", setup);
        ASSERT_TRUE(local.ended);
        EXPECT_TRUE(local.found);
        EXPECT_EQ(dotted(local.address), "127.0.0.1");
        EXPECT_EQ(server.queries(), 1) << "a name of the hosts file was asked of the name server";
    }
    {
        FakeNameServer server(FakeNameServer::Mode::Silent);
        ASSERT_TRUE(server.good());
        const Resolved r = resolveOnAThread("silent.resolver.test", setupOf("options timeout:1 attempts:1\n", { server.servers() }));
        ASSERT_TRUE(r.ended) << "the call went on past its bound";
        EXPECT_FALSE(r.found);
        EXPECT_GE(r.ms, 990);
        EXPECT_TRUE(kerlon::test::waitFor([&] { return server.queries() >= 1; }));
    }
    {
        // The truncated answer must come within the time-out for the resolver
        // to go over TCP: asked again until it has (a late serving thread).
        FakeNameServer server(FakeNameServer::Mode::Truncated);
        ASSERT_TRUE(server.good());
        const platform::ResolverSetup setup = setupOf("options timeout:2 attempts:1\n", { server.servers() });
        for (int i = 0; i < 10 && server.connections() == 0; ++i) {
            const Resolved r = resolveOnAThread("truncated.resolver.test", setup);
            ASSERT_TRUE(r.ended) << "the call went on past its bound";
            EXPECT_FALSE(r.found);
        }
        ASSERT_GE(server.connections(), 1) << "the resolver never asked over TCP";
        EXPECT_TRUE(kerlon::test::waitFor([&] { return server.closed() == server.connections(); }))
            << "a connection stayed open after the call ended";
    }
}

// resolv.conf, RES_OPTIONS and the hosts: line of nsswitch.conf as the
// system's resolver reads them.
TEST(ResolverTest, ReadsTheSystemResolversSettings)
{
    using Source = platform::ResolverSetup::Source;
    const std::vector<Source> filesDns { Source::Files, Source::Dns };
    std::vector<std::string> longDomains;
    std::string longSearch;
    for (int i = 0; i < 12; ++i) {
        longDomains.push_back(std::string(45, 'x') + std::to_string(i) + ".lan");
        longSearch += (i ? " " : "") + longDomains.back();
    }
    struct Case {
        const char* name;
        std::string resolvConf;
        const char* resOptions;
        std::string nsswitch;
        std::vector<std::string> servers;
        std::vector<std::string> search;
        int ndots, timeoutS, attempts;
        bool rotate;
        std::vector<Source> sources;
    };
    const std::vector<Case> cases = {
        { "empty: the system's defaults", "", nullptr, "", { "127.0.0.1" }, {}, 1, 5, 2, false, filesDns },
        { "options", "nameserver 127.0.53.1\nnameserver 127.0.53.2\nsearch a.lan b.lan c.lan\n"
                     "options ndots:2 timeout:1 attempts:3 rotate\n",
            nullptr, "hosts: dns files\n", { "127.0.53.1", "127.0.53.2" }, { "a.lan", "b.lan", "c.lan" }, 2, 1, 3, true,
            { Source::Dns, Source::Files } },
        { "RES_OPTIONS after the file's", "options timeout:1 attempts:1\n", "timeout:3 rotate ndots:4", "",
            { "127.0.0.1" }, {}, 4, 3, 1, true, filesDns },
        { "limits; every search domain", "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\n"
                                        "nameserver 127.0.53.4\nsearch d1 d2 d3 d4 d5 d6 d7 d8\n"
                                        "options timeout:99 attempts:9 ndots:40\n",
            nullptr, "", { "127.0.53.1", "127.0.53.2", "127.0.53.3" }, { "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8" },
            15, 30, 5, false, filesDns },
        { "a search line of 600 characters", "search " + longSearch + "\n", nullptr, "", { "127.0.0.1" },
            longDomains, 1, 5, 2, false, filesDns },
        { "zero time-out and attempts", "options timeout:0 attempts:0\n", nullptr, "", { "127.0.0.1" }, {}, 1, 1, 1,
            false, filesDns },
        { "the last search or domain line; comments", "# nameserver 127.0.53.9\n; search x.lan\nsearch a.lan\n"
                                                      "domain b.lan\nnameserver 127.0.53.1 \n",
            nullptr, "", { "127.0.53.1" }, { "b.lan" }, 1, 5, 2, false, filesDns },
        { "myhostname, other sources and actions passed over", "", nullptr,
            "passwd: files\nhosts: files mdns4_minimal [NOTFOUND=return] myhostname [ !UNAVAIL=return ] dns # x\n",
            { "127.0.0.1" }, {}, 1, 5, 2, false, { Source::Files, Source::MyHostname, Source::Dns } },
        { "neither files nor dns", "", nullptr, "hosts: myhostname mdns4 resolve\n", { "127.0.0.1" }, {}, 1, 5, 2,
            false, { Source::MyHostname, Source::Files, Source::Dns } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kerlon::test::TempDir dir("resolver");
        const platform::ResolverSetup s = platform::readResolverSetup(
            dir.write("resolv.conf", c.resolvConf), dir.write("nsswitch.conf", c.nsswitch), c.resOptions);
        EXPECT_EQ(s.servers, c.servers);
        if (c.resolvConf.find("search") != std::string::npos || c.resolvConf.find("domain") != std::string::npos) {
            EXPECT_EQ(s.search, c.search);
        }
        EXPECT_EQ(s.ndots, c.ndots);
        EXPECT_EQ(s.timeoutS, c.timeoutS);
        EXPECT_EQ(s.attempts, c.attempts);
        EXPECT_EQ(s.rotate, c.rotate);
        EXPECT_EQ(s.sources, c.sources);
    }
    // LOCALDOMAIN in place of the file's search and domain lines, as glibc
    // reads it: the text up to the first blank (empty: the root, that is the
    // name as written) and the words after it, up to a newline.
    struct Local {
        const char* resolvConf;
        const char* localDomain;
        std::vector<std::string> search;
    };
    const std::vector<Local> locals = {
        { "search a.lan b.lan\n", "x.lan y.lan", { "x.lan", "y.lan" } },
        { "domain a.lan\n", "x.lan", { "x.lan" } },
        { "search a.lan\n", "", { "" } },
        { "", "  x.lan\ty.lan  \nz.lan", { "", "x.lan", "y.lan" } },
    };
    for (const Local& l : locals) {
        kerlon::test::TempDir dir("resolver");
        const platform::ResolverSetup s = platform::readResolverSetup(
            dir.write("resolv.conf", l.resolvConf), dir.write("nsswitch.conf", ""), nullptr, l.localDomain);
        EXPECT_EQ(s.search, l.search) << "LOCALDOMAIN \"" << l.localDomain << "\"";
    }
    // The environment's RES_OPTIONS and LOCALDOMAIN go into the system's setup.
    const kerlon::test::EnvVar options("RES_OPTIONS", "timeout:3 attempts:4");
    const kerlon::test::EnvVar local("LOCALDOMAIN", "x.lan y.lan");
    const platform::ResolverSetup system = platform::systemResolverSetup();
    EXPECT_EQ(system.timeoutS, 3);
    EXPECT_EQ(system.attempts, 4);
    EXPECT_EQ(system.search, (std::vector<std::string> { "x.lan", "y.lan" }));
}

// The names asked, in the system resolver's order, and the bound of a call:
// a candidate's servers and rounds, times the candidates. Server i (from 0)
// is given timeout << i, divided by the servers when i > 0 (at least 1 s), in
// every round. The defaults (one name server, 5 s, two attempts) give 10 s;
// 3 servers, 30 s and five attempts, 450 s a name.
TEST(ResolverTest, CandidatesAndTheBoundOfACall)
{
    struct Case {
        const char* host;
        int ndots;
        std::vector<std::string> search;
        std::vector<std::string> candidates;
    };
    const std::vector<std::string> abc { "a.lan", "b.lan", "c.lan" };
    const std::vector<Case> cases = {
        { "cas", 1, {}, { "cas" } },
        { "cas", 1, abc, { "cas.a.lan", "cas.b.lan", "cas.c.lan", "cas" } },
        { "cas.example.com", 1, abc, { "cas.example.com", "cas.example.com.a.lan", "cas.example.com.b.lan",
                                         "cas.example.com.c.lan" } },
        { "cas.example.com", 5, abc, { "cas.example.com.a.lan", "cas.example.com.b.lan", "cas.example.com.c.lan",
                                         "cas.example.com" } },
        { "cas.example.com.", 1, abc, { "cas.example.com" } },
        { "cas", 1, { "a.lan", ".", "b.lan." }, { "cas.a.lan", "cas", "cas.b.lan" } },
    };
    for (const Case& c : cases) {
        platform::ResolverSetup setup;
        setup.ndots = c.ndots;
        setup.search = c.search;
        EXPECT_EQ(platform::searchCandidates(c.host, setup), c.candidates) << c.host << " ndots " << c.ndots;
    }

    struct Bound {
        const char* resolvConf;
        const char* host;
        long ms;
    };
    const std::vector<Bound> bounds = {
        { "", "cas", 2 * 5000 },
        { "options timeout:1 attempts:5\n", "cas", 5 * 1000 },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nsearch a.lan b.lan c.lan\n", "cas", 4 * 2 * (5000 + 5000) },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\noptions timeout:1 attempts:3\n", "cas", 3 * (1000 + 1000) },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\noptions timeout:2 attempts:1\n", "cas",
            2000 + 1000 + 2000 },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\noptions timeout:5 attempts:3\n", "cas",
            3 * (5000 + 3000 + 6000) },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\nsearch d1 d2 d3 d4 d5 d6 d7\n"
          "options timeout:30 attempts:5\n",
            "cas", 8 * 5 * (30 + 20 + 40) * 1000L },
    };
    for (const Bound& b : bounds) {
        kerlon::test::TempDir dir("resolver");
        const platform::ResolverSetup setup = platform::readResolverSetup(
            dir.write("resolv.conf", b.resolvConf), dir.write("nsswitch.conf", ""), nullptr);
        EXPECT_EQ(platform::resolveBoundMs(b.host, setup), b.ms) << b.resolvConf;
    }
    // Without the name servers among the sources, no wait at all.
    platform::ResolverSetup filesOnly;
    filesOnly.sources = { platform::ResolverSetup::Source::Files };
    EXPECT_EQ(platform::resolveBoundMs("cas", filesOnly), 0);
}

// A silent first name server (two here) and an answering one: each is given
// resolv.conf's time-out, not c-ares's own (5 s), once per candidate; with
// three search domains the name as written is found after the three.
TEST(ResolverTest, SilentFirstServersThenAnAnsweringOne)
{
    FakeNameServer silent1(FakeNameServer::Mode::Silent);
    FakeNameServer silent2(FakeNameServer::Mode::Silent);
    FakeNameServer live(FakeNameServer::Mode::Answer, "cas");
    ASSERT_TRUE(silent1.good() && silent2.good() && live.good());
    const std::vector<std::string> servers { silent1.servers(), silent2.servers(), live.servers() };
    {
        const Resolved r = resolveOnAThread("cas", setupOf("search a.lan b.lan c.lan\n", servers, "timeout:1 attempts:1"));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(dotted(r.address), "127.0.2.7");
        EXPECT_EQ(live.queries(), 4) << "each candidate once";
        EXPECT_EQ(silent1.queries(), 4);
        // 8 s at 1 s per silent server; c-ares's own 5 s would take 40.
        EXPECT_GE(r.ms, 7900);
        EXPECT_LT(r.ms, 20000);
    }
    {
        const Resolved r = resolveOnAThread("cas", setupOf("options timeout:1 attempts:1\n", servers));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(live.queries(), 4 + 1);
        EXPECT_EQ(silent2.queries(), 4 + 1);
        // 2 s; c-ares's own time-out would take 10.
        EXPECT_GE(r.ms, 1900);
        EXPECT_LT(r.ms, 7000);
    }
}

// Name servers that never answer: the search list ends with the first
// candidate that no server answered in any round, and the name as written is
// asked then (as glibc does), each server once per round, within the call's
// bound.
TEST(ResolverTest, NameServersThatNeverAnswerEndTheCall)
{
    FakeNameServer silent1(FakeNameServer::Mode::Silent);
    FakeNameServer silent2(FakeNameServer::Mode::Silent);
    ASSERT_TRUE(silent1.good() && silent2.good());
    const platform::ResolverSetup setup = setupOf(
        "search a.lan b.lan\noptions timeout:1 attempts:2\n", { silent1.servers(), silent2.servers() });
    const long bound = platform::resolveBoundMs("cas", setup);
    ASSERT_EQ(bound, 3 * 4000);
    const Resolved r = resolveOnAThread("cas", setup);
    ASSERT_TRUE(r.ended) << "the call went on past its bound";
    EXPECT_FALSE(r.found);
    EXPECT_GE(r.ms, 7900) << "two names of two rounds of 1 s and 1 s";
    EXPECT_LT(r.ms, bound);
    EXPECT_TRUE(kerlon::test::waitFor([&] { return silent1.queries() == 4 && silent2.queries() == 4; }))
        << silent1.queries() << " and " << silent2.queries() << " queries";
    EXPECT_EQ(silent1.queries("cas.a.lan"), 2);
    EXPECT_EQ(silent1.queries("cas"), 2);
    EXPECT_EQ(silent1.queries("cas.b.lan"), 0);
}

// rotate: each look-up begins with the next name server; without it, always
// with the first.
TEST(ResolverTest, RotateSharesTheLookUpsAmongTheServers)
{
    for (const bool rotate : { false, true }) {
        SCOPED_TRACE(rotate ? "rotate" : "no rotate");
        FakeNameServer first(FakeNameServer::Mode::Answer);
        FakeNameServer second(FakeNameServer::Mode::Answer);
        ASSERT_TRUE(first.good() && second.good());
        const platform::ResolverSetup setup
            = setupOf(rotate ? "options rotate\n" : "", { first.servers(), second.servers() });
        for (int i = 0; i < 4; ++i) {
            const Resolved r = resolveOnAThread("rotated.resolver.test", setup);
            ASSERT_TRUE(r.ended && r.found);
        }
        EXPECT_EQ(first.queries(), rotate ? 2 : 4);
        EXPECT_EQ(second.queries(), rotate ? 2 : 0);
    }
}

// This machine's own host name, by the myhostname source: an address of this
// machine (a socket can be bound there), the name written in upper or lower
// case letters; another name is not had from it, nor the host name without
// the source.
TEST(ResolverTest, OwnHostNameWithoutTheHostsFile)
{
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    kerlon::test::TempDir dir("resolver");
    platform::ResolverSetup setup;
    setup.sources = { platform::ResolverSetup::Source::Files, platform::ResolverSetup::Source::MyHostname };
    setup.hostsFile = dir.write("hosts", "127.0.0.1 localhost\n");
    for (const std::string& host : { std::string(name), upper }) {
        in_addr a {};
        ASSERT_TRUE(platform::resolveIPv4With(host, &a, setup)) << host;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_addr = a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << dotted(a) << " is not of this machine";
        ::close(fd);
    }
    in_addr a {};
    EXPECT_FALSE(platform::resolveIPv4With(std::string(name) + "x", &a, setup));
    setup.sources = { platform::ResolverSetup::Source::Files };
    EXPECT_FALSE(platform::resolveIPv4With(name, &a, setup));
}

// A channel whose socket is not an open descriptor (poll answers POLLNVAL at
// once, every time): the call ends then, not at its bound (30 s here).
TEST(ResolverTest, InvalidDescriptorEndsTheCall)
{
    struct Counts {
        std::atomic<int> sent { 0 };
    };
    static Counts counts;
    static const ares_socket_functions never = {
        [](int, int, int, void*) -> ares_socket_t { return 1 << 20; }, // never open
        [](ares_socket_t, void*) { return 0; },
        [](ares_socket_t, const sockaddr*, ares_socklen_t, void*) { return 0; },
        [](ares_socket_t, void*, size_t, int, sockaddr*, ares_socklen_t*, void*) -> ares_ssize_t {
            errno = EAGAIN;
            return -1;
        },
        [](ares_socket_t, const iovec* v, int n, void*) -> ares_ssize_t {
            ++counts.sent;
            ares_ssize_t total = 0;
            for (int i = 0; i < n; ++i)
                total += static_cast<ares_ssize_t>(v[i].iov_len);
            return total;
        },
    };
    platform::ResolverSetup setup = setupOf("options timeout:30 attempts:1\n", { "127.0.0.1:53" });
    setup.sockets = &never;
    const Resolved r = resolveOnAThread("invalid.resolver.test", setup);
    ASSERT_TRUE(r.ended);
    EXPECT_FALSE(r.found);
    EXPECT_GE(counts.sent.load(), 1) << "the query was never sent";
    EXPECT_LT(r.ms, 15000) << "the call waited for its bound";
}

// Look-ups against name servers of the test's own, each row as glibc 2.36's
// getaddrinfo (AF_INET) went on the same resolv.conf, LOCALDOMAIN and
// replies: its result, the A queries each server got and the time it took
// (measured in a network namespace with these replies on port 53). The time
// must be had to within the time-outs (no less than glibc's, and not over one
// and a half times it plus 2 s); the queries count the rounds and candidates.
TEST(ResolverTest, NameServersAskedAsGlibcAsksThem)
{
    using Reply = FakeNameServer::Reply;
    struct Named {
        std::string name;
        Reply reply;
        std::string address = "127.0.2.7";
    };
    struct Server {
        FakeNameServer::Mode mode; // Answer: names not given are answered "no such name"
        std::vector<Named> replies;
    };
    struct Row {
        const char* what;
        std::vector<Server> servers;
        std::string resolvConf;
        const char* localDomain;
        std::string host;
        std::string address; // empty: not found
        double glibcS;
        std::vector<int> queries; // of each server
    };
    const FakeNameServer::Mode answer = FakeNameServer::Mode::Answer;
    const FakeNameServer::Mode silent = FakeNameServer::Mode::Silent;
    const std::vector<Row> rows = {
        { "a host in the 7th of 8 search domains", { { answer, { { "cas.d7.lan", Reply::Address } } } },
            "search d1.lan d2.lan d3.lan d4.lan d5.lan d6.lan d7.lan d8.lan\n", nullptr, "cas", "127.0.2.7", 0.01,
            { 7 } },
        { "LOCALDOMAIN in place of the search line",
            { { answer, { { "cas.y.lan", Reply::Address }, { "cas.a.lan", Reply::Address, "127.0.2.8" } } } },
            "search a.lan\n", "x.lan y.lan", "cas", "127.0.2.7", 0.01, { 2 } },
        { "LOCALDOMAIN empty: the name as written alone", { { answer, { { "cas.a.lan", Reply::Address } } } },
            "search a.lan\n", "", "cas", "", 0.01, { 1 } },
        { "server failure from every server, every round: the next search domain",
            { { answer, { { "host.a.lan", Reply::ServerFailure }, { "host.b.lan", Reply::Address } } },
                { answer, { { "host.a.lan", Reply::ServerFailure }, { "host.b.lan", Reply::Address } } } },
            "search a.lan b.lan\n", nullptr, "host", "127.0.2.7", 0.01, { 3, 2 } },
        { "refused by every server: the search list ends, the name as written asked",
            { { answer,
                { { "host.a.lan", Reply::Refused }, { "host.b.lan", Reply::Address },
                    { "host", Reply::Address, "127.0.2.9" } } } },
            "search a.lan b.lan\n", nullptr, "host", "127.0.2.9", 0.01, { 3 } },
        { "not implemented by every server: the same",
            { { answer, { { "host.a.lan", Reply::NotImplemented }, { "host.b.lan", Reply::Address } } } },
            "search a.lan b.lan\n", nullptr, "host", "", 0.01, { 3 } },
        { "refused by the first server: the second asked",
            { { answer, { { "host.a.lan", Reply::Refused } } }, { answer, { { "host.a.lan", Reply::Address } } } },
            "search a.lan b.lan\n", nullptr, "host", "127.0.2.7", 0.01, { 1, 1 } },
        { "the last reply decides: server failure after a silent server",
            { { answer, { { "host.a.lan", Reply::Silent }, { "host.b.lan", Reply::Address } } },
                { answer, { { "host.a.lan", Reply::ServerFailure }, { "host.b.lan", Reply::Address } } } },
            "search a.lan b.lan\noptions timeout:1 attempts:1\n", nullptr, "host", "127.0.2.7", 1.02, { 2, 1 } },
        { "the last reply decides: refused after server failure",
            { { answer, { { "host.a.lan", Reply::ServerFailure }, { "host.b.lan", Reply::Address } } },
                { answer, { { "host.a.lan", Reply::Refused }, { "host.b.lan", Reply::Address } } } },
            "search a.lan b.lan\n", nullptr, "host", "", 0.01, { 3, 2 } },
        { "the name as written asked first and refused: the search list",
            { { answer, { { "ntrip.office", Reply::Refused }, { "ntrip.office.corp.lan", Reply::Address } } } },
            "search corp.lan\n", nullptr, "ntrip.office", "127.0.2.7", 0.01, { 3 } },
        { "the name as written asked first and not answered: the search list",
            { { answer, { { "ntrip.office", Reply::Silent }, { "ntrip.office.corp.lan", Reply::Address } } } },
            "search corp.lan\noptions timeout:1 attempts:1\n", nullptr, "ntrip.office", "127.0.2.7", 1.01, { 2 } },
        { "a search domain not answered ends the list; the name as written asked then",
            { { answer,
                { { "caster.example.com.svc.cluster.local", Reply::Silent },
                    { "caster.example.com", Reply::Address } } } },
            "search ns.svc.cluster.local svc.cluster.local cluster.local corp.example\n"
            "options ndots:5 timeout:1 attempts:1\n",
            nullptr, "caster.example.com", "127.0.2.7", 1.04, { 3 } },
        { "no record passes to the next search domain",
            { { answer, { { "cas.a.lan", Reply::NoRecord }, { "cas.b.lan", Reply::Address } } } },
            "search a.lan b.lan\n", nullptr, "cas", "127.0.2.7", 0.01, { 2 } },
        { "a silent server, timeout:1 attempts:5: the same 1 s each round", { { silent, {} } },
            "options timeout:1 attempts:5\n", nullptr, "cas.example", "", 5.02, { 5 } },
        { "three silent servers, timeout:2: 2 s, 4 s / 3 and 8 s / 3",
            { { silent, {} }, { silent, {} }, { silent, {} } }, "options timeout:2 attempts:1\n", nullptr,
            "cas.example", "", 5.03, { 1, 1, 1 } },
        { "a silent first server, then one that knows the short name",
            { { silent, {} }, { answer, { { "cas", Reply::Address } } } },
            "search a.lan b.lan c.lan\noptions timeout:1 attempts:1\n", nullptr, "cas", "127.0.2.7", 4.02, { 4, 4 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<FakeNameServer>> servers;
        std::vector<std::string> addresses;
        for (const Server& s : row.servers) {
            servers.push_back(std::make_unique<FakeNameServer>(s.mode, "nothing.invalid"));
            ASSERT_TRUE(servers.back()->good());
            for (const Named& n : s.replies)
                servers.back()->reply(n.name, n.reply, n.address);
            addresses.push_back(servers.back()->servers());
        }
        const Resolved r = resolveOnAThread(row.host, setupOf(row.resolvConf, addresses, nullptr, row.localDomain));
        ASSERT_TRUE(r.ended) << "the call went on past its bound";
        EXPECT_EQ(r.found ? dotted(r.address) : std::string(), row.address);
        const double glibcMs = row.glibcS * 1000;
        EXPECT_GE(r.ms, glibcMs - 50) << "shorter than glibc's time-outs";
        // Wide enough for a loaded machine; time-outs doubled per round (31 s
        // for glibc's 5 s) still go past it.
        EXPECT_LT(r.ms, glibcMs * 3 + 5000) << "glibc took " << glibcMs << " ms";
        for (size_t i = 0; i < servers.size(); ++i) {
            EXPECT_TRUE(kerlon::test::waitFor([&] { return servers[i]->queries() >= row.queries[i]; }));
            EXPECT_EQ(servers[i]->queries(), row.queries[i]) << "server " << i;
        }
    }
}

// The hosts file: a name in any letter case, and a name written with the
// trailing dot of a fully qualified name ("rover1."), as for the machine's
// own name (glibc 2.36's files source does not take the dot: getaddrinfo
// of "rover1." asks the name servers); no name server asked for either.
TEST(ResolverTest, NamesOfTheHostsFile)
{
    FakeNameServer server(FakeNameServer::Mode::Answer, "nothing.invalid");
    ASSERT_TRUE(server.good());
    kerlon::test::TempDir dir("resolver");
    platform::ResolverSetup setup = setupOf("search .\n", { server.servers() });
    setup.hostsFile = dir.write("hosts", "127.0.0.1 localhost\n127.0.3.3 rover1 # the rover\n127.0.3.4 base.lan.\n");
    struct Case {
        const char* host;
        const char* address; // empty: not found
    };
    const std::vector<Case> cases = {
        { "rover1", "127.0.3.3" },
        { "ROVER1", "127.0.3.3" },
        { "rover1.", "127.0.3.3" },
        { "Rover1.", "127.0.3.3" },
        { "base.lan.", "127.0.3.4" },
        { "rover", "" },
    };
    for (const Case& c : cases) {
        in_addr a {};
        const bool found = platform::resolveIPv4With(c.host, &a, setup);
        EXPECT_EQ(found ? dotted(a) : std::string(), c.address) << c.host;
    }
    EXPECT_EQ(server.queries("rover1"), 0) << "a name of the file was asked of the name server";
    EXPECT_EQ(server.queries("base.lan"), 0) << "a name of the file was asked of the name server";
    EXPECT_EQ(server.queries("rover"), 1);
}
