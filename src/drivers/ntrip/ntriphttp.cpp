// MicaNTRIP over HTTP: the request, the response header, the chunked body,
// the data output and the source-table download.
#include "drivers/ntrip/ntrip.h"

#include "quorra/net/utils.h"
#include "quorra/utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>
#include <netinet/in.h>

namespace {

const char* const kUserAgent = "NTRIP VASKClient";
const char* const revisionstr = "$Revision: 1.0 $";

// Request limits (characters): the part up to the authorization prefix, the
// part with the credentials and the whole request.
constexpr int kRequestLimit = 960;
// The request is written in one buffer in three stages, each with its own ceiling, so an overflow
// can be reported as the part that caused it: target, credentials or GGA.
constexpr int kCredentialLimit = 996;
constexpr int kMessageLimit = 1000;

// The line end is part of the pattern, so a 200 line with any other reason text does not match and
// is handled as a refusal.
const char kStatus11[] = "HTTP/1.1 200 OK\r\n";
const char kStatus10[] = "HTTP/1.0 200 OK\r\n";
const char kIcy[] = "ICY 200 OK";
// An NTRIP 1 caster's answer with its table: the mount point asked for is not in it.
const char kSourceTable[] = "SOURCETABLE 200 OK";
// Mount points of the table named in the line about a missing one.
constexpr size_t kMountpointsNamed = 20;

// The length test comes first, so memcmp stays inside the received bytes when fewer than the
// prefix's have arrived.
bool startsWith(const char* text, int length, const char* prefix)
{
    const int n = static_cast<int>(std::strlen(prefix));
    return length >= n && std::memcmp(text, prefix, static_cast<size_t>(n)) == 0;
}

// Position of pattern in [text, text + length), or -1.
int find(const char* text, int length, const char* pattern)
{
    const int m = static_cast<int>(std::strlen(pattern));
    // With a pattern longer than the text the condition fails at p = 0, so the result is -1 and
    // nothing is read.
    for (int p = 0; p + m <= length; ++p)
        if (std::memcmp(text + p, pattern, static_cast<size_t>(m)) == 0) return p;
    return -1;
}

// The first line of an answer for a console line: printable characters only
// (others as '.'), at most 80 of them.
std::string firstLine(const char* text, int length)
{
    std::string line;
    for (int i = 0; i < length && text[i] != '\r' && text[i] != '\n' && line.size() < 80; ++i) {
        // isprint is undefined for negative values, which a plain char above 0x7F can have, hence
        // the unsigned byte.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        line += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    return line;
}

// The data of a chunked body joined; what follows a size line that cannot be
// read is dropped.
std::string dechunked(const std::string& text)
{
    // Worked example: in "4\r\nABCD\r\n0\r\n" the line end is at 1 and the size is 4, so four
    // bytes from 3 are kept and the next size line starts at 1 + 2 + 4 + 2 = 9, where the size 0
    // ends the loop.
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos) break;
        size_t size = 0;
        size_t digits = 0;
        // At most eight hex digits are read, which bounds the size to 32 bits; a ';' that begins a
        // chunk extension ends the digits too.
        for (size_t i = at; i < eol && std::isxdigit(static_cast<unsigned char>(text[i])) && digits < 8; ++i, ++digits)
            size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(text[i]))
                    ? text[i] - '0'
                    : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10);
        if (digits == 0 || size == 0) break;
        // append copies only what exists, so a table cut off in mid-chunk keeps its last part; the
        // position then lies past the end and the loop stops.
        out.append(text, eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return out;
}

