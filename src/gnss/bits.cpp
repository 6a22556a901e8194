/*
 * Extracts integers from big-endian bit streams and prints byte dumps. The bit loops in the
 * unsigned readers do the work; signed and 38-bit reads build on them, and each cursor form calls
 * its positional twin, then moves the cursor.
 */
#include "gnss/bits.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "quorra/assert.h"
#include "quorra/utils.h"

uint32_t bits2uint(const unsigned char* buf, int pos, int len)
{
    // Byte 0xB4 (10110100) with pos 2, len 3 gives binary 110 = 6. Beyond 32 bits the earliest
    // ones are shifted out.
    uint32_t bits = 0;
    for (int i = pos; i < pos + len; ++i)
        bits = (bits << 1) | ((buf[i / 8] >> (7 - i % 8)) & 1u);
    return bits;
}

uint32_t bits2uint(const unsigned char* buf, int* pos, int len)
{
    const uint32_t v = bits2uint(buf, *pos, len);
    *pos += len;
    return v;
}

uint64_t bits2uint64(const unsigned char* buf, int pos, int len)
{
    uint64_t bits = 0;
    for (int i = pos; i < pos + len; ++i)
        bits = (bits << 1) | ((buf[i / 8] >> (7 - i % 8)) & 1u);
    return bits;
}

uint64_t bits2uint64(const unsigned char* buf, int* pos, int len)
{
    const uint64_t v = bits2uint64(buf, *pos, len);
    *pos += len;
    return v;
}

int32_t bits2int(const unsigned char* buf, int pos, int len)
{
    const uint32_t bits = bits2uint(buf, pos, len);
    // The length tests come first because shifting by a negative count or by 32 is undefined. With
    // len 4, 1101 becomes 13 | 0xFFFFFFF0 = -3.
    if (len <= 0 || len >= 32 || !(bits & (1u << (len - 1)))) return static_cast<int32_t>(bits);
    return static_cast<int32_t>(bits | (~0u << len));
}

int32_t bits2int(const unsigned char* buf, int* pos, int len)
{
    const int32_t v = bits2int(buf, *pos, len);
    *pos += len;
    return v;
}

double bit38d(const unsigned char* buf, int pos)
{
    // A double holds 38 bits exactly. All ones give -1 * 64 + 63 = -1.
    return static_cast<double>(bits2int(buf, pos, 32)) * 64.0 + bits2uint(buf, pos + 32, 6);
}

double bit38d(const unsigned char* buf, int* pos)
{
    const double v = bit38d(buf, *pos);
    *pos += 38;
    return v;
}

void hexdump(const unsigned char* buf, unsigned len, unsigned colwidth)
{
    QASSERT((colwidth&0x1) == 0);
    QASSERT(colwidth > 0);
    // Each row built whole, then written as one console line.
    std::string text = "\n";
    // When len is a multiple of colwidth, the extra row is empty: 16 bytes in 8 columns make 3
    // rows.
    const unsigned rows = len / colwidth + 1;
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned j = 0; j < colwidth; ++j) {
            if (j == colwidth / 2) text += "   ";
            const unsigned idx = r * colwidth + j;
            if (idx >= len) break;
            text::appendHex(text, buf[idx]);
            text += ' ';
        }
        text += '\n';
    }
    std::cout << text << std::endl;
}
