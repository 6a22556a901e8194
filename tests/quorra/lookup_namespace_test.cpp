// The look-ups against the system's resolver itself, each row in a network
// and mount namespace of its own (kerlon_lookup_namespace, which makes it)
// with its own name servers on port 53, resolv.conf, hosts file and
// nsswitch.conf: the program's look-up (a kerlon-lookup process) against
// glibc's getaddrinfo (AF_INET) on the same files and servers at the same
// time, the oracle. Needs root; where no namespace can be made the tests say
// so and are skipped. Also the helper found beside an installed program.
#include "quorra/platform/lookup.h"

#include "support/command.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kerlon::test::TempDir;

namespace {

struct Row {
    const char* what;
    std::vector<std::string> servers; // kerlon_lookup_namespace's "servers" lines
    std::string resolvConf;
    std::string host;
    std::string glibc; // glibc's answer here, as measured: an address or "-"
    std::vector<std::string> env = {}; // VARIABLE=VALUE; "@" in a value: the row's folder
    std::string hosts = {}; // lines after "127.0.0.1 localhost"
    std::string aliases = {}; // the row's "aliases" file (HOSTALIASES=@/aliases)
    std::string prepare = {}; // the row's "prepare" script; "@": the row's folder
};

// A row's folder and the tool run on it (started at once, read by result()).
class RowRun {
public:
    // tail: words after the folder.
    RowRun(const Row& row, const std::string& mode, const std::string& written = {}, const std::string& tail = {})
        : m_dir("lookupns")
    {
        const auto here = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, m_dir.path());
            return text;
        };
        std::string servers, env;
        for (const std::string& s : row.servers)
            servers += s + "\n";
        for (const std::string& e : row.env)
            env += here(e) + "\n";
        m_dir.write("servers", servers);
        m_dir.write("env", env);
        m_dir.write("resolv.conf", row.resolvConf);
        m_dir.write("hosts", "127.0.0.1 localhost\n" + row.hosts);
        m_dir.write("nsswitch.conf", "hosts: files dns\n");
        m_dir.write("aliases", row.aliases);
        m_dir.write("host", row.host + "\n");
        m_dir.write("written", written + "\n");
        if (!row.prepare.empty()) m_dir.write("prepare", here(row.prepare));
        const std::string command
            = std::string(KERLON_LOOKUP_NAMESPACE) + " " + mode + " " + m_dir.path() + " " + tail + " 2>&1";
        m_pipe = ::popen(command.c_str(), "r");
    }
    ~RowRun()
    {
        if (m_pipe) ::pclose(m_pipe);
    }
    RowRun(const RowRun&) = delete;
    RowRun& operator=(const RowRun&) = delete;

    // What the tool printed, and its exit status (77: no namespace here).
    std::string result(int* status)
    {
        std::string out;
        char buf[4096];
        size_t n;
        while (m_pipe && (n = std::fread(buf, 1, sizeof(buf), m_pipe)) > 0)
            out.append(buf, n);
        const int st = m_pipe ? ::pclose(m_pipe) : -1;
        m_pipe = nullptr;
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }

private:
    TempDir m_dir;
    FILE* m_pipe = nullptr;
};

// The word after key in the tool's output (a line "key WORD ..."), and the
// number after that word.
std::string field(const std::string& out, const std::string& key, double* number = nullptr)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string k, word;
        if (words >> k >> word && k == key) {
            if (number) words >> *number;
            return word;
        }
    }
    return std::string();
}

} // namespace

