/*
 * Exercises file streams, a folder read as one stream, and a ring buffer, against real files, a
 * full device, a small disk and a pair of threads. Counted reads, pushes and pops follow one rule:
 * the whole count is moved, or 0 is returned and nothing is consumed. In text mode CR LF is read
 * as LF, and sizes count the bytes after that translation, not those on disk. Tests share no
 * state, since each makes its own folder or ring. Console output is part of what is expected, so
 * captures are placed around the very calls that print.
 */
#include "io/stream.h"

#include <gtest/gtest.h>

#include "support/smalldisk.h"
#include "support/tempdir.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kerlon::test::TempDir;

// Ten bytes are stored, so asking for 11 gives 0 and moves nothing, while 4 and then 6 use up the
// file exactly.
TEST(FileStreamTest, BinaryReadsAreAllOrNothing)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.write("ten.bin", std::string("0123\r\n6789", 10));
    FileStream f;
    ASSERT_TRUE(f.open(path, std::ios::in | std::ios::binary));
    EXPECT_TRUE(f.good());
    EXPECT_FALSE(f.live());
    EXPECT_EQ(f.size(), 10);
    EXPECT_EQ(f.available(), 10);
    char buf[16] = { 0 };
    EXPECT_EQ(f.read(buf, 11), 0);
    EXPECT_EQ(f.available(), 10);
    EXPECT_FALSE(f.eos());
    EXPECT_EQ(f.read(buf, 4, 100), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(f.available(), 6);
    // Binary mode keeps CR LF as two bytes.
    EXPECT_EQ(f.read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "\r\n6789");
    EXPECT_TRUE(f.eos());
    // A read at the end gives 0 but does not fail the stream: the rewind that follows still works
    // and all 10 bytes are available again.
    EXPECT_EQ(f.read(buf, 1), 0);
    EXPECT_TRUE(f.rewind());
    EXPECT_EQ(f.available(), 10);
}