// The -1 for any other character is how the chunk parser sees that the size digits have ended.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Overwrites request bytes that may hold credentials.
void wipe(char* p, size_t n)
{
    // Writes through a volatile pointer may not be optimized away, as plain ones to a buffer that
    // is not read again could be.
    volatile char* v = p;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

// System time in whole seconds, used here for the bit-rate line only.
int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

int MicaNTRIP::buildHTTPRequest(char* out, int size)
{
    const bool viaProxy = !m_param.proxy.empty();
    char portText[8] = "";
    if (viaProxy) std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(m_param.port));
    const char* scheme = viaProxy ? "http://" : "";
    const char* casterHost = viaProxy ? m_param.server.c_str() : "";
    const char* colon = viaProxy ? ":" : "";
    const char* version = m_param.mode == PM_NTRIP1 ? "" : "Ntrip-Version: Ntrip/2.0\r\n";

    // The plain table request, which sourceTable() reaches by clearing the mount point, carries
    // neither credentials nor a GGA. A '%...' mount point takes the longer form below.
    if (m_param.mountpoint.empty()) {
        const int limit = std::min(size, kMessageLimit);
        const int n = std::snprintf(out, static_cast<size_t>(limit),
            "GET %s%s%s%s/ HTTP/1.1\r\nHost: %s\r\n%sUser-Agent: %s/%s\r\nConnection: close\r\n\r\n", scheme,
            casterHost, colon, portText, m_param.server.c_str(), version, kUserAgent, revisionstr);
        // snprintf returns the length the whole text needs, so a result equal to the limit already
        // means that the last character gave way to the zero.
        if (n < 0 || n >= limit) {
            std::cerr << "MicaNTRIP::Requested data too long" << std::endl;
            return -NR_FATAL;
        }
        return n;
    }

    std::string gga;
    // The configured sentence wins over the one set at run time. The latter is copied under the
    // lock, not taken, so it stays pending for sendPendingGGA().
    if (m_param.mode == PM_HTTP) {
        if (!m_param.nmea.empty()) {
            gga = m_param.nmea;
        } else {
            std::lock_guard<std::mutex> lock(m_ggaMutex);
            gga = m_gga;
        }
    }
    const bool withGGA = !gga.empty();
    const bool withAuth = !m_param.user.empty() || !m_param.password.empty();

    const int requestRoom = std::min(size, kRequestLimit);
    // The text stops after "Connection: close" without a line end, because either the
    // authorization fragment, which brings its own, or the blank line follows.
    int n = std::snprintf(out, static_cast<size_t>(requestRoom),
        "GET %s%s%s%s/%s HTTP/1.1\r\nHost: %s\r\n%sUser-Agent: %s/%s\r\n%s%s%sConnection: close%s", scheme,
        casterHost, colon, portText, m_param.mountpoint.c_str(), m_param.server.c_str(), version, kUserAgent,
        revisionstr, withGGA ? "Ntrip-GGA: " : "", gga.c_str(), withGGA ? "\r\n" : "",
        withAuth ? "\r\nAuthorization: Basic " : "");
    if (n < 0 || n >= requestRoom) {
        std::cerr << "MicaNTRIP::Requested data too long" << std::endl;
        return -NR_FATAL;
    }

    const int credentialRoom = std::min(size, kCredentialLimit);
    // encode() writes straight behind the request text and returns the full length even when it
    // had to cut. With no user and no password it adds nothing and returns 0.
    const int encoded = encode(out + n, credentialRoom - n, m_param.user.c_str(), m_param.password.c_str());
    // Equality fails as well, since the terminating zero needs a place. The area is wiped because
    // part of the encoded credentials is already in it.
    if (n + encoded >= credentialRoom) {
        wipe(out, static_cast<size_t>(credentialRoom));
        std::cerr << "Username/password data too long" << std::endl;
        return -NR_FATAL;
    }
    n += encoded;

    // n < 996: the blank line always fits the 1000-character area.
    std::memcpy(out + n, "\r\n\r\n", 5);
    // The fifth byte copied is the terminating zero and is not counted; n was at most 995, so the
    // zero lands at index 999 at the latest.
    n += 4;

    if (withGGA) {
        // The sentence goes out a second time after the blank line, in addition to the Ntrip-GGA
        // header line.
        const int room = std::min(size, kMessageLimit) - n;
        const int m = std::snprintf(out + n, static_cast<size_t>(room), "%s\r\n", gga.c_str());
        if (m < 0 || m >= room) {
            // Bytes up to n include the credentials; what lies behind them is only a piece of the
            // GGA.
            wipe(out, static_cast<size_t>(n));
            std::cerr << "MicaNTRIP::NMEA string too long" << std::endl;
            return -NR_FATAL;
        }
        n += m;
    }
    return n;
}