// Each row as glibc 2.36 went on its files (the oracle runs beside the
// program, and its answer is pinned, so that a row whose setup broke is
// seen): the program finds every name glibc finds, at the same address, and
// no later than a little after glibc (a process to start); a name glibc does
// not find, it does not find either.
TEST(LookUpNamespaceTest, NamesAsGlibcFindsThem)
{
    const std::string ns = "nameserver 127.0.0.2\n";
    const std::vector<Row> rows = {
        // Late and slow name servers.
        { "a server answering after 5.5 s", { "127.0.0.2 udp cas.test=127.0.2.7@5500" }, ns, "cas.test",
            "127.0.2.7" },
        { "a server answering after 8 s", { "127.0.0.2 udp cas.test=127.0.2.7@8000" }, ns, "cas.test", "127.0.2.7" },
        { "timeout:2 attempts:3, a server answering after 3 s", { "127.0.0.2 udp cas.test=127.0.2.7@3000" },
            ns + "options timeout:2 attempts:3\n", "cas.test", "127.0.2.7" },
        { "search a.lan b.lan, cas.b.lan answered after 6 s", { "127.0.0.2 udp cas.b.lan=127.0.2.7@6000" },
            ns + "search a.lan b.lan\n", "cas", "127.0.2.7" },
        { "a silent server, the defaults", { "127.0.0.2 udp *=silent" }, ns, "cas.test", "-" },
        // Servers and settings.
        { "a scoped link-local server", { "fe80::53%lo udp cas.test=127.0.2.7" }, "nameserver fe80::53%lo\n",
            "cas.test", "127.0.2.7" },
        { "a scoped link-local server before an IPv4 one",
            { "fe80::53%lo udp cas.test=127.0.2.7", "127.0.0.3 udp cas.test=127.0.2.8" },
            "nameserver fe80::53%lo\nnameserver 127.0.0.3\n", "cas.test", "127.0.2.7" },
        { "use-vc, a server on TCP alone", { "127.0.0.2 tcp cas.test=127.0.2.7" }, ns + "options use-vc\n",
            "cas.test", "127.0.2.7" },
        { "HOSTALIASES", { "127.0.0.2 udp caster.lan=127.0.2.7" }, ns, "cas", "127.0.2.7", { "HOSTALIASES=@/aliases" },
            "", "cas caster.lan\n" },
        { "search a.lan ; b.lan", { "127.0.0.2 udp cas.b.lan=127.0.2.7" }, ns + "search a.lan ; b.lan\n", "cas",
            "127.0.2.7" },
        { "nameserver 127.53.1", { "127.53.0.1 udp cas.test=127.0.2.7", "127.0.0.1 udp cas.test=127.0.2.8" },
            "nameserver 127.53.1\n", "cas.test", "127.0.2.7" },
        { "indented lines", { "127.0.0.2 udp cas=127.0.2.7 cas.x.lan=127.0.2.8", "127.0.0.4 udp *=127.0.2.9" },
            " nameserver 127.0.0.4\nnameserver 127.0.0.2\n  search x.lan\n", "cas", "127.0.2.7" },
        { "a name only on the ::1 line of the hosts file", { "127.0.0.2 udp" }, ns, "v6only.test", "127.0.0.1", {},
            "::1 v6only.test\n" },
        { "a name of the hosts file, the name server silent", { "127.0.0.2 udp *=silent" }, ns, "filed.test",
            "127.0.3.3", {}, "127.0.3.3 filed.test # the rover\n" },
        { "a trailing dot, the hosts file without it", { "127.0.0.2 udp" }, ns, "rover1.", "-", {},
            "127.0.3.3 rover1\n" },
        // The search list and the replies.
        { "the 7th of 8 search domains", { "127.0.0.2 udp cas.d7.lan=127.0.2.7" },
            ns + "search d1.lan d2.lan d3.lan d4.lan d5.lan d6.lan d7.lan d8.lan\n", "cas", "127.0.2.7" },
        { "LOCALDOMAIN in place of the search line",
            { "127.0.0.2 udp cas.y.lan=127.0.2.7 cas.a.lan=127.0.2.8" }, ns + "search a.lan\n", "cas", "127.0.2.7",
            { "LOCALDOMAIN=x.lan y.lan" } },
        { "RES_OPTIONS after resolv.conf's options",
            { "127.0.0.2 udp *=silent", "127.0.0.3 udp cas.test=127.0.2.7" },
            "nameserver 127.0.0.2\nnameserver 127.0.0.3\noptions timeout:5\n", "cas.test", "127.0.2.7",
            { "RES_OPTIONS=timeout:1 attempts:1" } },
        { "server failure from every server: the next search domain",
            { "127.0.0.2 udp host.a.lan=servfail host.b.lan=127.0.2.7",
                "127.0.0.3 udp host.a.lan=servfail host.b.lan=127.0.2.7" },
            "nameserver 127.0.0.2\nnameserver 127.0.0.3\nsearch a.lan b.lan\n", "host", "127.0.2.7" },
        { "refused by every server, the name as written known",
            { "127.0.0.2 udp host.a.lan=refused host.b.lan=127.0.2.7 host=127.0.2.9" }, ns + "search a.lan b.lan\n",
            "host", "127.0.2.9" },
        { "not implemented by every server", { "127.0.0.2 udp host.a.lan=notimp host.b.lan=127.0.2.7" },
            ns + "search a.lan b.lan\n", "host", "-" },
        { "refused by the first server: the second asked",
            { "127.0.0.2 udp host.a.lan=refused", "127.0.0.3 udp host.a.lan=127.0.2.7" },
            "nameserver 127.0.0.2\nnameserver 127.0.0.3\nsearch a.lan b.lan\n", "host", "127.0.2.7" },
        { "the name as written first and silent, then the search list",
            { "127.0.0.2 udp ntrip.office=silent ntrip.office.corp.lan=127.0.2.7" },
            ns + "search corp.lan\noptions timeout:1 attempts:1\n", "ntrip.office", "127.0.2.7" },
        { "no record, then the next search domain", { "127.0.0.2 udp cas.a.lan=nodata cas.b.lan=127.0.2.7" },
            ns + "search a.lan b.lan\n", "cas", "127.0.2.7" },
        { "three silent servers, timeout:2 attempts:1",
            { "127.0.0.2 udp *=silent", "127.0.0.3 udp *=silent", "127.0.0.4 udp *=silent" },
            "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.4\noptions timeout:2 attempts:1\n",
            "cas.test", "-" },
        { "a silent first server, then one that knows the short name",
            { "127.0.0.2 udp *=silent", "127.0.0.3 udp cas=127.0.2.7" },
            "nameserver 127.0.0.2\nnameserver 127.0.0.3\nsearch a.lan b.lan c.lan\noptions timeout:1 attempts:1\n",
            "cas", "127.0.2.7" },
    };
    // Every row at once, each in its own namespace.
    std::vector<std::unique_ptr<RowRun>> runs;
    for (const Row& row : rows)
        runs.push_back(std::make_unique<RowRun>(row, "compare"));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        int status = -1;
        const std::string out = runs[i]->result(&status);
        if (status == 77) GTEST_SKIP() << out;
        ASSERT_EQ(status, 0) << out;
        double glibcS = -1, programS = -1;
        const std::string glibc = field(out, "glibc", &glibcS);
        const std::string program = field(out, "program", &programS);
        EXPECT_EQ(glibc, row.glibc) << "the row's setup changed: " << out;
        EXPECT_EQ(program, glibc) << out;
        // The program waits for its process to end, and the process for
        // glibc: only the start of a process and loaded machines come on top.
        EXPECT_LT(programS, glibcS * 1.5 + 5) << out;
    }
}

