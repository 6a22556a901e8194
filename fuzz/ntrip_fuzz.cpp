// Feeds arbitrary bytes to the NTRIP client's parsers as a caster's answer:
// the response header (as the client collects it, at most one receive area),
// the chunked-transfer parser in blocks and byte by byte, and the source-table
// parser. AddressSanitizer watches the fixed receive area; the chunk parser
// must never hand out more bytes than it was given.
#include "drivers/ntrip/ntrip.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Runs the chunk parser over the bytes in blocks of `block`; traps on a
// result other than 0 and 1 or on more output than input.
void chunks(const uint8_t* data, size_t size, size_t block)
{
    MicaNTRIP client;
    unsigned long long delivered = 0;
    client.m_dataCallback = [&](unsigned char*, int n, bool, bool, void*) {
        if (n <= 0) __builtin_trap();
        delivered += static_cast<unsigned long long>(n);
    };
    std::string copy(reinterpret_cast<const char*>(data), size);
    MicaNTRIP::chunkmode_t state = 1;
    int remaining = 0;
    unsigned long long total = 0;
    for (size_t i = 0; i < size; i += block) {
        const int n = static_cast<int>(size - i < block ? size - i : block);
        const int r = client.parseHTTPResponseChunks(
            reinterpret_cast<unsigned char*>(&copy[i]), n, state, remaining, total);
        if (r != 0 && r != 1) __builtin_trap();
        if (remaining < 0 || state < 1 || state > 5) __builtin_trap();
        if (r) break;
    }
    if (delivered != total || total > size) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the parsers' reports
    const char* text = reinterpret_cast<const char*>(data);
    {
        MicaNTRIP client;
        const int n = static_cast<int>(size < MicaNTRIP::kDataBlock ? size : MicaNTRIP::kDataBlock);
        std::memcpy(client.m_buffer, text, static_cast<size_t>(n));
        const int header = MicaNTRIP::httpHeaderLength(client.m_buffer, n);
        if (header < 0 || header > n) __builtin_trap();
        for (int mode : { MicaNTRIP::PM_HTTP, MicaNTRIP::PM_NTRIP1, MicaNTRIP::PM_AUTO }) {
            MicaNTRIP::_ntrip_param p;
            p.mode = mode;
            client.setParameters(p);
            MicaNTRIP::chunkmode_t state = 0;
            const int r = client.parseHTTPResponseHeader(header ? header : n, state);
            if (r != 0 && r != 1 && r != 4 && r != 6) __builtin_trap();
            if (state != 0 && state != 1) __builtin_trap();
            std::memcpy(client.m_buffer, text, static_cast<size_t>(n));
        }
    }

    chunks(data, size, 97);
    chunks(data, size, 1);

    MicaNTRIP table;
    table.parseSourceTable(text, static_cast<int>(size));
    if (table.m_sourceTable.size() > size / 4 + 1) __builtin_trap();
    MicaNTRIP::_source_table_record record;
    MicaNTRIP::parseSourceRecord(text, text + size, &record);
    return 0;
}
