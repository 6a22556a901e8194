/*
 * Gives files, folders of files and a memory ring byte-wise access. FileStream measures its file
 * at open, and in text mode reckons what is left from that size and m_readCount.
 * MultipleFileStream holds a single FileStream and moves it through the sorted file names as each
 * is used up. Fifo stands apart from both: a read and a write index run round a fixed array, and
 * its push and pop calls take the lock.
 */
#include "io/stream.h"

#include "quorra/assert.h"
#include "quorra/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

// ---------------------------------------------------------------------------------
// FileStream

FileStream::FileStream()
    : m_textBuf(m_file.rdbuf())
    , m_text(&m_textBuf)
{
}

FileStream::~FileStream()
{
    // Closing here, and not leaving it to the destructor of m_file, lets checkWrite() report a
    // last flush that fails.
    close();
}

bool FileStream::open()
{
    // The old file is closed before m_writeReported is cleared, so an error in closing it does not
    // use up the one report of the new file.
    close();
    m_readCount = 0;
    m_writeReported = false;
    m_file.open(m_path, m_mode);
    if (!m_file.is_open()) return false;
    if (m_wholeWrites) {
        // The length found at open is the first known whole state; takeBackPartialWrite() cuts the
        // file back to m_wholeSize after a failed write.
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(m_path, ec);
        m_wholeSize = ec ? 0 : static_cast<int64_t>(bytes);
    }
    if (!textMode()) {
        m_file.seekg(0, std::ios::end);
        m_size = static_cast<int64_t>(m_file.tellg());
        m_file.seekg(0, std::ios::beg);
    } else {
        // Count what the file yields after line-end translation, then start over.
        m_textBuf.reset();
        m_text.clear();
        // Reading to the end leaves the end-of-file state on m_text, so it is cleared again before
        // the seek; otherwise good() would be false right after a successful open.
        m_text.ignore(std::numeric_limits<std::streamsize>::max());
        m_size = static_cast<int64_t>(m_text.gcount());
        m_text.clear();
        m_file.clear();
        m_file.seekg(0, std::ios::beg);
        m_textBuf.reset();
    }
    return good();
}

void FileStream::close()
{
    if (!m_file.is_open()) return;
    // Cleared so that checkWrite() names an error of this close and not one left by an earlier
    // call; if none is set, it reports EIO.
    errno = 0;
    m_file.close(); // a failed close sets the failbit
    checkWrite();
}

void FileStream::checkWrite()
{
    // Reports at most once per open, and only for files opened for writing alone: in a file that
    // is also read, the failbit may come from a read.
    if (m_writeReported || !(m_mode & std::ios::out) || (m_mode & std::ios::in) || !m_file.fail()) return;
    m_writeReported = true;
    std::cerr << ("FileStream: writing " + m_path + " failed: " + std::strerror(errno ? errno : EIO) + "\n")
              << std::flush;
}

bool FileStream::good()
{
    return m_file.is_open() && m_file.good() && (!textMode() || m_text.good());
}

int64_t FileStream::available()
{
    if (textMode()) return m_size - m_readCount;
    const auto pos = static_cast<int64_t>(m_file.tellg());
    // A failed stream has no position: nothing can be read from it.
    if (pos < 0) return 0;
    return m_size - pos;
}

