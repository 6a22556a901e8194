// Big-endian bit readers against a character-string oracle, sign extension,
// the 38-bit reader and the hexadecimal dump.
#include "gnss/bits.h"
#include "quorra/console.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The buffer as a string of '0' and '1', most significant bit of byte 0 first.
std::string bitString(const std::vector<unsigned char>& buf)
{
    // Character p of the result is bit p of the buffer, so substr(pos, len) is the field a reader
    // should return; 0xA5 gives "10100101".
    std::string s;
    for (unsigned char b : buf)
        for (int k = 7; k >= 0; --k)
            s += ((b >> k) & 1) ? '1' : '0';
    return s;
}

TEST(BitReaders, UnsignedFieldsMatchStringOracleAtEveryAlignment)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(20210428);
    std::vector<unsigned char> buf(24);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    const std::string bits = bitString(buf);
    for (int len = 1; len <= 64; ++len) {
        // A step of 7 shares no factor with 8, so pos % 8 runs through 0, 7, 6, 5, 4, 3, 2, 1.
        // Even for 64-bit fields, where pos stops at 126 of 192 bits, each alignment is met.
        for (int pos = 0; pos + len <= static_cast<int>(bits.size()); pos += 7) {
            SCOPED_TRACE(::testing::Message() << "pos " << pos << " len " << len);
            const uint64_t want = std::stoull(bits.substr(pos, len), nullptr, 2);
            ASSERT_EQ(bits2uint64(buf.data(), pos, len), want);
            if (len <= 32) {
                ASSERT_EQ(bits2uint(buf.data(), pos, len), static_cast<uint32_t>(want));
            }
            if (len <= 31) {
                // Two's complement by hand: a set top bit takes 2^len off the unsigned value. With
                // len 4, want 8 becomes 8 - 16 = -8. The full 32-bit width is covered by the edge
                // cases below.
                const int64_t sign = (want >> (len - 1)) & 1 ? -(int64_t(1) << len) : 0;
                ASSERT_EQ(bits2int(buf.data(), pos, len), static_cast<int32_t>(int64_t(want) + sign));
            }
        }
    }
}