// A name written into the hosts file while the look-up of it is stuck (its
// name server silent, glibc's own time-outs 150 s): the next look-up, begun
// kFreshLookUpS later as a device's next attempt, has the name within the
// device's 7 s wait, and so does the stuck look-up's waiter; the stuck
// process is still under way beside it (ended by its bound).
TEST(LookUpNamespaceTest, NameWrittenIntoTheHostsFileWhileTheLookUpIsStuck)
{
    const Row row { "stuck", { "127.0.0.2 udp *=silent" }, "nameserver 127.0.0.2\noptions timeout:30 attempts:5\n",
        "cas.test", "" };
    RowRun run(row, "written", "127.0.9.9 cas.test");
    int status = -1;
    const std::string out = run.result(&status);
    if (status == 77) GTEST_SKIP() << out;
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(field(out, "first"), "underway") << out;
    EXPECT_EQ(field(out, "program"), "127.0.9.9") << out;
    EXPECT_EQ(field(out, "earlier"), "found") << out;
    EXPECT_EQ(field(out, "processes"), "1") << "the stuck process ended, or the new one was not reaped: " << out;
}

// A UDP output port to a name of the hosts file sends 100 datagrams with one
// look-up of it: the hosts file is opened as often as by one look-up alone
// (its address kept), and every datagram arrives.
TEST(LookUpNamespaceTest, UdpOutputPortLooksItsNameUpOnce)
{
    const Row row { "udp", { "127.0.0.2 udp" }, "nameserver 127.0.0.2\n", "filed.test", "", {},
        "127.0.3.3 filed.test\n" };
    RowRun run(row, "udp");
    int status = -1;
    const std::string out = run.result(&status);
    if (status == 77) GTEST_SKIP() << out;
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(field(out, "datagrams"), "100") << out;
    EXPECT_NE(field(out, "alone"), "0") << "the look-up read no hosts file: " << out;
    EXPECT_EQ(field(out, "port"), field(out, "alone")) << out;
}