int64_t FileStream::write(const char* data, size_t n)
{
    QASSERT(m_mode & std::ios::out);
    errno = 0;
    m_file.write(data, static_cast<std::streamsize>(n));
    // Flushing each write makes a full disk show up in the write that caused it, while the length
    // before that write is still known.
    if (m_wholeWrites && !m_file.fail()) m_file.flush();
    if (m_file.fail()) {
        // Must run before takeBackPartialWrite(), which closes the file and clears the failbit
        // that this check looks at.
        checkWrite();
        if (m_wholeWrites) takeBackPartialWrite();
        return 0;
    }
    if (m_wholeWrites) m_wholeSize += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

void FileStream::takeBackPartialWrite()
{
    // What the disk took of this write is cut off; the file is opened again
    // for appending at the end of the last whole write.
    const bool reported = m_writeReported;
    // Closing comes before the cut because it may still push buffered bytes to the disk. If 30
    // bytes of a failed write reached a file whose whole size was 500, its 530 bytes are cut back
    // to 500.
    m_file.close();
    std::error_code ec;
    std::filesystem::resize_file(m_path, static_cast<std::uintmax_t>(m_wholeSize), ec);
    m_file.clear();
    // trunc is masked out because the earlier whole writes must survive the reopening; m_mode
    // itself keeps it for the next open().
    m_file.open(m_path, (m_mode & ~std::ios::trunc) | std::ios::app);
    m_writeReported = reported;
}

int64_t FileStream::read(char* data, size_t n)
{
    // All or nothing: with 10 bytes left, a request for 16 returns 0 and leaves the 10 unread.
    if (available() < static_cast<int64_t>(n)) return 0;
    std::istream& is = in();
    is.read(data, static_cast<std::streamsize>(n));
    m_readCount += is.gcount();
    return is.gcount();
}

int64_t FileStream::readline(char* data, size_t max, char delim)
{
    QASSERT(m_mode & std::ios::in);
    std::istream& is = in();
    is.getline(data, static_cast<std::streamsize>(max), delim);
    // getline() takes the delimiter from the file but does not store it. For "abc" and a line end,
    // m_readCount grows by 4 while the method returns 3.
    m_readCount += is.gcount();
    return static_cast<int64_t>(max > 0 ? strnlen(data, max) : 0);
}

void FileStream::flush()
{
    errno = 0;
    m_file.flush();
    checkWrite();
}

bool FileStream::rewind()
{
    if (!good()) return false;
    m_file.seekg(0, std::ios::beg);
    m_textBuf.reset();
    // The count goes back together with the position, since available() in text mode depends on
    // it.
    m_readCount = 0;
    return true;
}

// ---------------------------------------------------------------------------------
// MultipleFileStream

MultipleFileStream::MultipleFileStream(const std::string& folder)
    : m_folder(folder)
{
    open();
}

MultipleFileStream::~MultipleFileStream()
{
    m_fileList.clear();
    m_file.close();
}

bool MultipleFileStream::open()
{
    if (m_folder.empty()) return false;
    std::vector<std::string> files = getFilesInFolder(m_folder);
    // Fixes the reading order by plain string comparison, so "log10" is read before "log9".
    std::sort(files.begin(), files.end());
    m_fileList = std::move(files);
    if (m_fileList.empty()) {
        std::cerr << "No files in " << m_folder << std::endl;
        return false;
    }
    m_nextIndex = 0;
    next();
    return true;
}

void MultipleFileStream::close()
{
    m_file.close();
}

void MultipleFileStream::next()
{
    // clang-format off
    QASSERT(!m_fileList.empty() && m_fileList.size()>m_nextIndex);
    // clang-format on
    const std::string& name = m_fileList[m_nextIndex];
    m_file.close();
    m_file.open(filesystem::join(m_folder, name), std::ios::in);
    std::cout << "open " << name << std::endl;
    if (!m_file.good()) std::cerr << "file open error :  " << name << std::endl;
    // The index moves on even if the open failed; otherwise advance() would try the same file
    // again without end.
    ++m_nextIndex;
}

bool MultipleFileStream::advance()
{
    // Exhausted files (also one that failed to open, or an empty one) are passed over,
    // so a reader sees one continuous stream.
    while (m_file.available() <= 0) {
        if (m_nextIndex >= m_fileList.size()) return false;
        next();
    }
    return true;
}

int64_t MultipleFileStream::read(char* data, size_t n)
{
    if (!advance()) return 0;
    return m_file.read(data, n);
}

int64_t MultipleFileStream::readline(char* data, size_t max, char delim)
{
    if (!advance()) {
        // Leaves an empty string for callers that read data as text; with max 0 there is no room
        // even for the terminator.
        if (max > 0) data[0] = '\0';
        return 0;
    }
    return m_file.readline(data, max, delim);
}

bool MultipleFileStream::eos()
{
    // Both conditions are needed: the last file is already counted in m_nextIndex while it is
    // still being read.
    return m_nextIndex == m_fileList.size() && m_file.available() == 0;
}

// ---------------------------------------------------------------------------------
// Fifo

void Fifo::init(size_t size)
{
    // Allocating first keeps the old buffer and indexes intact if new throws. Queued bytes are
    // discarded and no lock is taken, so other threads must not use the ring meanwhile. One slot
    // stays empty: init(8) holds 7 bytes.
    char* buffer = new char[size];
    delete[] m_buffer;
    m_buffer = buffer;
    m_size = size;
    m_read = 0;
    m_write = 0;
}

size_t Fifo::current(size_t i) const
{
    // clang-format off
    QASSERT(m_size>0);
    // clang-format on
    return i % m_size;
}

size_t Fifo::next(size_t i, size_t n) const
{
    // clang-format off
    QASSERT(m_size>0);
    // clang-format on
    return (i + n) % m_size;
}

size_t Fifo::count() const
{
    // The second form covers a write index that has wrapped: with size 8, read 6 and write 2, it
    // gives 2 + 8 - 6 = 4.
    return m_write >= m_read ? m_write - m_read : m_write + m_size - m_read;
}

size_t Fifo::find(char c) const
{
    // The result is an index into the ring, not a distance from the read position; m_write means
    // not found.
    for (size_t i = m_read; i != m_write; i = next(i, 1))
        if (m_buffer[i] == c) return i;
    return m_write;
}

bool Fifo::push(char c)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Filling the last slot would make both indexes equal, which means empty.
    if (next(m_write, 1) == m_read) return false;
    m_buffer[m_write] = c;
    m_write = next(m_write, 1);
    return true;
}

char Fifo::pop()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An empty ring gives 0, the same as a queued zero byte, so callers with binary data must
    // check the count first.
    if (m_read == m_write) return 0;
    const char c = m_buffer[m_read];
    m_read = next(m_read, 1);
    return c;
}

size_t Fifo::push(const char* data, size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (n == 0) return 0;
    // The ring keeps one slot empty: n bytes need n + 1 free slots.
    const size_t freeSlots = m_size - count();
    // With size 8 and 3 bytes queued there are 5 free slots, so 4 more bytes fit and a push of 5
    // is refused whole.
    if (n >= freeSlots) return 0;
    // Splits the copy at the end of the array: with size 8 and write index 6, 4 bytes go to slots
    // 6, 7, 0 and 1, and the index becomes 2.
    const size_t first = std::min(n, m_size - m_write);
    std::memcpy(m_buffer + m_write, data, first);
    std::memcpy(m_buffer, data + first, n - first);
    m_write = next(m_write, n);
    return n;
}

size_t Fifo::pop(char* data, size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Takes all n bytes or none, so a caller never has to handle part of a block.
    if (n == 0 || count() < n) return 0;
    if (n == 1) {
        data[0] = m_buffer[m_read];
        m_read = next(m_read, 1);
        return 1;
    }
    const size_t first = std::min(n, m_size - m_read);
    std::memcpy(data, m_buffer + m_read, first);
    std::memcpy(data + first, m_buffer, n - first);
    m_read = next(m_read, n);
    return n;
}
