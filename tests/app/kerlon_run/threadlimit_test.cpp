// The kerlon program as a user of its own under a process limit that leaves
// no room for a thread: RLIMIT_NPROC 7, six of them taken by other processes
// of the user, the seventh by the program's main thread. The run goes on
// without its receiver's reader, its caster's and its broker's threads, each
// said once, with no abort; once the other processes end, the supervision
// loop's next check starts them (the reader reads the receiver, the caster
// and the broker are connected), and SIGTERM ends the run with exit 0. The
// user runs a copy of the program with its look-up helper and reference files
// beside it, in a folder of its own.
#include "kerlon_process.h"
#include "receiverserver.h"
#include "support/loopbacklistener.h"
#include "support/ownuser.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

using kerlon::test::LoopbackListener;
using kerlon::test::occurrences;
using kerlon::test::OwnUserFolder;
using kerlon::test::Process;
using kerlon::test::ReceiverServer;

namespace {

const std::string kWhy = " cannot be started (Resource temporarily unavailable): ";

// Whether the program reads what the receiver sends: on the connection it
// made, or, when the supervision loop restarted the silent receiver
// meanwhile, on the next one.
bool readerReads(ReceiverServer& receiver)
{
    const std::string bytes(2048, '\x55');
    for (int round = 0; round < 3; ++round) {
        if (receiver.send(bytes) && receiver.readByTheProgram()) return true;
        if (!receiver.accept(60)) return false;
    }
    return false;
}

TEST(KerlonThreadLimit, RefusedThreadsAreLinesAndStartOnceTheLimitEases)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user of its own";
    const uid_t uid = kerlon::test::unusedUserId();
    OwnUserFolder dir(uid, "kerlon_threadlimit");
    const std::string built = kerlon::test::kProgram.substr(0, kerlon::test::kProgram.rfind('/') + 1);
    const std::string program = dir.add(kerlon::test::kProgram, "kerlon");
    dir.add(built + "kerlon-lookup", "kerlon-lookup");
    dir.add(built + "cfgs", "cfgs");
    const std::string logs = dir.folder("logs");
    const std::string unreachable = dir.unreachable();
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
    const std::string host = kerlon::test::ownLoopbackAddress();
    ReceiverServer receiver(host, 3006);
    ASSERT_TRUE(receiver.listen()) << host;
    LoopbackListener caster(LoopbackListener::Kind::Tcp, 0);
    LoopbackListener broker(LoopbackListener::Kind::Tcp, 0);
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(caster.good() && broker.good() && output.good());

    kerlon::test::UserProcesses others(uid, 6);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return others.good(uid); })) << "no other processes of the user";
    Process p({ "-b", "127.0.0.1", "-p", std::to_string(broker.port()), "-N",
                  "127.0.0.1:" + std::to_string(caster.port()), "-m", "MNT", "-j", "ttyKERLONABSENT", "-S",
                  "p", "-O", "udp:127.0.0.1:" + std::to_string(output.port()), "-k", logs, "-d",
                  "tcp:" + host + ":3006" },
        dir.path(), program, [uid] {
            if (!kerlon::test::becomeOwnUser(uid, 7, 7)) ::_exit(120);
        });
    ASSERT_TRUE(receiver.accept(60)) << p.out() << p.err();
    const std::vector<std::string> refused = {
        "MQTTClient::start: the network thread" + kWhy
            + "the broker is not connected until a start succeeds\n",
        "Novatel::start: the reader thread" + kWhy + "the receiver is not read until a start succeeds\n",
        "MicaNTRIP::start: the client thread" + kWhy + "the caster is not connected until a start succeeds\n",
    };
    for (const std::string& line : refused)
        ASSERT_TRUE(p.waitForError(line, 60)) << line << p.out() << p.err();
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err(); // the run went on

    others.end();
    EXPECT_TRUE(caster.accept(60000)) << p.out() << p.err();
    EXPECT_TRUE(broker.accept(60000)) << p.out() << p.err();
    EXPECT_TRUE(readerReads(receiver)) << p.out() << p.err();

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    const std::string err = p.err();
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    for (const std::string& line : refused)
        EXPECT_EQ(occurrences(err, line), 1u) << err;
    EXPECT_NE(p.out().find("[INFO] break loop"), std::string::npos) << p.out();
}

} // namespace