int MicaNTRIP::sendHTTPMessage()
{
    const int n = buildHTTPRequest(m_buffer, kBufferSize);
    if (n < 0) return NR_FATAL;
    // A caster that takes not even the request in time gets no connection.
    const long sent = platform::socketSendWithin(m_socket, m_buffer, static_cast<size_t>(n), kDeviceWriteWaitMs);
    // Done before the result is looked at, so a failed send leaves no credentials behind either.
    // The same buffer collects the answer next.
    wipe(m_buffer, static_cast<size_t>(n));
    if (sent != n) {
        std::cerr << "MicaNTRIP::send error" << std::endl;
        return NR_ERROR;
    }
    return NR_OK;
}

bool MicaNTRIP::httpResponseCheck(const char* text, int length)
{
    // The status line with its CR LF has 17 bytes, so at least one byte must follow it.
    if (length < 18) return false;
    if (ntrip::contain(text, length, kIcy, nullptr)) return false;
    return startsWith(text, length, kStatus11) || startsWith(text, length, kStatus10);
}

int MicaNTRIP::httpHeaderLength(const char* text, int length)
{
    // Nothing can be decided before the first line is complete. After that, an ICY line ends the
    // header at once, for example after 12 bytes for "ICY 200 OK\r\n", and whatever follows is
    // already data.
    const int lf = find(text, length, "\n");
    if (lf < 0) return 0;
    const int firstLine = lf + 1;
    if (find(text, firstLine, kIcy) >= 0) return firstLine;
    if (!startsWith(text, firstLine, kStatus11) && !startsWith(text, firstLine, kStatus10))
        return length; // a refusal: what has come is the answer
    // The search runs over everything collected so far, so a blank line split between two receives
    // is still found.
    const int blank = find(text, length, "\r\n\r\n");
    return blank < 0 ? 0 : blank + 4;
}

int MicaNTRIP::parseHTTPResponseHeader(long long length, chunkmode_t& chunkState)
{
    // The clamp keeps the zero written next inside m_buffer. That zero replaces the byte behind
    // the header, often the first one of the body, so a caller that still needs it must save it
    // first.
    const int n = static_cast<int>(std::max<long long>(0, std::min<long long>(length, kBufferSize - 1)));
    m_buffer[n] = '\0';
    if (httpResponseCheck(m_buffer, n)) {
        // contain() does not compare the pattern's last character; ending the pattern in CR LF
        // makes it compare through the CR, so a longer type such as "gnss/database" does not
        // match.
        if (ntrip::contain(m_buffer, n, "Content-Type: gnss/data\r\n", nullptr)) {
            if (ntrip::contain(m_buffer, n, "Transfer-Encoding: chunked\r\n", nullptr)) chunkState = 1;
            m_casterState = CS_CONNECTED;
            return NR_OK;
        }
        m_casterState = CS_REFUSED;
        // The table instead of the stream: named by the caller (missingMountpoint).
        if (!tableAnswer(n)) std::cerr << "MicaNTRIP::No 'Content-type: gnss/data' found" << std::endl;
        return NR_NO_GNSS_DATA;
    }
    // An NTRIP 1 table has no HTTP header, so the bytes in m_buffer are already its beginning.
    // missingMountpoint() reuses the buffer, and nothing may read the answer from it afterwards.
    if (startsWith(m_buffer, n, kSourceTable) && !m_param.mountpoint.empty() && m_param.mountpoint[0] != '%') {
        m_casterState = CS_REFUSED;
        missingMountpoint(n, false);
        return NR_ERROR;
    }
    if (!ntrip::contain(m_buffer, n, kIcy, nullptr)) {
        m_casterState = CS_REFUSED;
        std::cerr << "MicaNTRIP::could not get the requested data: " << ntrip::printed(m_buffer, n) << std::endl;
        // Tells a server that speaks HTTP and declined from a peer that speaks something else:
        // "HTTP/1.1 401 Unauthorized" becomes "refused: HTTP/1.1 401 Unauthorized".
        const bool http = startsWith(m_buffer, n, "HTTP/");
        noteReason((http ? "refused: " : "not an NTRIP answer: ") + firstLine(m_buffer, n));
        return NR_ERROR;
    }
    if (m_param.mode == PM_NTRIP1) {
        m_casterState = CS_CONNECTED;
        return NR_OK;
    }
    std::cerr << "MicaNTRIP::NTRIP version 2 HTTP connection failed"
              << (m_param.mode == PM_AUTO ? ", falling back to NTRIP1 mode" : "") << std::endl;
    // Outside PM_HTTP the same connection simply goes on without a second request. The chunk state
    // is left untouched, so the bytes after the ICY line are taken as plain data.
    m_casterState = m_param.mode == PM_HTTP ? CS_REFUSED : CS_CONNECTED;
    return m_param.mode == PM_HTTP ? NR_FATAL : NR_OK;
}