// Where /etc/resolv.conf is a symbolic link (systemd-resolved's stub, or
// resolvconf's), to a file that is there or to one that is not (installed
// and not running): the row's own resolv.conf is had all the same. The link
// is made in an overlay over /etc inside the row's mount namespace.
TEST(LookUpNamespaceTest, ResolvConfThatIsALink)
{
    struct Link {
        const char* what;
        std::string made; // shell words that make the link inside the overlay
    };
    const Link links[] = {
        { "a link to a file that is there",
            "echo nameserver 127.0.0.9 >/etc/kerlon-resolv.conf && ln -sfn /etc/kerlon-resolv.conf "
            "/etc/resolv.conf" },
        { "a dangling link into /run",
            "ln -sfn ../run/kerlon-absent/resolve/stub-resolv.conf /etc/resolv.conf" },
    };
    const std::string overlay = "mkdir @/etc && mount -t tmpfs kerlon-etc @/etc && mkdir @/etc/upper @/etc/work && "
                                "mount -t overlay kerlon-etc -o lowerdir=/etc,upperdir=@/etc/upper,workdir=@/etc/work "
                                "/etc || { echo no overlay can be mounted over /etc here, so no link can be made in "
                                "it >&2; exit 77; }\n";
    std::vector<std::unique_ptr<RowRun>> runs;
    for (const Link& link : links) {
        const Row row { "link", { "127.0.0.2 udp cas.test=127.0.2.7" }, "nameserver 127.0.0.2\n", "cas.test",
            "127.0.2.7", {}, "", "", overlay + link.made + "\n" };
        runs.push_back(std::make_unique<RowRun>(row, "compare"));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(links[i].what);
        int status = -1;
        const std::string out = runs[i]->result(&status);
        if (status == 77) GTEST_SKIP() << out;
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(field(out, "glibc"), "127.0.2.7") << out;
        EXPECT_EQ(field(out, "program"), "127.0.2.7") << out;
    }
}

// A program linked with the library, its look-ups of three names stuck behind
// a name server that never answers (over UDP, asked again every second; over
// TCP alone, which glibc waits on without end), ended by SIGKILL or SIGABRT:
// none of its look-up processes is left 2 s after its end, and the name
// server hears no question from them after it (from 0.5 s on, so that a
// question sent just before the end and read late does not count).
TEST(LookUpNamespaceTest, KilledProgramLeavesNoLookUp)
{
    struct Case {
        const char* what;
        Row row;
        const char* signal;
        int number;
    };
    const std::string names = "one.test two.test three.test";
    const Row udp { "udp", { "127.0.0.2 udp *=silent" },
        "nameserver 127.0.0.2\noptions timeout:1 attempts:30\n", names, "" };
    const Row tcp { "tcp", { "127.0.0.2 tcp *=silent" }, "nameserver 127.0.0.2\noptions use-vc timeout:30\n",
        names, "" };
    const Case cases[] = {
        { "UDP, SIGKILL", udp, "KILL", SIGKILL },
        { "UDP, SIGABRT", udp, "ABRT", SIGABRT },
        { "TCP alone, SIGKILL", tcp, "KILL", SIGKILL },
        { "TCP alone, SIGABRT", tcp, "ABRT", SIGABRT },
    };
    std::vector<std::unique_ptr<RowRun>> runs;
    for (const Case& c : cases)
        runs.push_back(std::make_unique<RowRun>(c.row, "killed", "", c.signal));
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string out = runs[i]->result(&status);
        if (status == 77) GTEST_SKIP() << out;
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(field(out, "stuck"), "3") << "the look-ups were not under way: " << out;
        double number = -1;
        EXPECT_EQ(field(out, "ended", &number), "signal") << out;
        EXPECT_EQ(number, c.number) << out;
        EXPECT_EQ(field(out, "left"), "0") << "look-up processes outlived the program: " << out;
        EXPECT_EQ(field(out, "asked"), "0")
            << "a look-up asked the name server after the program's end: " << out;
    }
}

