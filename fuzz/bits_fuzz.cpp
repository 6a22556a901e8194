// Bit-field readers on arbitrary bytes. The first bytes choose the fields (bit
// position and length, kept inside the buffer as the readers' callers must);
// every read is checked against a split of the same field into two reads.
#include "gnss/bits.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

uint64_t mask(int len)
{
    return len >= 64 ? ~0ull : (1ull << len) - 1;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096) return 0;
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
    std::memcpy(buf.get(), data, size);
    const int nbits = static_cast<int>(size) * 8;

    for (size_t k = 0; k + 2 < size && k < 96; k += 3) {
        const int pos = static_cast<int>((data[k] << 8 | data[k + 1]) % (nbits + 1));
        int len = data[k + 2] % 67 - 2; // -2 .. 64
        if (pos + len > nbits) len = nbits - pos;

        const uint64_t v64 = bits2uint64(buf.get(), pos, len);
        check(len <= 0 ? v64 == 0 : (v64 & ~mask(len)) == 0);
        if (len >= 2) {
            const int a = len / 2;
            check(v64
                == (bits2uint64(buf.get(), pos, a) << (len - a) | bits2uint64(buf.get(), pos + a, len - a)));
        }
        int cursor = pos;
        check(bits2uint64(buf.get(), &cursor, len) == v64 && cursor == pos + len);

        if (len <= 32) {
            const uint32_t u = bits2uint(buf.get(), pos, len);
            check(u == v64);
            const int32_t s = bits2int(buf.get(), pos, len);
            if (len >= 1 && len <= 31 && (u >> (len - 1)) & 1u)
                check(static_cast<int64_t>(s) == static_cast<int64_t>(u) - (int64_t(1) << len));
            else
                check(static_cast<uint32_t>(s) == u);
            cursor = pos;
            check(bits2uint(buf.get(), &cursor, len) == u && cursor == pos + len);
            cursor = pos;
            check(bits2int(buf.get(), &cursor, len) == s && cursor == pos + len);
        }
        if (pos + 38 <= nbits) {
            const double d = bit38d(buf.get(), pos);
            const int64_t raw = static_cast<int64_t>(bits2uint64(buf.get(), pos, 38));
            check(d == static_cast<double>(raw >= (int64_t(1) << 37) ? raw - (int64_t(1) << 38) : raw));
            cursor = pos;
            check(bit38d(buf.get(), &cursor) == d && cursor == pos + 38);
        }
    }

    // The dump, with standard output sent to /dev/null meanwhile.
    std::fflush(stdout);
    const int saved = dup(1), null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) {
        dup2(null, 1);
        hexdump(buf.get(), static_cast<unsigned>(size), 2u * (1u + data[0] % 16));
        std::fflush(stdout);
        dup2(saved, 1);
    }
    if (null >= 0) close(null);
    if (saved >= 0) close(saved);
    return 0;
}