// Reads the header from m_buffer, so it has to be asked before the buffer is used for the body.
bool MicaNTRIP::tableAnswer(int length) const
{
    return httpResponseCheck(m_buffer, length)
        && ntrip::contain(m_buffer, length, "Content-Type: gnss/sourcetable\r\n", nullptr) && !m_param.mountpoint.empty()
        && m_param.mountpoint[0] != '%';
}

void MicaNTRIP::missingMountpoint(int length, bool chunked)
{
    // Copied first, because the loop below receives into the same buffer.
    std::string table(m_buffer, static_cast<size_t>(std::max(0, length)));
    bool closed = false;
    // The whole text is searched each time, so an end mark split between receives is noticed. The
    // size is tested before a receive, so the text can pass the limit by less than one block.
    while (table.find("ENDSOURCETABLE") == std::string::npos && table.size() < kMaxSourceTable && !closed) {
        const int n = recvPollMs(m_buffer, kTableBlock, m_timing.pollMs, &closed);
        if (n <= 0) break;
        table.append(m_buffer, static_cast<size_t>(n));
    }
    // Chunk borders do not follow the receives, so the framing is removed only once all the text
    // is there.
    if (chunked) table = dechunked(table);
    // The mount point of each STR line: its second field.
    std::vector<std::string> offered;
    size_t count = 0;
    for (size_t at = 0; at < table.size();) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        if (table.compare(at, 4, "STR;") == 0) {
            const size_t from = at + 4;
            // The next semicolon may belong to a later line; the field then ends at its own line's
            // end.
            const size_t semicolon = table.find(';', from);
            const size_t to = semicolon == std::string::npos || semicolon > end ? end : semicolon;
            // Every STR line is counted but only the first 20 names are kept: 35 lines give 20
            // names and "... (35 in all)".
            if (++count <= kMountpointsNamed) offered.push_back(firstLine(table.data() + from, static_cast<int>(to - from)));
        }
        at = end + 1;
    }
    std::string reason = "the caster has no mount point " + firstLine(m_param.mountpoint.data(),
        static_cast<int>(m_param.mountpoint.size())) + " in its table";
    if (offered.empty()) {
        reason += ", which offers none";
    } else {
        reason += ", which offers ";
        for (size_t i = 0; i < offered.size(); ++i)
            reason += (i ? ", " : "") + offered[i];
        if (count > offered.size()) reason += " ... (" + std::to_string(count) + " in all)";
    }
    noteReason(reason);
}