// Sizes are those after translation: "mixed" has 8 bytes on disk but measures 6, as each of its
// two CR LF pairs counts as one byte. A CR without an LF behind it is data and stays.
TEST(FileStreamTest, TextLinesWithLfAndCrLf)
{
    struct Case {
        const char* name;
        std::string content;
        int64_t size;
        std::vector<std::string> lines;
    };
    // With 4095 characters the CR is the last byte of the first block and the LF the first of the
    // second, so the pair can only be joined if the CR is held over between blocks.
    const std::string longLine(4095, 'x'); // its CR LF straddles the filter's 4096-byte block
    const Case cases[] = {
        { "lf", "ab\nc\n", 5, { "ab", "c" } },
        { "crlf", "ab\r\nc\r\n", 5, { "ab", "c" } },
        { "mixed", "ab\r\nc\n\r\n", 6, { "ab", "c", "" } },
        { "lone cr kept", "a\rb\r\n", 4, { "a\rb" } },
        { "pair across blocks", longLine + "\r\ny\r\n", 4095 + 1 + 2, { longLine, "y" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("t.txt", c.content);
        FileStream f;
        ASSERT_TRUE(f.open(path, std::ios::in));
        EXPECT_EQ(f.size(), c.size);
        EXPECT_EQ(f.available(), c.size);
        std::vector<char> buf(8192);
        for (const auto& want : c.lines) {
            EXPECT_FALSE(f.eos());
            // The count leaves out the line end, so the empty third line of "mixed" returns 0. A 0
            // therefore does not mean the end of the file; eos() has to be asked.
            EXPECT_EQ(f.readline(buf.data(), buf.size(), '\n'), static_cast<int64_t>(want.size()));
            EXPECT_EQ(std::string(buf.data()), want);
        }
        EXPECT_TRUE(f.eos());
        EXPECT_TRUE(f.good());
    }
}

// The file has 12 bytes on disk and yields 9. Reading 4 leaves 5; after the rewind, the line "ab"
// takes 3 with its line end and the read of 5 leaves 1, the last LF.
TEST(FileStreamTest, TextReadTranslatesLineEndsAndRewinds)
{
    TempDir dir;
    const std::string path = dir.write("t.txt", "ab\r\ncd\r\nef\r\n");
    FileStream f;
    ASSERT_TRUE(f.open(path, std::ios::in));
    EXPECT_EQ(f.size(), 9);
    char buf[16] = { 0 };
    EXPECT_EQ(f.read(buf, 10), 0); // more than the file yields
    EXPECT_EQ(f.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ab\nc");
    EXPECT_EQ(f.available(), 5);
    EXPECT_TRUE(f.rewind());
    EXPECT_EQ(f.available(), f.size());
    EXPECT_EQ(f.readline(buf, sizeof(buf), '\n'), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(f.read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "cd\nef");
    EXPECT_EQ(f.available(), 1);
    // Closing and opening again measures the file again.
    f.close();
    EXPECT_FALSE(f.good());
    std::ofstream(path, std::ios::app | std::ios::binary) << "g\r\n";
    // Opening without arguments uses the path and mode of the first open. The three bytes appended
    // add 2 to the size, 9 + 2 = 11, which shows that text mode is kept too.
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.size(), 11);
}

// A buffer of 5 has room for 4 characters and the terminating zero. The count of 4 alone does not
// tell a cut line from a whole one; good() does. Unlike a read past the end, this failure is not
// undone by a rewind.
TEST(FileStreamTest, LongLineFailsTheStream)
{
    TempDir dir;
    const std::string path = dir.write("t.txt", "abcdefgh\nz\n");
    FileStream f;
    ASSERT_TRUE(f.open(path, std::ios::in));
    char buf[5];
    EXPECT_EQ(f.readline(buf, sizeof(buf), '\n'), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_FALSE(f.good());
    EXPECT_FALSE(f.rewind());
}

// A stream never opened, or whose open failed, answers with 0 and false instead of asserting, so
// callers may query it without checking first.
TEST(FileStreamTest, OpenFailures)
{
    TempDir dir;
    FileStream unopened;
    EXPECT_FALSE(unopened.good());
    EXPECT_EQ(unopened.size(), 0);

    FileStream f;
    EXPECT_FALSE(f.open(dir.path() + "/missing.bin", std::ios::in | std::ios::binary));
    EXPECT_FALSE(f.good());
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(f.available(), 0);
    char c;
    EXPECT_EQ(f.read(&c, 1), 0);
    EXPECT_FALSE(f.rewind());
}

TEST(FileStreamTest, WriteReportsSuccessAndFailure)
{
    TempDir dir;
    const std::string path = dir.path() + "/out.bin";
    {
        FileStream f;
        ASSERT_TRUE(f.open(path, std::ios::out | std::ios::binary));
        EXPECT_EQ(f.write("abc\n", 4), 4);
        // Flushed, and then destroyed at the end of the scope, before the file is read back, as
        // bytes still buffered would be missing from it.
        f.flush();
    }
    EXPECT_EQ(kerlon::test::readFile(path), "abc\n");

    // A device that is always full: a write that cannot be stored reports 0.
    FileStream full;
    // Opening this device succeeds; only storing data on it fails. A write of a few bytes could
    // rest in a buffer and look taken, whereas 1 << 20 bytes do not fit in an ordinary stream
    // buffer.
    ASSERT_TRUE(full.open("/dev/full", std::ios::out | std::ios::binary));
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(full.write(big.data(), big.size()), 0);

    // A file that could not be opened takes nothing.
    FileStream nowhere;
    EXPECT_FALSE(nowhere.open(dir.path() + "/no/such/folder/x.bin", std::ios::out | std::ios::binary));
    EXPECT_EQ(nowhere.write("abc", 3), 0);
}

// These death tests need a folder. The "threadsafe" style would run the whole
// test again in the child, which would make a folder of its own and die before
// removing it; the "fast" style forks at the statement, so the child uses the
// parent's folder and the parent removes it. No thread runs here.
TEST(FileStreamDeathTest, ModeAssertions)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const std::string path = dir.write("t.txt", "a\n");
    // The pattern is searched for in the child's stderr, so rewording the assertion breaks the
    // test. Both children open the stream in one direction and use it in the other.
    EXPECT_DEATH(
        {
            FileStream f;
            f.open(path, std::ios::in);
            f.write("x", 1);
        },
        "Assertion failed: m_mode & std::ios::out");
    EXPECT_DEATH(
        {
            FileStream f;
            f.open(dir.path() + "/w.txt", std::ios::out);
            char buf[8];
            f.readline(buf, sizeof(buf), '\n');
        },
        "Assertion failed: m_mode & std::ios::in");
}

// A.txt is written second but read first: the order comes from the names, where 'A' (0x41) sorts
// before 'b' (0x62).
TEST(MultipleFileStreamTest, ReadsFilesInByteOrderAsOneStream)
{
    TempDir dir;
    dir.write("b.txt", "two\r\nthree\n");
    dir.write("A.txt", "one\n");
    ::mkdir((dir.path() + "/sub").c_str(), 0700); // folders are not read
    dir.write("sub/zz.txt", "never\n");

    testing::internal::CaptureStdout();
    MultipleFileStream m(dir.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open A.txt\n");
    EXPECT_TRUE(m.good());
    EXPECT_FALSE(m.live());
    // The size is that of the current file alone, the 4 bytes of "one\n", not the sum over the
    // folder.
    EXPECT_EQ(m.size(), 4);

    char buf[32];
    EXPECT_EQ(m.readline(buf, sizeof(buf), '\n'), 3);
    EXPECT_STREQ(buf, "one");
    // The first file is used up here, yet the stream is not at its end while another file waits.
    // That file is opened, and announced, only by the next read.
    EXPECT_FALSE(m.eos());
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.readline(buf, sizeof(buf), '\n'), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open b.txt\n");
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(m.read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "three\n");
    EXPECT_TRUE(m.eos());
    // Past the end: nothing, and no failure.
    EXPECT_EQ(m.read(buf, 1), 0);
    EXPECT_EQ(m.readline(buf, sizeof(buf), '\n'), 0);
}

TEST(MultipleFileStreamTest, ReadDoesNotSpanFiles)
{
    TempDir dir;
    dir.write("1.bin", "ab");
    dir.write("2.bin", ""); // an empty file is passed over
    dir.write("3.bin", "cd");
    testing::internal::CaptureStdout();
    MultipleFileStream m(dir.path());
    char buf[4];
    // The folder holds 4 bytes in all, but the current file just 2. The failed read neither
    // consumes them nor moves on, so "cd" comes only with the second read of 2.
    EXPECT_EQ(m.read(buf, 3), 0); // all or nothing within the current file
    EXPECT_EQ(m.read(buf, 2), 2);
    EXPECT_EQ(m.read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "cd");
    EXPECT_TRUE(m.eos());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "open 1.bin\nopen 2.bin\nopen 3.bin\n");
}

TEST(MultipleFileStreamTest, UnopenableFileIsReportedAndSkipped)
{
    TempDir dir;
    dir.write("a.txt", "x\n");
    // A link to a missing target is listed in the folder but cannot be opened. The same readline()
    // call reports it and goes on to c.txt, so the caller sees no gap.
    ASSERT_EQ(::symlink("/nonexistent/kerlon", (dir.path() + "/b.txt").c_str()), 0);
    dir.write("c.txt", "y\n");
    testing::internal::CaptureStdout();
    MultipleFileStream m(dir.path());
    char buf[8];
    EXPECT_EQ(m.readline(buf, sizeof(buf), '\n'), 1);
    EXPECT_STREQ(buf, "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.readline(buf, sizeof(buf), '\n'), 1);
    EXPECT_STREQ(buf, "y");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "file open error :  b.txt\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open a.txt\nopen b.txt\nopen c.txt\n");
    EXPECT_TRUE(m.eos());
}

// An empty folder is at its end from the start, so a loop on eos() stops at once; good() tells it
// apart from a folder read to its end.
TEST(MultipleFileStreamTest, EmptyFolder)
{
    TempDir dir;
    testing::internal::CaptureStderr();
    MultipleFileStream m(dir.path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No files in " + dir.path() + "\n");
    EXPECT_FALSE(m.good());
    EXPECT_TRUE(m.eos());
    char buf[4];
    EXPECT_EQ(m.read(buf, 1), 0);

    MultipleFileStream none("");
    EXPECT_FALSE(none.good());
    EXPECT_FALSE(none.open());
}

TEST(MultipleFileStreamDeathTest, IsInputOnly)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // the folder is the parent's (see above)
    TempDir dir;
    dir.write("a.txt", "x\n");
    EXPECT_DEATH(
        {
            MultipleFileStream m(dir.path());
            m.write("x", 1);
        },
        "Assertion failed: m_mode & std::ios::out");
}

// One slot stays free, so a ring of 8 holds 7 bytes. Blocks are never split: a push that does not
// fit stores nothing, and a pop of more than is stored takes nothing.
TEST(FifoTest, CapacityIsOneLessThanSize)
{
    Fifo f(8);
    const char seven[] = "abcdefg";
    EXPECT_EQ(f.push(seven, 7), 7u);
    EXPECT_EQ(f.count(), 7u);
    EXPECT_FALSE(f.push('h'));
    EXPECT_EQ(f.push(seven, 1), 0u);
    char out[8] = { 0 };
    EXPECT_EQ(f.pop(out, 8), 0u); // more than stored: nothing taken
    EXPECT_EQ(f.count(), 7u);
    EXPECT_EQ(f.pop(out, 7), 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");

    Fifo g(8);
    EXPECT_EQ(g.push(seven, 8), 0u); // eight bytes never fit
    EXPECT_EQ(g.count(), 0u);
}

TEST(FifoTest, WrapsAroundTheBufferEnd)
{
    Fifo f(8);
    // Five bytes in and out leave the ring empty with both indexes at 5, so that the next block
    // has to wrap.
    for (char c : std::string("12345"))
        EXPECT_TRUE(f.push(c));
    for (char c : std::string("12345"))
        EXPECT_EQ(f.pop(), c);
    EXPECT_EQ(f.count(), 0u);
    // Not found is reported as the write index, not as 0 or a negative value, because 0 is a valid
    // position. Callers have to compare with writeIndex().
    EXPECT_EQ(f.find('x'), f.writeIndex()); // empty ring
    EXPECT_EQ(f.pop(), 0); // empty ring

    EXPECT_EQ(f.push("ABCDEFG", 7), 7u); // indexes 5, 6, 7, 0, 1, 2, 3
    EXPECT_EQ(f.writeIndex(), 4u);
    EXPECT_EQ(f.count(), 7u);
    // 'E' is the fifth byte from index 5: (5 + 4) mod 8 = 1.
    EXPECT_EQ(f.find('E'), 1u);
    EXPECT_EQ(f.find('z'), f.writeIndex());
    EXPECT_EQ(f.count(), 7u); // find consumes nothing
    char out[7];
    EXPECT_EQ(f.pop(out, 7), 7u);
    EXPECT_EQ(std::string(out, 7), "ABCDEFG");
    // Both helpers reduce to the ring's size: 13 mod 8 = 5 and (6 + 3) mod 8 = 1.
    EXPECT_EQ(f.current(13), 5u);
    EXPECT_EQ(f.next(6, 3), 1u);
}

// pop() returns 0 for a stored zero byte as well as for an empty ring, so only count() tells the
// two apart.
TEST(FifoTest, ZeroBytesAreStoredToo)
{
    Fifo f(4);
    EXPECT_TRUE(f.push('\0'));
    EXPECT_EQ(f.count(), 1u);
    EXPECT_EQ(f.pop(), 0);
    EXPECT_EQ(f.count(), 0u);
    f.init(16); // a new, larger, empty ring
    EXPECT_EQ(f.capacity(), 16u);
    EXPECT_EQ(f.push("0123456789abcde", 15), 15u);
}

// The ring holds 63 bytes, that is 12 blocks of 5 with 3 bytes to spare, so the producer meets a
// full ring and blocks wrap at varying places. The total is a multiple of 5, so both loops end
// exactly on it.
TEST(FifoTest, ProducerAndConsumerThreadsKeepOrder)
{
    Fifo f(64);
    const size_t total = 20000;
    std::thread producer([&] {
        size_t sent = 0;
        unsigned char block[5];
        while (sent < total) {
            for (size_t k = 0; k < 5; ++k)
                block[k] = static_cast<unsigned char>((sent + k) & 0xff);
            // A refused push stored nothing and sent is unchanged, so the same block is built
            // again and retried. Were part of a block accepted, bytes would be doubled.
            if (f.push(reinterpret_cast<const char*>(block), 5) == 5)
                sent += 5;
            else
                std::this_thread::yield();
        }
    });
    size_t received = 0;
    bool inOrder = true;
    char block[5];
    while (received < total) {
        if (f.pop(block, 5) == 5) {
            // Each byte's expected value follows from its position, so a lost or repeated block
            // shows as a mismatch. The cast is needed where char is signed: 200 would compare as
            // -56.
            for (size_t k = 0; k < 5; ++k)
                inOrder = inOrder && static_cast<unsigned char>(block[k]) == ((received + k) & 0xff);
            received += 5;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(f.count(), 0u);
}

// Without a size the single-byte push asserts, while block push and pop just return 0. No folder
// is involved, so running the test again in the child does no harm.
TEST(FifoDeathTest, UninitialisedRing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Fifo f;
            f.push('x');
        },
        "Assertion failed: m_size>0");
    Fifo f;
    EXPECT_EQ(f.push("ab", 2), 0u);
    char out[2];
    EXPECT_EQ(f.pop(out, 2), 0u);
}

// A log of sentences on a disk that fills up (a small tmpfs; skipped where
// none can be mounted): with whole writes the file holds only whole sentences
// after the failed ones, the failure is reported once, and once there is room
// again the next sentences follow the last whole one. Without, a sentence is cut.
TEST(FileStreamTest, WholeWritesOnAFullDiskLeaveWholeSentences)
{
    TempDir dir("kerlon_wholewrites");
    const std::string disk = dir.path() + "/disk";
    kerlon::test::SmallDisk mount(disk, "64k");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mount.error();
    const std::string sentence = "$GPGGA,123519.00,4807.0380,N,01131.0000,E,4,08,0.9,545.4,M,46.9,M,,*47\r\n";
    for (bool whole : { false, true }) {
        SCOPED_TRACE(whole ? "whole writes" : "plain writes");
        const std::string path = disk + "/output.txt";
        const std::string filler = disk + "/filler.bin";
        // The temporary stream closes at the end of the statement, so the space is taken before
        // the log starts. At most 64 - 24 = 40 KiB remain: 568 sentences of 72 bytes and 64 bytes
        // over, which is where a plain write gets cut.
        std::ofstream(filler, std::ios::binary) << std::string(24 * 1024, 'f');
        FileStream log;
        log.keepWholeWrites(whole);
        ASSERT_TRUE(log.open(path, std::ios::out | std::ios::trunc));
        testing::internal::CaptureStderr();
        int taken = 0, failed = 0;
        // Going on to five failures shows that the error is printed for the first one only. The
        // limit of 4000 sentences, 288000 bytes, ends the loop if the disk never fills.
        for (int i = 0; i < 4000 && failed < 5; ++i) {
            const bool ok = log.write(sentence.data(), sentence.size()) == static_cast<int64_t>(sentence.size());
            // Flushing after each sentence brings a full disk to light at the sentence that met
            // it, not at some later one, which keeps the count of taken sentences exact.
            log.flush();
            ok && log.good() ? ++taken : ++failed;
        }
        // The capture ends before the assertion below, which may leave the test; otherwise it
        // would still be running.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_GT(failed, 0) << "the disk did not fill";
        EXPECT_EQ(err, "FileStream: writing " + path + " failed: No space left on device\n");
        const auto size = std::filesystem::file_size(path);
        if (!whole) {
            EXPECT_NE(size % sentence.size(), 0u); // the fault: a sentence cut
            // Closed before it is removed, as an open file keeps its space on the disk even
            // without a name. The second pass needs the same room as the first.
            log.close();
            std::filesystem::remove(path);
            std::filesystem::remove(filler);
            continue;
        }
        EXPECT_EQ(size % sentence.size(), 0u) << size;
        // A write counted as taken must be in the file and a failed one must not, so the two
        // counts have to agree.
        EXPECT_EQ(static_cast<int>(size / sentence.size()), taken);
        // Room again: the log goes on after its last whole sentence.
        std::filesystem::remove(filler);
        testing::internal::CaptureStderr();
        EXPECT_EQ(log.write(sentence.data(), sentence.size()), static_cast<int64_t>(sentence.size()));
        log.close();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(std::filesystem::file_size(path), size + sentence.size());
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at < text.size(); at += sentence.size())
            ASSERT_EQ(text.compare(at, sentence.size(), sentence), 0) << "at " << at;
    }
}

} // namespace
