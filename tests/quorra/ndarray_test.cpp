/*
 * Exercises the ndarray template with GoogleTest: storage and capacity, moves and borrowed views,
 * transposed reading, block fill, row selection, assertion texts and printed layout. Fields such
 * as m_array, m_capacity and m_size are read directly beside the element operators, so a change in
 * buffer handling shows even when the values are right. Reuse of a buffer is proved by saving
 * m_array before a call and comparing the pointer afterwards. Death tests pass the failed
 * expression through assertion() to get a regular expression, while print tests capture stdout
 * with printed() and usually split it with lines().
 */
#include "quorra/ndarray.h"

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Escapes a literal text for use in a death-test regular expression.
std::string literal(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        // A metacharacter gets a backslash and is then appended as usual, so "size(0)" becomes
        // "size\(0\)".
        if (std::string(".[]{}()\\*+?^$|").find(ch) != std::string::npos) out += '\\';
        out += ch;
    }
    return out;
}

std::string assertion(const std::string& expr)
{
    // The expression has to match the text of the check character for character, spacing included,
    // and so does the relative header path. Only the line number is left open, so that moving code
    // inside the header does not break the death tests.
    return literal("Assertion failed: " + expr + ", file ../include/quorra/ndarray.h, line ") + "[0-9]+";
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, and a final newline adds no empty element: "a\nb\n" gives two
    // entries, and an empty text gives none.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// 2 x 3 array holding 1..6 in row-major order.
ndarray<double> counting23()
{
    const double v[] = { 1, 2, 3, 4, 5, 6 };
    // The constructor has to copy the values, because v is gone once this function returns.
    return ndarray<double>(2, 3, v);
}

TEST(NdarrayTest, DefaultConstructedIsEmpty)
{
    ndarray<double> a;
    EXPECT_EQ(a.m_size, 0);
    EXPECT_EQ(a.m_m, 0);
    EXPECT_EQ(a.m_n, 0);
    EXPECT_EQ(a.m_capacity, 0);
    EXPECT_FALSE(a.m_transposed);
    EXPECT_EQ(a.m_array, nullptr);
    EXPECT_FALSE(a.m_borrowed);
}

TEST(NdarrayTest, ConstructorsCopyOrZeroExactlyTheElementCount)
{
    const int src[] = { 7, 8, 9, 10, 11, 12 };
    ndarray<int> copied(3, 2, src);
    EXPECT_EQ(copied.m_size, 6);
    EXPECT_EQ(copied.m_capacity, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(copied[i], src[i]);
    // Row 2, column 1 of a two-column array is flat index 2 * 2 + 1 = 5, the last source value.
    EXPECT_EQ(copied(2, 1), 12);

    ndarray<double> zeros(2, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(zeros[i], 0.0);

    // A single dimension means a row vector, 1 x n, not a column.
    ndarray<double> row(4);
    EXPECT_EQ(row.m_m, 1);
    EXPECT_EQ(row.m_n, 4);
    EXPECT_EQ(row.m_capacity, 4);
    ndarray<int> rowCopy(3, src);
    EXPECT_EQ(rowCopy.m_m, 1);
    EXPECT_EQ(rowCopy(0, 2), 9);

    // With no elements there is no buffer, yet the other dimension is remembered: 0 x 5 keeps m_n
    // at 5.
    ndarray<double> empty(0, 5);
    EXPECT_EQ(empty.m_array, nullptr);
    EXPECT_EQ(empty.m_n, 5);
    EXPECT_EQ(empty.m_size, 0);
    ndarray<double> emptyRow(0);
    EXPECT_EQ(emptyRow.m_array, nullptr);
    EXPECT_EQ(emptyRow.m_m, 1);

    // A negative dimension has to end in the exception that new[] uses for an invalid length, not
    // in an array with a negative m_size.
    EXPECT_THROW(ndarray<double>(-2, 3), std::bad_array_new_length);
}

TEST(NdarrayTest, ResetReusesCapacityAndNeverShrinks)
{
    ndarray<double> a;
    a.reset(2, 3, false);
    EXPECT_EQ(a.m_capacity, 6);
    EXPECT_EQ(a.m_size, 6);
    double* first = a.m_array;
    for (int i = 0; i < 6; ++i)
        a[i] = i + 1;

    // Two elements fit into the capacity of 6, so the buffer stays and only shape and size change.
    // The return value is the data pointer.
    EXPECT_EQ(a.reset(1, 2, false), first);
    EXPECT_EQ(a.m_capacity, 6);
    EXPECT_EQ(a.m_size, 2);
    EXPECT_EQ(a.m_m, 1);
    EXPECT_EQ(a.m_n, 2);
    // Only the elements in use are zeroed; the rest of the buffer is untouched.
    EXPECT_EQ(first[0], 0.0);
    EXPECT_EQ(first[1], 0.0);
    EXPECT_EQ(first[2], 3.0);
    EXPECT_EQ(first[5], 6.0);

    // Nine elements exceed the capacity of 6, so the buffer is replaced by one of exactly 9. The
    // pointer saved in first must not be read from here on.
    a.reset(3, 3, false);
    EXPECT_EQ(a.m_capacity, 9);
    EXPECT_EQ(a.m_size, 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(a[i], 0.0);

    EXPECT_THROW(a.reset(-1, 2, false), std::bad_array_new_length);
}

TEST(NdarrayTest, ResetWithKeepLeavesValuesInRowMajorOrder)
{
    ndarray<double> a = counting23();
    double* buffer = a.m_array;
    // Both shapes need six elements, so keeping the values takes neither a new buffer nor any
    // copying.
    a.reset(3, 2, true);
    EXPECT_EQ(a.m_array, buffer);
    EXPECT_EQ(a.m_m, 3);
    EXPECT_EQ(a.m_n, 2);
    // Not re-arranged: the row-major sequence 1..6 now reads as 3 x 2.
    EXPECT_EQ(a(0, 1), 2.0);
    // With two columns, (1, 0) is flat index 1 * 2 + 0 = 2 and holds 3; in the former 2 x 3 shape
    // that value stood at (0, 2).
    EXPECT_EQ(a(1, 0), 3.0);
    EXPECT_EQ(a(2, 1), 6.0);
    a.reset(1, 4, true);
    EXPECT_EQ(a(0, 3), 4.0);
    EXPECT_EQ(a.m_capacity, 6);
}

TEST(NdarrayTest, CreateMakesRowVectorsWithOrWithoutExactBuffer)
{
    ndarray<int> a;
    a.create(5);
    EXPECT_EQ(a.m_m, 1);
    EXPECT_EQ(a.m_n, 5);
    EXPECT_EQ(a.m_capacity, 5);
    int* buffer = a.m_array;
    for (int i = 0; i < 5; ++i)
        a[i] = 10 + i;

    // The second argument asks to keep the values, the third for a buffer of exactly the new size.
    a.create(3, true, false); // fits: same buffer, values kept
    EXPECT_EQ(a.m_array, buffer);
    EXPECT_EQ(a.m_capacity, 5);
    EXPECT_EQ(a.m_n, 3);
    EXPECT_EQ(a[2], 12);

    // Exactness is judged against the current m_size of 3, not against the capacity of 5, which is
    // why the larger buffer survives this call.
    a.create(3, false, true); // exact and the size is unchanged: same buffer, zeroed
    EXPECT_EQ(a.m_array, buffer);
    EXPECT_EQ(a[0], 0);

    a.create(2, false, true); // exact and a new size: a buffer of exactly 2
    EXPECT_EQ(a.m_capacity, 2);
    EXPECT_EQ(a.m_size, 2);

    // Even without the exact request, growing from 2 to 4 adds no spare room.
    a.create(4, false, false);
    EXPECT_EQ(a.m_capacity, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a[i], 0);

    EXPECT_THROW(a.create(-1), std::bad_array_new_length);
}

TEST(NdarrayTest, ResetFromOtherIsADeepCopy)
{
    ndarray<double> src = counting23();
    // The flag is set so that the copy can be seen to take it over along with the stored
    // dimensions, which stay 2 and 3.
    src.m_transposed = true;
    ndarray<double> dst(4, 4);
    double* buffer = dst.m_array;
    dst.reset(src);
    EXPECT_EQ(dst.m_array, buffer); // 16 elements suffice for 6
    EXPECT_EQ(dst.m_capacity, 16);
    EXPECT_EQ(dst.m_m, 2);
    EXPECT_EQ(dst.m_n, 3);
    EXPECT_EQ(dst.m_size, 6);
    EXPECT_TRUE(dst.m_transposed);
    EXPECT_TRUE(dst.isequal(src));
    // Writing to the source after the copy would show through in dst if the two shared a buffer.
    src[0] = 100;
    EXPECT_EQ(dst[0], 1.0);

    // One element cannot hold six, so this covers the path where the target has to allocate; the
    // copy also has to carry the 100 just written.
    ndarray<double> small(1, 1);
    small.reset(src);
    EXPECT_EQ(small.m_capacity, 6);
    EXPECT_TRUE(small.isequal(src));
}

TEST(NdarrayTest, DisposedArrayGetsANewBufferWhenRedimensioned)
{
    struct Case {
        const char* what;
        int m, n;
    };
    const Case cases[] = { { "same shape", 2, 3 }, { "smaller", 1, 2 }, { "larger", 3, 3 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ndarray<double> a = counting23();
        // After dispose() the pointer is null, but shape, size and capacity still describe the old
        // buffer. A reset that compared only capacities would find that 2 x 3 and 1 x 2 fit into 6
        // and leave the pointer null, hence the first two cases.
        a.dispose();
        EXPECT_EQ(a.m_array, nullptr);
        EXPECT_EQ(a.m_size, 6);
        EXPECT_EQ(a.m_m, 2);
        EXPECT_EQ(a.m_n, 3);
        EXPECT_EQ(a.m_capacity, 6);
        a.reset(c.m, c.n, false);
        // ASSERT stops the test here, since the loop below would otherwise read through a null
        // pointer.
        ASSERT_NE(a.m_array, nullptr);
        for (int i = 0; i < a.m_size; ++i)
            EXPECT_EQ(a[i], 0.0);
        a(c.m - 1, c.n - 1) = 1; // the whole new buffer is writable

        ndarray<double> b = counting23();
        b.dispose();
        // The requested size equals the stale m_size of 6, so an unchanged size alone must not
        // count as a reason to skip the allocation.
        b.create(6);
        ASSERT_NE(b.m_array, nullptr);
        b[5] = 1;
    }
}

TEST(NdarrayTest, ViewsAreNeverReleasedOrOverwritten)
{
    static const float table[] = { 1.5f, 2.5f, 3.5f, 4.5f };
    {
        auto v = ndarray<float>::view(table, 2, 2);
        EXPECT_TRUE(v.m_borrowed);
        EXPECT_EQ(v.m_array, table);
        EXPECT_EQ(v(1, 0), 3.5f);
        // On a view, dispose() only forgets the pointer; the table has static storage and must
        // never be passed to delete.
        v.dispose();
        EXPECT_EQ(v.m_array, nullptr);
    }
    double storage[] = { 1, 2, 3 };
    {
        auto v = ndarray<double>::view(storage, 1, 3);
        EXPECT_EQ(v[2], 3.0);
        // The borrowed flag has to travel with the pointer. Without it, the destructor of moved
        // would try to free the stack array storage.
        ndarray<double> moved(std::move(v));
        EXPECT_TRUE(moved.m_borrowed);
        EXPECT_EQ(v.m_array, nullptr);
    } // destruction of a view: storage stays (ASan would report a bad delete)
    EXPECT_EQ(storage[0], 1.0);
    EXPECT_EQ(storage[2], 3.0);
    EXPECT_EQ(table[3], 4.5f);
}

TEST(NdarrayTest, MoveTransfersTheBuffer)
{
    ndarray<double> a = counting23();
    double* buffer = a.m_array;
    std::vector<ndarray<double>> list;
    list.push_back(std::move(a));
    list.emplace_back(5, 5); // growth moves the first element
    EXPECT_EQ(list[0].m_array, buffer);
    // The moved-from array holds no pointer and no capacity, so its destructor cannot release the
    // buffer that the list now owns.
    EXPECT_EQ(a.m_array, nullptr);
    EXPECT_EQ(a.m_capacity, 0);

    // The target already owns a 1 x 1 buffer, so the assignment is tested over an existing
    // allocation and not only on an empty array.
    ndarray<double> b(1, 1);
    b = std::move(list[0]);
    EXPECT_EQ(b.m_array, buffer);
    EXPECT_EQ(b(1, 2), 6.0);
}

TEST(NdarrayTest, TransposedArrayReadsAsItsTranspose)
{
    const double v[] = { 1, 2, 3, 4, 5, 6 }; // stored 3 x 2
    ndarray<double> t(3, 2, v);
    // The flag alters only how indices are read: the data stays in place, m_m and m_n remain 3 and
    // 2, and size() reports them swapped.
    t.m_transposed = true;
    EXPECT_EQ(t.size(0), 2);
    EXPECT_EQ(t.size(1), 3);
    EXPECT_EQ(t.length(), 3);
    EXPECT_EQ(t(0, 1), 3.0); // stored (1, 0)
    // Stored rows are two wide, so logical (i, j) lies at j * 2 + i; for example (1, 2) reads
    // v[5], which is 6.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(t(i, j), v[j * 2 + i]);

    // The 2 x 3 array of the same logical values equals it; a changed value does not.
    const double w[] = { 1, 3, 5, 2, 4, 6 };
    ndarray<double> plain(2, 3, w);
    // The two buffers hold the values in different orders, so equality has to go through logical
    // indices; comparing the memory blocks would fail.
    EXPECT_TRUE(plain.isequal(t));
    EXPECT_TRUE(t.isequal(plain));
    plain(1, 2) = 7;
    EXPECT_FALSE(plain.isequal(t));
    // Here the buffer matches t exactly, but without the flag it reads as 3 x 2 and not as 2 x 3.
    ndarray<double> stored(3, 2, v);
    EXPECT_FALSE(stored.isequal(t)); // shape differs
}

TEST(NdarrayTest, FillWritesTheStoredBlock)
{
    ndarray<bool> mask(3, 4);
    // Arguments are first row, last row, first column and last column, both ends included. A last
    // index of -1 means up to the end, so this sets rows 1..2 and columns 2..3.
    mask.fill(true, 1, -1, 2, -1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(mask(r, c), r >= 1 && c >= 2) << r << "," << c;

    ndarray<double> a(3, 4);
    a.m_transposed = true;
    a.fill(2.0, 0, 0, 1, 2); // stored row 0, stored columns 1..2
    // The flag is cleared before reading back, because fill works on stored positions while
    // operator() would swap the indices.
    a.m_transposed = false;
    EXPECT_EQ(a(0, 0), 0.0);
    EXPECT_EQ(a(0, 1), 2.0);
    EXPECT_EQ(a(0, 2), 2.0);
    EXPECT_EQ(a(0, 3), 0.0);
    EXPECT_EQ(a(1, 1), 0.0);

    // First row 2 lies after last row 1, so nothing may be written.
    a.fill(9.0, 2, 1); // empty range
    for (int i = 0; i < 12; ++i)
        EXPECT_NE(a[i], 9.0);
    a.fill(5.0);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(a[i], 5.0);
}

TEST(NdarrayTest, RowsSelectsByMaskInOrder)
{
    const int v[] = { 0, 1, 10, 11, 20, 21, 30, 31 };
    // Row k holds 10k and 10k + 1, so each value shows which row it came from.
    ndarray<int> a(4, 2, v);
    const bool tf[] = { false, true, false, true };
    ndarray<bool> mask(4, tf);
    ndarray<int> r = a.rows(mask);
    const int want[] = { 10, 11, 30, 31 };
    ndarray<int> expected(2, 2, want);
    EXPECT_TRUE(r.isequal(expected));

    const bool none[] = { false, false, false, false };
    // A mask that selects nothing gives 0 x 2: the column count survives.
    ndarray<int> empty = a.rows(ndarray<bool>(4, none));
    EXPECT_EQ(empty.m_m, 0);
    EXPECT_EQ(empty.m_n, 2);
}

TEST(NdarrayDeathTest, AssertionsNameTheFailedCheck)
{
    // The threadsafe style runs the test binary again for each death check, so the statements
    // above that check are repeated in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ndarray<double> a = counting23();
    EXPECT_DEATH(a[6], assertion("m_array && index<m_size"));
    EXPECT_DEATH(a(2, 0), assertion("m_array && i<m_m && j<m_n"));
    // Flat index 3 would still lie inside the buffer, so only the check of each single dimension
    // can catch this access.
    EXPECT_DEATH(a(0, 3), assertion("m_array && i<m_m && j<m_n"));
    EXPECT_DEATH(a.data(2, 0), assertion("i<m_m && j<m_n"));
    EXPECT_DEATH(a.row(2), assertion("r<m_m"));
    const bool tf[] = { true, false, true };
    EXPECT_DEATH(a.rows(ndarray<bool>(3, tf)), assertion("size(0)==rowtf.length()"));

    ndarray<double> t = counting23();
    t.m_transposed = true; // reads as 3 x 2
    EXPECT_EQ(t(2, 1), 6.0);
    // Logical column 2 maps to stored row 2, and only two rows are stored, so j<m_m fails.
    EXPECT_DEATH(t(0, 2), assertion("m_array && i<m_n && j<m_m"));
    EXPECT_DEATH(t.data(0, 0), assertion("m_transposed==false && \"currently transposed not support\""));
    EXPECT_DEATH(t.row(0), assertion("m_transposed==false && \"currently transposed not support\""));

    ndarray<double> d = counting23();
    d.dispose();
    // m_size is still 6 after dispose(), so index 0 passes the range part and the null pointer is
    // what trips the check.
    EXPECT_DEATH(d[0], assertion("m_array && index<m_size"));
    EXPECT_DEATH(d(0, 0), assertion("m_array && i<m_m && j<m_n"));
}

// Returns what f writes to stdout. GoogleTest allows one capture at a time, so f must not start
// another, and it has to return normally or the capture stays open.
std::string printed(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(NdarrayPrintTest, WholeArrayLayout)
{
    // One third has no finite decimal form, so it shows how many digits the normal and the wide
    // layout print.
    const double v[] = { 1, 2.5, -3, 4, 5, 1.0 / 3 };
    ndarray<double> a(2, 3, v);
    struct Case {
        const char* name;
        bool wide, header;
        std::vector<std::string> want;
    };
    // An empty name is printed as "m". The padding is part of the expected text, so a changed
    // field width fails these cases.
    const std::vector<Case> cases = {
        { "", false, false,
            { "m : 2 x 3 =", "\t         1         2.5          -3",
                "\t         4           5    0.333333" } },
        { "A", false, true,
            { "A : 2 x 3 =", "\t  \\            0              1              2",
                "\t  0            1            2.5             -3",
                "\t  1            4              5       0.333333" } },
        { "W", true, false,
            { "W : 2 x 3 =", "\t                   1                   2.5                    -3",
                "\t                   4                     5    0.3333333333333333" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(printed([&] { a.print(c.name, c.wide, c.header); })), c.want);
    }
    // The float notation returns to the default afterwards.
    std::cout << std::fixed;
    printed([&] { a.print(); });
    // The stream was set to fixed beforehand, so an empty floatfield proves that print() clears
    // the notation itself and does not put back the caller's.
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fmtflags());
    // std::cout is shared by the whole test program, so the precision goes back to the stream
    // default of six.
    std::cout << std::setprecision(6);
}

TEST(NdarrayPrintTest, WholePrintOfTransposedAndIntegerArrays)
{
    const int v[] = { 1, 2, 3, 4, 5, 6 };
    ndarray<int> t(3, 2, v);
    // The stored rows 1 2, 3 4 and 5 6 have to come out as columns.
    t.m_transposed = true;
    EXPECT_EQ(lines(printed([&] { t.print("T"); })),
        (std::vector<std::string> {
            "T : 2 x 3 =", "\t         1           3           5", "\t         2           4           6" }));
    const bool tf[] = { true, false };
    ndarray<bool> mask(2, tf);
    EXPECT_EQ(lines(printed([&] { mask.print(); })),
        (std::vector<std::string> { "m : 1 x 2 =", "\t         1           0" }));
    EXPECT_THROW(t.print(nullptr), std::logic_error);
}

TEST(NdarrayPrintTest, RangedPrintClipsAndLabelsStoredIndices)
{
    std::vector<double> v(12);
    for (int i = 0; i < 12; ++i)
        v[i] = i; // stored 3 x 4, element (r, c) = 4r + c
    ndarray<double> a(3, 4, v.data());
    struct Case {
        const char* what;
        bool transposed;
        int r0, r1, c0, c1;
        bool header;
        std::vector<std::string> want;
    };
    // Ranges include both ends and count stored rows and columns. In the first case last row 3 is
    // clipped to 2, and the final value is 4 * 2 + 3 = 11. In the transposed case stored rows 1..2
    // run across and stored columns 0..1 run down, so the first line shows 4 and 8.
    const std::vector<Case> cases = {
        { "r1 one past the end", false, 1, 3, 2, -1, true,
            { "m : 2 x 2 =", "\t  \\            2              3", "\t  1            6              7",
                "\t  2           10             11" } },
        { "no header", false, 0, 0, 1, 2, false, { "m : 1 x 2 =", "\t         1           2" } },
        { "transposed block", true, 1, 2, 0, 1, true,
            { "m : 2 x 2 =", "\t  \\            1              2", "\t  0            4              8",
                "\t  1            5              9" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.m_transposed = c.transposed;
        EXPECT_EQ(lines(printed([&] { a.print(c.r0, c.r1, c.c0, c.c1, false, "", c.header); })), c.want);
    }
    // The last case left the flag set; without clearing it the title would not read 3 x 4.
    a.m_transposed = false;
    EXPECT_EQ(lines(printed([&] { a.print(0, -1, 0, -1, false, "B", false); }))[0], "B : 3 x 4 =");
}

} // namespace

TEST(NdarrayTest, SelectRowsAndElementCount)
{
    // A state description: {index, kind, 0, PRN, slot, 0}; keep the ambiguity rows.
    const int v[] = { 0, 30, 0, 0, 0, 0, 1, 16, 0, 5, 1, 0, 2, 17, 0, 5, 1, 0, 3, 17, 0, 9, 2, 0 };
    ndarray<int> a(4, 6, v);
    bool tf[4];
    for (int i = 0; i < 4; ++i)
        tf[i] = a(i, 1) == 17;
    // Column 1 is 17 in rows 2 and 3, so those two remain in their old order and r(1, 3) is the 9
    // from source row 3.
    ndarray<int> r = selectRows(a, ndarray<bool>(4, tf));
    ASSERT_EQ(r.size(0), 2);
    ASSERT_EQ(r.size(1), 6);
    EXPECT_EQ(r.size(), 12);
    EXPECT_EQ(r(0, 0), 2);
    EXPECT_EQ(r(1, 3), 9);
    EXPECT_EQ(a.size(), 24);
    EXPECT_EQ(ndarray<double>().size(), 0);
}

TEST(NdarrayDeathTest, SelectRowsNeedsOneMaskEntryPerRow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ndarray<int> a(3, 2);
    const bool tf[] = { true, false };
    // The pattern only has to occur somewhere in the error output, so the expression alone is
    // enough and the file path is not tied down here.
    EXPECT_DEATH(selectRows(a, ndarray<bool>(2, tf)), "size\\(0\\)==rowtf.length\\(\\)");
}