int MicaNTRIP::parseHTTPResponseChunks(
    unsigned char* data, int length, chunkmode_t& state, int& chunkRemaining, unsigned long long& total)
{
    int i = 0;
    while (i < length) {
        const unsigned char c = data[i];
        switch (state) {
        case 0:
        // No byte is consumed here; the size is reset and the same byte is looked at again as a
        // digit.
        case 1:
            chunkRemaining = 0;
            state = 2;
            continue; // the byte is handled as a size digit
        case 2: {
            const int v = hexValue(c);
            if (v >= 0) {
                // Tested before multiplying, so the int cannot overflow: 7FFFFFFF is accepted,
                // while the last digit of 80000000 finds 134217728 above the bound 134217727 and
                // fails.
                if (chunkRemaining > (INT_MAX - v) / 16) goto error;
                chunkRemaining = chunkRemaining * 16 + v;
            } else if (c == '\r') {
                state = 3;
            } else if (c == ';') {
                state = 5;
            } else {
                goto error;
            }
            ++i;
            break;
        }
        case 5:
            if (c == '\r') state = 3;
            ++i;
            break;
        case 3:
            if (c != '\n') goto error;
            // The CR LF behind a chunk's data is read as a size line without digits: its size
            // stays 0, and the parser is back before the next real size line. The final zero chunk
            // takes the same way.
            state = chunkRemaining > 0 ? 4 : 1;
            ++i;
            break;
        case 4: {
            if (m_param.verbose) std::cout << "chunk size: " << chunkRemaining << ", ";
            // A chunk may go on in the next block. With 1200 bytes due and 990 here, 990 are
            // handed out and 210 stay in chunkRemaining, with state 4 kept for the next call.
            const int k = std::min(chunkRemaining, length - i);
            // Unfragmented means that the piece holds all that was left of the chunk and begins
            // with 0xD3, the RTCM 3 preamble.
            const bool fragmented = k != chunkRemaining || data[i] != 0xD3;
            output(data + i, k, true, fragmented);
            chunkRemaining -= k;
            total += static_cast<unsigned long long>(k);
            i += k;
            if (chunkRemaining == 0) state = 1;
            break;
        }
        default:
            goto error;
        }
    }
    return NR_OK;
error:
    std::cerr << "MicaNTRIP::Error in chunky transfer encoding" << std::endl;
    return NR_ERROR;
}

void MicaNTRIP::output(unsigned char* data, int length, bool flag, bool fragmented)
{
    if (length <= 0) return;
    ++m_blocksOut;
    const char* bytes = reinterpret_cast<const char*>(data);
    // The data lies in the receive buffer, which the next receive overwrites, so a receiver must
    // copy what it wants to keep. The callback gets a writable pointer and therefore comes after
    // both writes.
    if (m_output) m_output->write(bytes, static_cast<size_t>(length));
    if (m_rawLog) {
        m_rawLog->write(bytes, static_cast<size_t>(length));
        m_rawLog->flush();
    }
    if (m_dataCallback) m_dataCallback(data, length, flag, fragmented, m_dataUserData);
    if (m_param.verbose) {
        // Built whole, then written at once.
        std::string text = format("data size: %d%s\n\n", length, fragmented ? " (fragmented)" : " ");
        for (int i = 0; i < length; ++i) {
            // Sixteen bytes a row with a gap before the ninth; a row left incomplete is closed
            // after the loop.
            const int column = i % 16;
            if (column == 8) text += "   ";
            text::appendHex(text, data[i]);
            text += ' ';
            if (column == 15) text += '\n';
        }
        if (length % 16) text += '\n';
        std::cout << text << "\n" << std::endl;
    }
}

int MicaNTRIP::sendPendingGGA()
{
    std::string gga;
    {
        std::lock_guard<std::mutex> lock(m_ggaMutex);
        // Swapping empties the shared string and frees the lock before the send, so a thread that
        // sets a new GGA does not wait for the network.
        gga.swap(m_gga);
    }
    if (gga.empty()) return NR_OK;
    std::cout << "MicaNTRIP:: send : " << gga << std::endl;
    // A caster that does not read gets the GGA dropped (counted, with the
    // stall's lines), never a wait beyond kDeviceWriteWaitMs: the corrections
    // keep coming in meanwhile.
    bool failed = false;
    m_ggaUpload.write(gga.data(), gga.size(), [&](const char* data, size_t n, int waitMs) {
        const long r = platform::socketSendWithin(m_socket, data, n, waitMs);
        SinkWriter::Attempt attempt;
        // Nothing taken in time counts as zero bytes, not as a failure: the function then returns
        // NR_OK and the connection stays up. Only a negative result ends it.
        attempt.taken = r > 0 ? static_cast<size_t>(r) : 0;
        attempt.failed = failed = r < 0;
        return attempt;
    });
    if (!failed) return NR_OK;
    {
        // Sent with the request of the next connection (PM_HTTP), unless a newer one came.
        std::lock_guard<std::mutex> lock(m_ggaMutex);
        if (m_gga.empty()) m_gga.swap(gga);
    }
    std::cerr << "MicaNTRIP::Could not send NMEA" << std::endl;
    return NR_ERROR;
}