// Six device-like callers (7 s waits, 1 s apart) of six names that the name
// server answers 25 s after each question (options timeout:30 attempts:1):
// three look-ups of each name would pass the bound in all, and yet each name's
// oldest runs on to its answer, so every name is found, at its address.
TEST(LookUpNamespaceTest, SixNamesAnsweredLateAtTheBound)
{
    std::string servers = "127.0.0.2 udp", names;
    for (int i = 1; i <= 6; ++i) {
        servers += " name" + std::to_string(i) + ".test=127.0.2." + std::to_string(i) + "@25000";
        names += (names.empty() ? "" : " ") + std::string("name") + std::to_string(i) + ".test";
    }
    const Row row { "six", { servers }, "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n", names, "" };
    RowRun run(row, "callers");
    int status = -1;
    const std::string out = run.result(&status);
    if (status == 77) GTEST_SKIP() << out;
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, name, address;
        if (!(words >> key >> name >> address) || key != "found") continue;
        ++found;
        // name<i>.test is at 127.0.2.<i>.
        EXPECT_EQ(address, "127.0.2." + name.substr(4, 1)) << line;
    }
    EXPECT_EQ(found, 6) << out;
}

// The helper alone where the hosts file has no end (/dev/zero bound over it):
// its memory bound makes the resolver's buffer fail, so it ends by itself
// with "not found" (not at its time bound), having held at most about its
// bound (300 MB with what the bound does not count).
TEST(LookUpNamespaceTest, HelperWithAHostsFileWithoutEnd)
{
    const Row row { "endless", { "127.0.0.2 udp" }, "nameserver 127.0.0.2\n", "cas.test", "" };
    RowRun run(row, "endless");
    int status = -1;
    const std::string out = run.result(&status);
    if (status == 77) GTEST_SKIP() << out;
    ASSERT_EQ(status, 0) << out;
    std::istringstream words(out.substr(std::min(out.size(), out.find("helper "))));
    std::string key, how;
    int code = -1;
    double seconds = -1, mb = -1;
    ASSERT_TRUE(static_cast<bool>(words >> key >> how >> code >> seconds >> mb)) << out;
    EXPECT_EQ(how + " " + std::to_string(code), "exit 1") << "not the resolver's failure: " << out;
    EXPECT_LE(mb, 300) << out;
}

// A program installed in a folder of its own with the helper beside it (as
// `cmake --install` lays them out) runs that helper, whatever the build
// folder and the configured install prefix hold: here a copy of a program
// linked with the library, beside a helper that answers every name with one
// address.
TEST(LookUpHelperTest, FoundBesideTheProgram)
{
    TempDir dir("lookuphelper");
    const std::string program = dir.file("kerlon_lookup_namespace");
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(KERLON_LOOKUP_NAMESPACE, program, ec)) << ec.message();
    const std::string helper = dir.write("kerlon-lookup", "#!/bin/sh\necho 127.7.8.50\n");
    std::filesystem::permissions(
        helper, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    const kerlon::test::CommandRun run = kerlon::test::runCommand(program + " helper beside.lookup.test");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(field(run.out, "helper"), helper) << run.out;
    EXPECT_EQ(field(run.out, "program"), "127.7.8.50") << run.out;
}
