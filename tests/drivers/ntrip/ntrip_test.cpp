// NTRIP client without sockets: Base64 and percent-encoding, request texts
// and their limits, the response header check, the chunk parser fed block by
// block, the source-table parser and the data rate.
#include "ntrip_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sstream>

using kerlon::test::Piece;

namespace {

// The parameters go through setParameters() on a fresh client first, so a test sees the request as
// a real run would build it, with a '?' mountpoint already percent-encoded. A result of zero or
// less gives an empty string. The raw number goes to `result`, which is how the limit tests read
// the negated result code.
std::string request(const MicaNTRIP::_ntrip_param& p, int* result = nullptr)
{
    MicaNTRIP client;
    client.setParameters(p);
    char buf[MicaNTRIP::kBufferSize];
    const int n = client.buildHTTPRequest(buf, sizeof buf);
    if (result) *result = n;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Mode, proxy and nmea keep their defaults, and the expected texts rely on that: the default mode
// sends the Ntrip-Version line and no GGA. "rover:pw" is 8 bytes, hence the 12 characters
// "cm92ZXI6cHc=" in the requests.
MicaNTRIP::_ntrip_param casterParam()
{
    MicaNTRIP::_ntrip_param p;
    p.server = "caster.example";
    p.port = 2101;
    p.mountpoint = "TARVO01";
    p.user = "rover";
    p.password = "pw";
    return p;
}

} // namespace

TEST(NtripEncode, Base64AgreesWithPython)
{
    struct Case {
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        { "user", "pass" }, { "rover", "" }, // "rover:"
        { "", "secret" }, // ":secret"
        { "a", "b" }, // 3 bytes: no padding
        { "ab", "c" }, // 4 bytes: "=="
        { "abc", "de" }, // 6 bytes
        { "Jürgen", "pä$$:w0rd/+?" }, // UTF-8 bytes, '+' and '/' in the output
        { "\xff\xfe", "\x01" }, // bytes above 0x7f
    };
    // Python reads the bytes through an escaped literal.
    std::string program;
    // The program prints one line per case, in the order of the table, so the loop below can pair
    // the output with the cases by reading line by line.
    program = "import base64\n";
    for (const auto& c : cases) {
        std::string bytes;
        // encode() takes user and password apart and puts the colon in itself; the oracle needs
        // the three joined.
        for (const char* s : { c.user, ":", c.password })
            for (const char* q = s; *q; ++q) {
                char hex[8];
                // Without the cast a byte above 0x7f would be sign-extended where char is signed:
                // 0xff would print as ffffffff and be cut to fit `hex`. An escape takes 4
                // characters and the zero. Escaping each byte also keeps quotes or backslashes
                // from ending the Python literal.
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(*q));
                bytes += hex;
            }
        program += "print(base64.b64encode(b'" + bytes + "').decode())\n";
    }
    const std::string oracle = kerlon::test::pythonText(program);
    // Stops here when Python gave no output; otherwise the comparisons below would run against
    // empty lines and look like encoder errors.
    ASSERT_FALSE(oracle.empty()) << "python3 not available";
    std::istringstream lines(oracle);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        std::string expected;
        std::getline(lines, expected);
        char out[128];
        const int n = MicaNTRIP::encode(out, sizeof out, c.user, c.password);
        EXPECT_EQ(std::string(out), expected);
        // The return value is the length of the text without the terminating zero.
        EXPECT_EQ(n, static_cast<int>(expected.size()));
    }
}

TEST(NtripEncode, EmptyAndShortOutput)
{
    char out[16];
    std::memset(out, 'x', sizeof out);
    // With both parts empty not even the colon is encoded, which would give "Og==". The result is
    // the empty string, still terminated.
    EXPECT_EQ(MicaNTRIP::encode(out, sizeof out, "", ""), 0);
    EXPECT_EQ(out[0], '\0');

    // "user:pass" is "dXNlcjpwYXNz" (12 characters): a 6-byte area takes 5 and the zero,
    // and the result is still the full length.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(MicaNTRIP::encode(out, 6, "user", "pass"), 12);
    EXPECT_STREQ(out, "dXNlc");
    // The untouched 'x' just behind the 6-byte area shows that the terminating zero went to out[5]
    // and nothing was written past the given size.
    EXPECT_EQ(out[6], 'x');
    // `out` is deliberately not refilled before this call: the 'd' checked next is left over from
    // the call above, so a zero written despite the size of 0 would show.
    EXPECT_EQ(MicaNTRIP::encode(out, 0, "user", "pass"), 12);
    EXPECT_EQ(out[0], 'd'); // nothing written without room
}