int MicaNTRIP::sourceTableConnection()
{
    // The answer is collected as it comes, response header included. The loop has no success
    // result: the caster's close, the usual end of a table, gives NR_RECV_TIMEOUT like an empty
    // poll or an error.
    for (;;) {
        bool closed = false;
        const int n = recvPollMs(m_buffer, kTableBlock, m_timing.pollMs, &closed);
        if (n <= 0) return NR_RECV_TIMEOUT;
        m_buffer[n] = '\0';
        if (m_param.verbose) {
            std::cout << ntrip::printableLines(m_buffer, n) << std::flush;
        }
        if (m_dataCallback)
            m_dataCallback(reinterpret_cast<unsigned char*>(m_buffer), n, false, false, m_dataUserData);
        // Checked before appending, so the kept text does not exceed the limit; the block that
        // would is left out.
        if (m_sourceTableText.size() + static_cast<size_t>(n) > kMaxSourceTable) {
            std::cerr << "MicaNTRIP::processHTTP::source table too long" << std::endl;
            return NR_ERROR;
        }
        m_sourceTableText.append(m_buffer, static_cast<size_t>(n));
    }
}

int MicaNTRIP::processHTTP()
{
    // The socket is non-blocking only while it connects, so that a stop request can interrupt the
    // wait; it is switched back before the request is sent.
    if (!net::utils::nonblocking(m_socket, true)) return NR_ERROR;
    const int c = connectUnlessStopped(m_timing.connectMs);
    // A stop gives the same result as a time-out, so it must be sorted out first or it would be
    // reported as an unreachable caster.
    if (c != 0 && stopRequested()) return NR_OK; // the end of the run, no failure
    if (c != 0) {
        // errno is saved before any output, which could change it.
        const int error = c > 0 ? ETIMEDOUT : errno;
        std::cerr << "connect() error: " << error << std::endl;
        noteReason(error == ECONNREFUSED ? std::string("connection refused") : std::strerror(error));
        m_casterState = CS_UNREACHABLE;
        return NR_ERROR;
    }
    if (!net::utils::nonblocking(m_socket, false)) return NR_ERROR;
    // A new connection: the rest of a GGA the last one took in part would
    // tear the caster's first line.
    m_ggaUpload.forgetRest();

    const int sent = sendHTTPMessage();
    if (sent > 0) return sent;

    if (m_param.mountpoint.empty() || m_param.mountpoint[0] == '%') return sourceTableConnection();

    chunkmode_t chunkState = 0;
    int chunkRemaining = 0;
    unsigned long long total = 0;
    const int64_t t0 = nowSeconds();
    int64_t lastBitrate = t0;
    int emptyPolls = 0;
    bool headerPending = true;
    int headerBytes = 0; // bytes of a pending header collected at the start of m_buffer

    for (;;) {
        if (stopRequested()) return NR_OK;

        // Until the header is complete, each receive continues behind the last: after 300 bytes
        // the next one goes to m_buffer + 300 with room for 699.
        char* area = headerPending ? m_buffer + headerBytes : m_buffer;
        const int room = headerPending ? kDataBlock - headerBytes : kDataBlock;
        bool closed = false;
        const int n = recvPollMs(area, static_cast<unsigned long long>(room), m_timing.pollMs, &closed);
        // Zero has three meanings, told apart in this order: a stop request, the caster's close
        // and an empty poll.
        if (n == 0) {
            if (stopRequested()) return NR_OK;
            if (closed) {
                // The caster closed the connection. What came of a header
                // that is not a 200 answer is its whole (refusing) answer.
                if (headerPending && headerBytes > 0 && !httpResponseCheck(m_buffer, headerBytes)) {
                    const int r = parseHTTPResponseHeader(headerBytes, chunkState);
                    if (r > 0) return r;
                }
                noteReason("the caster closed the connection");
                return NR_RECV_TIMEOUT;
            }
            // Thirty empty polls are retried and the next one ends the connection; with the
            // default waits a silent caster is given up after about 31 * 10 s + 30 * 0.5 s = 325
            // s.
            if (++emptyPolls > kMaxEmptyPolls) return NR_RECV_TIMEOUT;
            m_status = NR_RECV_TIMEOUT;
            std::cout << "MicaNTRIP::processHTTP::recvPoll timeout - retry..." << std::endl;
            reportStatus(NR_RECV_TIMEOUT);
            pause(m_timing.retryPauseMs);
            continue;
        }
        if (n < 0) return NR_ERROR;

        unsigned char* data = reinterpret_cast<unsigned char*>(m_buffer);
        int length = n;
        if (headerPending) {
            headerBytes += n;
            const int headerLength = httpHeaderLength(m_buffer, headerBytes);
            if (headerLength == 0) {
                // Must end here: with 999 bytes collected the next receive would have no room.
                if (headerBytes >= kDataBlock) {
                    std::cerr << "MicaNTRIP::processHTTP::response header too long" << std::endl;
                    return NR_ERROR;
                }
                continue;
            }
            // The header check terminates the text; keep the byte it covers.
            const char after = m_buffer[headerLength];
            const bool table = tableAnswer(headerLength);
            // Read off the header now, because moving the body to the front of the buffer
            // overwrites it.
            const bool chunkedTable
                = table && ntrip::contain(m_buffer, headerLength, "Transfer-Encoding: chunked\r\n", nullptr);
            const int r = parseHTTPResponseHeader(headerLength, chunkState);
            if (r > 0 && table) {
                // An NTRIP 2 caster's table instead of the stream: what came of its body first.
                m_buffer[headerLength] = after;
                std::memmove(m_buffer, m_buffer + headerLength, static_cast<size_t>(headerBytes - headerLength));
                missingMountpoint(headerBytes - headerLength, chunkedTable);
            }
            if (r > 0) return r;
            m_buffer[headerLength] = after;
            headerPending = false;
            // The last receive may have brought data behind the header: of 300 bytes with a header
            // of 180, 120 are handled below. There may also be none.
            data += headerLength;
            length = headerBytes - headerLength;
        }

        int r = NR_OK;
        if (length > 0) {
            if (chunkState != 0) {
                r = parseHTTPResponseChunks(data, length, chunkState, chunkRemaining, total);
                // Counts what came over the line, size lines included, not just the chunk data.
                m_receivedBytes += static_cast<uint64_t>(length);
            } else {
                m_receivedBytes += static_cast<uint64_t>(length);
                // Without chunks there are no borders to go by, so only the first byte decides
                // whether the block counts as fragmented.
                output(data, length, true, data[0] != 0xD3);
            }
        }
        // Uploads happen between received blocks, on the thread that owns the socket. A failure
        // ends the connection only after the block has been handed out.
        if (sendPendingGGA() != NR_OK) r = NR_ERROR;

        if (m_param.bitrate) {
            const int64_t now = nowSeconds();
            // lastBitrate starts at t0 and only grows, so the divisor now - t0 is above 60 here
            // and cannot be zero.
            if (now - lastBitrate > 60) {
                std::cerr << "Bitrate is " << m_receivedBytes.load() / static_cast<uint64_t>(now - t0)
                          << " byte/s (" << now - t0 << " seconds accumulated)." << std::endl;
                lastBitrate = now;
            }
        }

        m_buffer[0] = '\0';
        if (r != NR_OK) return r;
    }
}

std::vector<MicaNTRIP::_source_table_record> MicaNTRIP::sourceTable()
{
    const std::string mountpoint = m_param.mountpoint;
    // The empty mount point is what makes process() ask for the table; the saved one is put back
    // whether or not the connection succeeded.
    m_param.mountpoint.clear();
    m_sourceTableText.clear();
    if (init() == NR_OK) {
        // The result is not used, because a complete download also ends with NR_RECV_TIMEOUT; the
        // collected text shows whether anything came.
        process();
        close();
    }
    m_param.mountpoint = mountpoint;
    if (!m_sourceTableText.empty())
        parseSourceTable(m_sourceTableText.data(), static_cast<int>(m_sourceTableText.size()));
    return m_sourceTable;
}