TEST(BitReaders, SignExtensionEdgeCases)
{
    const unsigned char ones[8] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    const unsigned char eight[1] = { 0x80 }; // 0b1000 in the first 4 bits
    const unsigned char seven[1] = { 0x70 }; // 0b0111
    // A one-bit field is its own sign bit, so a set bit reads as -1, and a field of length 0 reads
    // as 0.
    struct Case {
        const unsigned char* buf;
        int pos, len;
        int32_t want;
    } cases[] = {
        { ones, 0, 32, -1 },
        { eight, 0, 4, -8 },
        { seven, 0, 4, 7 },
        { ones, 3, 1, -1 },
        { ones, 0, 31, -1 },
        { ones, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pos " << c.pos << " len " << c.len);
        EXPECT_EQ(bits2int(c.buf, c.pos, c.len), c.want);
    }
    EXPECT_EQ(bit38d(ones, 0), -1.0);
    // 0x00000001 then 6 bits 0b000011: 1 * 64 + 3.
    const unsigned char v[5] = { 0x00, 0x00, 0x00, 0x01, 0x0C };
    EXPECT_EQ(bit38d(v, 0), 67.0);
    // Only the sign bit is set, which is the lowest 38-bit value, -2^37. It is written as the high
    // 32 bits times 64, the same split as above.
    const unsigned char minus[5] = { 0x80, 0x00, 0x00, 0x00, 0x00 };
    EXPECT_EQ(bit38d(minus, 0), -2147483648.0 * 64.0);
}

TEST(BitReaders, CursorFormsAdvanceByTheLengthEvenWhenNothingIsRead)
{
    const unsigned char buf[12] = { 0xA5, 0x5A, 0xF0, 0x0F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0 };
    int pos = 0;
    EXPECT_EQ(bits2uint(buf, &pos, 4), 0xAu);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(bits2int(buf, &pos, 4), 5);
    EXPECT_EQ(bits2uint64(buf, &pos, 16), 0x5AF0u);
    EXPECT_EQ(pos, 24);
    // The cursor moves by the length as given, even when the result is 0: a length of 0 leaves it
    // at 24, and -3 takes it back to 21.
    EXPECT_EQ(bits2uint(buf, &pos, 0), 0u);
    EXPECT_EQ(pos, 24);
    EXPECT_EQ(bits2uint(buf, &pos, -3), 0u);
    EXPECT_EQ(pos, 21);
    pos = 32;
    // Bit 32 is the start of byte 4, so the high part is 0x12345678 and the low six bits are the
    // top of 0x9A, which is 0x26. The cursor ends at 32 + 38 = 70.
    EXPECT_EQ(bit38d(buf, &pos), static_cast<double>(0x12345678) * 64 + (0x9A >> 2));
    EXPECT_EQ(pos, 70);
}

TEST(BitReaders, HexdumpRowsAndMiddleGap)
{
    const unsigned char buf[5] = { 0x00, 0x01, 0x02, 0xab, 0xff };
    testing::internal::CaptureStdout();
    hexdump(buf, 5, 4);
    // A newline opens the dump, three extra spaces follow half the columns, and a blank line
    // closes it. The last row is not padded to the full width.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n00 01    02 ab \nff \n\n");
    testing::internal::CaptureStdout();
    hexdump(buf, 4, 4); // a full last row still gets an (empty) extra row
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n00 01    02 ab \n\n\n");
}

// The dump's rows are whole console lines while another thread prints its own.
TEST(BitReaders, HexdumpRowsStayWholeAmongOtherThreadsLines)
{
    kerlon::test::TempDir dir("hexdump");
    const std::string path = dir.file("console.txt");
    unsigned char buf[40];
    for (unsigned i = 0; i < sizeof buf; ++i)
        buf[i] = static_cast<unsigned char>(i * 7);
    {
        // The inner block destroys the console and then the redirect before the file is read back.
        // The thread must be joined before that, since destroying a joinable std::thread ends the
        // program.
        console::Redirect file;
        ASSERT_TRUE(file.redirect(path));
        console::Console console;
        std::thread other([] {
            for (int i = 0; i < 400; ++i)
                std::cout << "other " << i << " line" << std::endl;
        });
        for (int i = 0; i < 100; ++i)
            hexdump(buf, sizeof buf, 16);
        other.join();
    }
    // The three rows of the dump, 16 bytes with a gap after 8.
    std::set<std::string> expected = { "" };
    for (unsigned r = 0; r < 3; ++r) {
        std::string row;
        for (unsigned j = 0; j < 16; ++j) {
            // The gap is added before the end check. The third row holds bytes 32 to 39 only, so
            // it stops at j = 8 and still ends in the three gap spaces, as the dump prints it.
            if (j == 8) row += "   ";
            if (r * 16 + j >= sizeof buf) break;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", buf[r * 16 + j]);
            row += hex;
        }
        expected.insert(row);
    }
    for (int i = 0; i < 400; ++i)
        expected.insert("other " + std::to_string(i) + " line");
    size_t rows = 0;
    std::vector<std::string> broken;
    for (const std::string& line : kerlon::test::linesOf(kerlon::test::readFile(path))) {
        if (!expected.count(line)) broken.push_back(line);
        // Dump rows start with a hexadecimal digit, so a first letter 'o' can only belong to the
        // other thread's lines.
        rows += !line.empty() && line[0] != 'o';
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, the first: \"" << broken.front() << "\"";
    // The set shows that no line is torn but not that none is lost, so the rows are counted too.
    EXPECT_EQ(rows, 100u * 3u);
}

TEST(BitReadersDeathTest, HexdumpRejectsOddColumnWidth)
{
    // This style runs the test binary again for the death test instead of going on in a forked
    // copy, which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned char buf[2] = { 1, 2 };
    EXPECT_DEATH(hexdump(buf, 2, 3), "Assertion failed: \\(colwidth&0x1\\) == 0");
    // Zero passes the even-width check, so it needs the second assertion; the width 3 above fails
    // on its low bit.
    EXPECT_DEATH(hexdump(buf, 2, 0), "Assertion failed: colwidth > 0");
}

} // namespace