TEST(NtripUrlEncode, PercentTable)
{
    struct Case {
        std::string in, out;
    };
    // Letters, digits, '_', '-' and '.' pass through; the other bytes here become '%' and two
    // lower-case hex digits. The encoding works on bytes, so the UTF-8 letter "Ü" gives two
    // escapes, and '~' is escaped too.
    const Case cases[] = {
        { "?", "%3f" },
        { "?STR", "%3fSTR" },
        { "Abc_09-.z", "Abc_09-.z" },
        { "a b/c~", "a%20b%2fc%7e" },
        { "\x7f\x80\xff", "%7f%80%ff" },
        { "MÜ", "M%c3%9c" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(MicaNTRIP::urlEncode(c.in.c_str()), c.out);
    }
    // Output stops after 125 characters; an escape begun at 124 is completed.
    const std::string plain(200, 'a');
    EXPECT_EQ(std::string(MicaNTRIP::urlEncode(plain.c_str())), std::string(125, 'a'));
    const std::string escaped = std::string(124, 'a') + "??";
    // The first '?' starts at offset 124, below the limit of 125, and is written whole, ending at
    // 127. The second would start at 127 and is dropped. An escape is thus not cut in the middle.
    EXPECT_EQ(std::string(MicaNTRIP::urlEncode(escaped.c_str())), std::string(124, 'a') + "%3f");
    const std::string all(100, '/');
    std::string expect;
    for (int i = 0; i < 42; ++i)
        expect += "%2f"; // 41 escapes make 123 characters, the 42nd begins before 125
    EXPECT_EQ(std::string(MicaNTRIP::urlEncode(all.c_str())), expect);
}

TEST(NtripRequest, ByteExactTexts)
{
    // The user agent and version lines are shared by the expected texts, so a change of either is
    // made here once. The version line is missing from the NTRIP 1 cases only.
    const std::string ua = "User-Agent: NTRIP VASKClient/$Revision: 1.0 $\r\n";
    const std::string v2 = "Ntrip-Version: Ntrip/2.0\r\n";
    struct Case {
        const char* name;
        MicaNTRIP::_ntrip_param param;
        std::string text;
    };
    std::vector<Case> cases;
    {
        auto p = casterParam();
        cases.push_back({ "auto, credentials", p,
            "GET /TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua
                + "Connection: close\r\nAuthorization: Basic cm92ZXI6cHc=\r\n\r\n" });
    }
    {
        // Through a proxy the request line carries the full URL with the caster's own port 2101.
        // The proxy's address and port are for the connection and do not appear in the text.
        auto p = casterParam();
        p.proxy = "127.0.0.1";
        p.proxyport = 8080;
        cases.push_back({ "proxy", p,
            "GET http://caster.example:2101/TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua
                + "Connection: close\r\nAuthorization: Basic cm92ZXI6cHc=\r\n\r\n" });
    }
    {
        auto p = casterParam();
        p.mode = MicaNTRIP::PM_NTRIP1;
        cases.push_back({ "NTRIP 1: no version line", p,
            "GET /TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + ua
                + "Connection: close\r\nAuthorization: Basic cm92ZXI6cHc=\r\n\r\n" });
    }
    {
        // An empty password alone does not drop the Authorization line: "rover:" is encoded, colon
        // included. The line goes away when both parts are empty, as in the next case.
        auto p = casterParam();
        p.password.clear();
        cases.push_back({ "user without password", p,
            "GET /TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua
                + "Connection: close\r\nAuthorization: Basic cm92ZXI6\r\n\r\n" });
    }
    {
        auto p = casterParam();
        p.user.clear();
        p.password.clear();
        cases.push_back({ "no credentials", p,
            "GET /TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua + "Connection: close\r\n\r\n" });
    }
    {
        // setParameters() has already turned "?table" into "%3ftable". The expected text also
        // shows that the request builder does not encode it a second time, which would give
        // "%253ftable".
        auto p = casterParam();
        p.mountpoint = "?table";
        cases.push_back({ "'?' mountpoint", p,
            "GET /%3ftable HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua
                + "Connection: close\r\nAuthorization: Basic cm92ZXI6cHc=\r\n\r\n" });
    }
    {
        // The GGA text appears twice: as a header line, and after the blank line as the body,
        // closed by its own line end. The length test below counts on this doubling.
        auto p = casterParam();
        p.mode = MicaNTRIP::PM_HTTP;
        p.nmea = "$GPGGA,1*00";
        cases.push_back({ "GGA in NTRIP 2 only mode", p,
            "GET /TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua
                + "Ntrip-GGA: $GPGGA,1*00\r\nConnection: close\r\nAuthorization: Basic cm92ZXI6cHc=\r\n\r\n"
                  "$GPGGA,1*00\r\n" });
    }
    {
        auto p = casterParam();
        p.nmea = "$GPGGA,1*00"; // not sent in PM_AUTO
        cases.push_back({ "GGA ignored in auto mode", p,
            "GET /TARVO01 HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua
                + "Connection: close\r\nAuthorization: Basic cm92ZXI6cHc=\r\n\r\n" });
    }
    {
        // An empty mountpoint asks for the source table. User and password are still set here, and
        // yet no Authorization line is expected.
        auto p = casterParam();
        p.mountpoint.clear();
        cases.push_back({ "source table: no credentials", p,
            "GET / HTTP/1.1\r\nHost: caster.example\r\n" + v2 + ua + "Connection: close\r\n\r\n" });
    }
    {
        auto p = casterParam();
        p.mountpoint.clear();
        p.proxy = "127.0.0.1";
        p.mode = MicaNTRIP::PM_NTRIP1;
        cases.push_back({ "source table through a proxy, NTRIP 1", p,
            "GET http://caster.example:2101/ HTTP/1.1\r\nHost: caster.example\r\n" + ua
                + "Connection: close\r\n\r\n" });
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int n = 0;
        EXPECT_EQ(request(c.param, &n), c.text);
        // The returned length covers the whole text, including the GGA body after the blank line,
        // and is what request() uses to cut the buffer.
        EXPECT_EQ(n, static_cast<int>(c.text.size()));
    }
}

TEST(NtripRequest, LengthLimits)
{
    // The request without the mountpoint's characters and the credentials.
    auto base = casterParam();
    // Without credentials the request ends in "Connection: close" and a blank line. Taking off the
    // "M" and those 4 characters leaves the fixed part, so the limits follow from the real text
    // instead of a hand count.
    base.user.clear();
    base.password.clear();
    base.mountpoint = "M";
    const int fixedWithoutAuth
        = static_cast<int>(request(base).size()) - 1 - 4; // less "M" and the blank line
    const int authPrefix = static_cast<int>(std::strlen("\r\nAuthorization: Basic "));

    struct Case {
        const char* name;
        int mountpoint; // characters
        int user; // characters of the user name (password empty)
        int gga; // characters of the GGA text (PM_HTTP)
        bool fits;
        const char* line;
    };
    // Prefix (with the authorization prefix) must be below 960 characters.
    const int prefixRoom = 959 - fixedWithoutAuth - authPrefix;
    // The cases sit in pairs on both sides of a limit. The first pair varies the mountpoint by one
    // character, with "u:" as tiny credentials. The second keeps the prefix at 959 and lengthens
    // the user name, so that only the Base64 text can break the limit. The two limits have
    // different messages.
    const Case cases[] = {
        { "prefix of 959", prefixRoom, 1, 0, true, "" },
        { "prefix of 960", prefixRoom + 1, 1, 0, false, "MicaNTRIP::Requested data too long\n" },
        // "u...u:" of 24 characters gives 32 Base64 characters: 959 + 32 = 991 fits
        { "credentials fit", prefixRoom, 23, 0, true, "" },
        // 30 characters give 40: 999 >= 996
        { "credentials too long", prefixRoom, 29, 0, false, "Username/password data too long\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = base;
        // A mountpoint of 'm' has no leading '?', so it reaches the request at its full length;
        // the percent-encoder would stop it after 125 characters.
        p.mountpoint = std::string(static_cast<size_t>(c.mountpoint), 'm');
        p.user = std::string(static_cast<size_t>(c.user), 'u');
        testing::internal::CaptureStderr();
        int n = 0;
        const std::string text = request(p, &n);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.fits) {
            EXPECT_GT(n, 0);
            EXPECT_EQ(err, "");
        } else {
            // A refusal is the negated result code, so a caller can tell it from a length by its
            // sign alone.
            EXPECT_EQ(n, -MicaNTRIP::NR_FATAL);
            EXPECT_EQ(err, c.line);
        }
    }

    // The GGA line brings the whole request to 1000 or more.
    auto p = casterParam();
    p.mode = MicaNTRIP::PM_HTTP;
    p.nmea = std::string(450, 'g'); // twice in the request: above 1000
    int n = 0;
    testing::internal::CaptureStderr();
    request(p, &n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MicaNTRIP::NMEA string too long\n");
    EXPECT_EQ(n, -MicaNTRIP::NR_FATAL);

    // A source-table request whose host does not fit is refused, not truncated.
    auto st = casterParam();
    st.mountpoint.clear();
    st.server = std::string(1000, 'h');
    testing::internal::CaptureStderr();
    request(st, &n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MicaNTRIP::Requested data too long\n");
    EXPECT_EQ(n, -MicaNTRIP::NR_FATAL);
}

TEST(NtripContain, MatchRules)
{
    // `position` is the value expected in the output argument: one more than the match's offset
    // for patterns longer than one character, so "xxICY..." gives 3 for a match at offset 2.
    struct Case {
        const char* data;
        const char* pattern;
        bool found;
        int position;
    };
    // The rules are loose on purpose of the table: the pattern's last character is left out of the
    // comparison, but bytes must still follow the pattern. So a Content-Type line at the very end
    // of the data is not found, while the same line followed by the blank line is.
    const Case cases[] = {
        { "ICY 200 OK\r\n", "ICY 200 OK", true, 1 }, // "ICY 200 O" + two more bytes
        { "ICY 200 OK", "ICY 200 OK", false, -1 }, // fewer than two bytes after
        { "xxICY 200 OK\r\n", "ICY 200 OK", true, 3 },
        { "ICY 200 OX\r\n", "ICY 200 OK", true, 1 }, // the last character is not compared
        { "a", "b", true, 0 }, // a one-character pattern matches any data
        { "", "b", false, -1 },
        { "Content-Type: gnss/data\r\n", "Content-Type: gnss/data\r\n", false, -1 },
        { "Content-Type: gnss/data\r\n\r\n", "Content-Type: gnss/data\r\n", true, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // Starts at -1, and the cases without a match expect -1 afterwards, so a failed search
        // must not leave a position behind.
        int pos = -1;
        EXPECT_EQ(ntrip::contain(c.data, static_cast<int>(std::strlen(c.data)), c.pattern, &pos), c.found);
        EXPECT_EQ(pos, c.position);
    }
}

TEST(NtripHeader, AnswersAndResults)
{
    // A result of -1 marks a block that is not yet complete: only httpHeaderLength() is checked
    // for it, and 0 is the expected length, meaning that more data is needed.
    struct Case {
        const char* name;
        std::string block;
        int mode;
        int headerLength; // httpHeaderLength of the block
        int result;
        int chunkState;
        const char* err;
    };
    // Ends after the last header line without the blank line. Alone it is the incomplete header;
    // adding "\r\n" completes it.
    const std::string ok = "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n";
    // The header length excludes payload: "Transfer-Encoding: chunked" with its line end and the
    // blank line adds 30, and the 0xd3 behind it is not counted. An ICY answer ends with its
    // single line, 12 characters. A refusal does not wait for a blank line: its length is the
    // whole block, 27 + 8 = 35 for the 401 case.
    const std::vector<Case> cases = {
        { "chunked", ok + "Transfer-Encoding: chunked\r\n\r\n\xd3", MicaNTRIP::PM_AUTO,
            static_cast<int>(ok.size()) + 30, 0, 1, "" },
        { "plain", ok + "\r\n\xd3\x00", MicaNTRIP::PM_AUTO, static_cast<int>(ok.size()) + 2, 0, 0, "" },
        { "HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Type: gnss/data\r\n\r\n", MicaNTRIP::PM_HTTP, 44, 0, 0,
            "" },
        { "header incomplete", ok, MicaNTRIP::PM_AUTO, 0, -1, 0, "" },
        { "status line incomplete", "HTTP/1.1 200 O", MicaNTRIP::PM_AUTO, 0, -1, 0, "" },
        { "no gnss data", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", MicaNTRIP::PM_AUTO, 44,
            MicaNTRIP::NR_NO_GNSS_DATA, 0, "MicaNTRIP::No 'Content-type: gnss/data' found\n" },
        { "refused", "HTTP/1.1 401 Unauthorized\r\nWWW-Auth", MicaNTRIP::PM_AUTO, 35, MicaNTRIP::NR_ERROR, 0,
            "MicaNTRIP::could not get the requested data: HTTP/1.1 401 Unauthorized\n" },
        { "refused, LF only", "HTTP/1.1 410 Gone\n", MicaNTRIP::PM_AUTO, 18, MicaNTRIP::NR_ERROR, 0,
            "MicaNTRIP::could not get the requested data: HTTP/1.1 410 Gone\n" },
        { "ICY in auto mode", "ICY 200 OK\r\n\xd3\x00", MicaNTRIP::PM_AUTO, 12, 0, 0,
            "MicaNTRIP::NTRIP version 2 HTTP connection failed, falling back to NTRIP1 mode\n" },
        { "ICY in NTRIP 1 mode", "ICY 200 OK\r\n", MicaNTRIP::PM_NTRIP1, 12, 0, 0, "" },
        { "ICY in NTRIP 2 mode", "ICY 200 OK\r\n", MicaNTRIP::PM_HTTP, 12, MicaNTRIP::NR_FATAL, 0,
            "MicaNTRIP::NTRIP version 2 HTTP connection failed\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int len = MicaNTRIP::httpHeaderLength(c.block.data(), static_cast<int>(c.block.size()));
        EXPECT_EQ(len, c.headerLength);
        if (c.result < 0) continue;
        MicaNTRIP client;
        auto p = casterParam();
        p.mode = c.mode;
        client.setParameters(p);
        // parseHTTPResponseHeader() gets only a length and reads the text from the client's own
        // buffer, so the block has to be placed there first.
        std::memcpy(client.m_buffer, c.block.data(), c.block.size());
        MicaNTRIP::chunkmode_t state = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(client.parseHTTPResponseHeader(len, state), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // The state leaves 0 only for a chunked answer. The 1 set there is the state in which the
        // chunk parser starts, as feedChunks() does below.
        EXPECT_EQ(state, c.chunkState);
    }
}

namespace {

// `result` is that of the last block parsed, `total` the sum of data bytes over the blocks, and
// `err` the error output of the whole run.
struct ChunkRun {
    std::vector<Piece> pieces;
    int result = 0;
    unsigned long long total = 0;
    std::string err;
};

// Feeds the blocks to one connection's chunk parser.
ChunkRun feedChunks(const std::vector<std::string>& blocks)
{
    MicaNTRIP client;
    ChunkRun run;
    kerlon::test::collectPieces(client, &run.pieces);
    // State, remaining count and total live outside the loop because the parser keeps its place in
    // them between calls. Resetting them for each block would make it take the middle of a chunk
    // for a size line.
    MicaNTRIP::chunkmode_t state = 1;
    int remaining = 0;
    testing::internal::CaptureStderr();
    for (const auto& b : blocks) {
        // The parser takes a pointer to writable bytes, so it gets a copy and the caller's blocks
        // stay as they are.
        std::string copy = b;
        run.result = client.parseHTTPResponseChunks(reinterpret_cast<unsigned char*>(&copy[0]),
            static_cast<int>(copy.size()), state, remaining, run.total);
        // Stops at the first error, as the stream position is lost then; a further call would also
        // overwrite the result that the tests check.
        if (run.result) break;
    }
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

} // namespace

TEST(NtripChunks, ChunkOf26SplitAcrossBlocks)
{
    std::string frame(26, '\x11');
    frame[0] = '\xd3';
    // The size 1a is hexadecimal for 26. The body has 32 bytes: the size line at 0 to 3, the data
    // at 4 to 29 and the closing line end at 30 and 31.
    const std::string body = "1a\r\n" + frame + "\r\n";
    struct Case {
        const char* name;
        std::vector<size_t> cuts;
        std::vector<std::pair<size_t, bool>> pieces; // size, fragmented
    };
    // The cuts are offsets into the body. A cut at 10 leaves 10 - 4 = 6 data bytes in the first
    // block and 20 in the second, and both pieces count as fragmented, the last one too. Cuts in
    // the size line or between the closing CR and LF do not split the data, so the chunk arrives
    // as one whole piece.
    const Case cases[] = {
        { "whole", {}, { { 26, false } } },
        { "inside the size line", { 1, 3 }, { { 26, false } } },
        { "inside the data", { 10 }, { { 6, true }, { 20, true } } },
        { "data byte by byte at the end", { 28, 29 }, { { 24, true }, { 1, true }, { 1, true } } },
        { "inside the closing line end", { 31 }, { { 26, false } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkRun run = feedChunks(kerlon::test::splitAt(body, c.cuts));
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.total, 26u);
        EXPECT_EQ(kerlon::test::joined(run.pieces), frame);
        // Must stop the test on a mismatch, since the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(run.pieces.size(), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(run.pieces[i].data.size(), c.pieces[i].first);
            EXPECT_EQ(run.pieces[i].fragmented, c.pieces[i].second);
            EXPECT_TRUE(run.pieces[i].flag);
        }
    }
}

TEST(NtripChunks, SizeLinesAndErrors)
{
    struct Case {
        const char* name;
        std::string body;
        int result;
        std::string data;
    };
    // 7fffffff is 2147483647, the largest value of a 32-bit signed count, and its data is handed
    // out without waiting for the rest. The 16-digit size would wrap to 1 in a 32-bit sum, so it
    // shows that the overflow is noticed on the way. In the last case "ab" is delivered before the
    // missing line end is seen, so an error does not take back earlier data.
    const Case cases[] = {
        { "extension", "3;name=value\r\nabc\r\n", 0, "abc" },
        { "upper-case digits and leading zeros", "000A\r\n0123456789\r\n", 0, "0123456789" },
        { "last chunk and trailer", "2\r\nab\r\n0\r\n\r\n", 0, "ab" },
        { "largest size", "7fffffff\r\nxy", 0, "xy" },
        { "size above 2^31 - 1", "80000000\r\n", 1, "" },
        { "many digits", "1000000000000001\r\n", 1, "" },
        { "bad digit", "1g\r\n", 1, "" },
        { "CR without LF", "2\rab", 1, "" },
        { "data without line end", "2\r\nabX\r\n", 1, "ab" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkRun run = feedChunks({ c.body });
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(kerlon::test::joined(run.pieces), c.data);
        // An exact comparison: a failing body reports the error once, and a good one prints
        // nothing.
        EXPECT_EQ(run.err, c.result ? "MicaNTRIP::Error in chunky transfer encoding\n" : "");
    }
}

TEST(NtripChunks, RealReplyAgainstPythonHttpClient)
{
    const std::string reply = kerlon::test::fileText(kerlon::test::ntripData("RTCM3EPH01.dat"));
    const std::string payload = kerlon::test::pythonDechunked(kerlon::test::ntripData("RTCM3EPH01.dat"));
    // A fixed size guards the oracle itself: if Python failed, an empty payload could otherwise
    // pass for a reference.
    ASSERT_EQ(payload.size(), 30018u) << "python3 http.client oracle";
    // Python's client reads the header itself, but the chunk parser expects to start at the first
    // size line, so the header and its blank line are cut off here.
    const size_t headerEnd = reply.find("\r\n\r\n") + 4;
    const std::string body = reply.substr(headerEnd);

    // Whole, in 999-byte blocks, in one-byte blocks, and at blocks of seven.
    for (size_t step : { body.size(), size_t(999), size_t(1), size_t(7) }) {
        SCOPED_TRACE(step);
        std::vector<std::string> blocks;
        for (size_t i = 0; i < body.size(); i += step)
            blocks.push_back(body.substr(i, step));
        const ChunkRun run = feedChunks(blocks);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(kerlon::test::joined(run.pieces), payload);
        EXPECT_EQ(run.total, payload.size());
        // The chunks of this reply begin with the RTCM 3 preamble 0xd3, so a piece that begins
        // with another byte continues a chunk and must be marked. The reverse is not checked,
        // because a continuation may happen to begin with 0xd3.
        for (const auto& p : run.pieces)
            if (p.data[0] != '\xd3') {
                EXPECT_TRUE(p.fragmented);
            }
    }
}

TEST(NtripSourceTable, RealTableParsesIntoStrRecords)
{
    const std::string text
        = kerlon::test::fileText(kerlon::test::ntripData("sourcetable-products.igs-ip.net.txt"));
    MicaNTRIP client;
    testing::internal::CaptureStderr();
    client.parseSourceTable(text.data(), static_cast<int>(text.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(client.m_sourceTable.size(), 42u);

    const auto& first = client.m_sourceTable.front();
    EXPECT_EQ(first.mountpoint, "CLK00");
    EXPECT_EQ(first.identifier, "BRDC_CoM_ITRF");
    EXPECT_EQ(first.format, "RTCM 3.1");
    EXPECT_EQ(first.formatDetails, "1057(60),1058(5),1059(5)");
    EXPECT_EQ(first.carrier, 0);
    EXPECT_EQ(first.navigationSystem, "GPS");
    EXPECT_EQ(first.network, "MISC");
    // Compared over exactly three characters, so the check does not depend on a terminating zero
    // after the country code.
    EXPECT_EQ(std::string(first.country, 3), "DEU");
    EXPECT_FLOAT_EQ(first.latitude, 50.09f);
    EXPECT_FLOAT_EQ(first.longitude, 8.66f);
    EXPECT_EQ(first.nmea, 0);
    EXPECT_EQ(first.solution, 1);
    EXPECT_EQ(first.generator, "RTNet");
    EXPECT_EQ(first.compression, "none");
    EXPECT_EQ(first.authentication, 'B');
    EXPECT_EQ(first.fee, 'N');
    EXPECT_EQ(first.bitrate, 1000u);
    EXPECT_EQ(first.misc, "BKG");

    const auto& last = client.m_sourceTable.back();
    EXPECT_EQ(last.mountpoint, "SIRGAS9502");
    EXPECT_EQ(last.navigationSystem, "GPS+GLO");
    EXPECT_EQ(last.bitrate, 600u);

    // Every STR line of the file is a record, with its mountpoint in order.
    std::vector<std::string> mountpoints;
    std::istringstream lines(text);
    // rfind() with position 0 tests for a line beginning with "STR;". The mountpoint then runs
    // from offset 4 to the next semicolon, independently of the parser under test.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("STR;", 0) == 0) mountpoints.push_back(line.substr(4, line.find(';', 4) - 4));
    // Equal sizes are required before the loop below indexes the parsed table.
    ASSERT_EQ(mountpoints.size(), client.m_sourceTable.size());
    for (size_t i = 0; i < mountpoints.size(); ++i)
        EXPECT_EQ(client.m_sourceTable[i].mountpoint, mountpoints[i]);
    // Lines that are not STR lines after the first STR line are reported.
    size_t failed = 0;
    // The ++p steps past the start of the hit; without it find() would return the same place
    // forever.
    for (size_t p = 0; (p = err.find("source record parsing failed", p)) != std::string::npos; ++p)
        ++failed;
    // Counting starts at the first STR line, since lines before it are outside the reports. The
    // result is only an upper bound: there may be fewer reports than other lines, but not more.
    const size_t firstStr = text.find("STR;");
    size_t others = 0;
    std::istringstream rest(text.substr(firstStr));
    for (std::string line; std::getline(rest, line);)
        if (line.rfind("STR;", 0) != 0) ++others;
    EXPECT_LE(failed, others);
}

TEST(NtripSourceTable, RecordFields)
{
    struct Case {
        const char* line;
        bool ok;
        const char* mountpoint;
        float latitude;
        unsigned bitrate;
        char authentication;
    };
    // Fields are separated by semicolons and may be empty or missing at the end, but a number
    // field with other text rejects the record. 99999999999 is above the 32-bit maximum of
    // 4294967295 and is refused instead of wrapped. In the rows that fail, the values after `ok`
    // are not compared.
    const Case cases[] = {
        { "STR;M1;id;RTCM 3;1004(1);2;GPS;NET;DEU;-12.5;170.25;1;0;gen;none;B;Y;9600;misc;with;semicolons\r",
            true, "M1", -12.5f, 9600, 'B' },
        { "STR;M2;;;;;;;;;;;;;;;;;", true, "M2", 0, 0, 'N' }, // empty fields keep the defaults
        { "STR;M3", true, "M3", 0, 0, 'N' }, // fields left out keep the defaults
        { "STR;M4;id;f;d;x;GPS", false, "", 0, 0, 'N' }, // carrier not a number
        { "STR;M5;id;f;d;0;GPS;N;DEU;north;8.6", false, "", 0, 0, 'N' },
        { "STR;M6;id;f;d;0;GPS;N;DEU;50;8;0;0;g;c;N;N;fast", false, "", 0, 0, 'N' },
        { "STR;M7;id;f;d;0;GPS;N;DEU;50;8;0;0;g;c;N;N;99999999999", false, "", 0, 0, 'N' },
        { "CAS;caster;2101", false, "", 0, 0, 'N' },
        { "NET;IGS;IGS;B;N", false, "", 0, 0, 'N' },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        MicaNTRIP::_source_table_record r;
        // The line is passed as a begin and an end pointer, the end being one past the last
        // character.
        const bool ok = MicaNTRIP::parseSourceRecord(c.line, c.line + std::strlen(c.line), &r);
        EXPECT_EQ(ok, c.ok);
        if (!ok) continue;
        EXPECT_EQ(r.mountpoint, c.mountpoint);
        EXPECT_FLOAT_EQ(r.latitude, c.latitude);
        EXPECT_EQ(r.bitrate, c.bitrate);
        EXPECT_EQ(r.authentication, c.authentication);
    }
    MicaNTRIP::_source_table_record r;
    const char* full
        = "STR;M1;id;RTCM 3;1004(1);2;GPS;NET;DEU;-12.5;170.25;1;0;gen;none;B;Y;9600;misc;with;semicolons\r";
    ASSERT_TRUE(MicaNTRIP::parseSourceRecord(full, full + std::strlen(full), &r));
    // The last field takes the rest of the line with its semicolons, and the closing CR is
    // removed.
    EXPECT_EQ(r.misc, "misc;with;semicolons");
    EXPECT_EQ(r.carrier, 2);
    EXPECT_EQ(r.fee, 'Y');
}

TEST(NtripParameters, QuestionMarkMountpointIsEncoded)
{
    MicaNTRIP client;
    auto p = casterParam();
    p.mountpoint = "?x y";
    client.setParameters(p);
    // A leading '?' has the whole mountpoint encoded, the blank as well as the mark, and the
    // encoded form is what the client stores. Server and user stay as given.
    EXPECT_EQ(client.parameters().mountpoint, "%3fx%20y");
    EXPECT_EQ(client.parameters().server, "caster.example");
    EXPECT_EQ(client.parameters().user, "rover");
}

TEST(NtripParametersDeathTest, BadModeEndsTheProcess)
{
    auto p = casterParam();
    p.mode = 6;
    // The client is built inside the statement because that runs in a child process, which is the
    // one that ends. The pattern is matched against the child's error output and names the allowed
    // range of modes, which 6 lies outside.
    EXPECT_DEATH(
        {
            MicaNTRIP client;
            client.setParameters(p);
        },
        "m_param.mode>=PM_HTTP && m_param.mode<=PM_AUTO");
    // This mode is within the range, so the process gets past the first check and ends on the UDP
    // port of 0.
    p.mode = MicaNTRIP::PM_UDP;
    p.udpport = 0;
    EXPECT_DEATH(
        {
            MicaNTRIP client;
            client.setParameters(p);
        },
        "m_param.udpport == 0");
}

TEST(NtripDataRate, IntegerBytesPerSecond)
{
    MicaNTRIP client;
    client.datarate(true);
    // Twice in the second of the reset: no whole second has passed.
    client.m_receivedBytes = 5000;
    // The clock may step to the next second after the reset. One whole second would then count as
    // passed and the rate would be 5000, so the check is made only within the second of the reset.
    if (client.m_rateTime.load() == static_cast<int64_t>(std::time(nullptr))) {
        EXPECT_EQ(client.datarate(false), 0u);
    }
    // Moving the start of the measurement back simulates 3 seconds without waiting for them.
    client.m_rateTime = static_cast<int64_t>(std::time(nullptr)) - 3;
    client.m_receivedBytes = 3001;
    EXPECT_EQ(client.datarate(false), 1000u); // 3001 / 3, integer
    // A call with false only reads: the byte count goes on.
    EXPECT_EQ(client.m_receivedBytes.load(), 3001u);
    client.m_rateTime = static_cast<int64_t>(std::time(nullptr)) - 2;
    // The count is still 3001, now over 2 seconds: 3001 / 2 = 1500 in integers. With true the rate
    // is worked out first and the count cleared afterwards.
    EXPECT_EQ(client.datarate(true), 1500u);
    EXPECT_EQ(client.m_receivedBytes.load(), 0u);
    EXPECT_EQ(client.datarate(false), 0u);
    EXPECT_EQ(client.datarate(false), 0u);
}
