// Dense row-major two-dimensional array (ndarray) and the raw-array matrix routines
// that work on plain row-major buffers (element (r, c) of an m x n matrix at r*n + c).
//
// Threading: nothing here locks. Several routines keep a function-static scratch
// array of 16 elements for small intermediates; they are not re-entrant and all
// numeric work runs on one thread (the receiver thread).
#pragma once

#include "quorra/assert.h"
#include "quorra/la/lstsq.h"
#include "quorra/la/pinv.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iomanip>
#include <iostream>
#include <new>
#include <string>

namespace quorra {
namespace detail {

// Text dump shared by ndarray::print and printm. `at(r, c)` gives the element of
// printed line r and printed column c (both zero-based); the labels printed for
// them start at line0 and col0.
template <typename Getter>
void printTable(
    const std::string& name, int lines, int cols, int line0, int col0, bool wide, bool header, Getter at)
{
    std::ostream& os = std::cout;
    os << (name.empty() ? std::string("m") : name) << " : " << lines << " x " << cols << " =" << std::endl;
    const int p = wide ? 16 : 6;
    int w = wide ? 20 : 10;
    if (header) w += 3;
    os << std::setprecision(p);
    if (header) {
        os << std::right << "\t" << std::setw(3) << "\\";
        for (int j = 0; j < cols; ++j) {
            if (j > 0) os << "  ";
            os << std::setw(w) << (col0 + j);
        }
        os << std::endl;
    }
    for (int i = 0; i < lines; ++i) {
        os << std::right << "\t";
        if (header) os << std::setw(3) << (line0 + i);
        for (int j = 0; j < cols; ++j) {
            if (j > 0) os << "  ";
            os << std::setw(w) << at(i, j);
        }
        os << std::endl;
    }
    os.unsetf(std::ios::floatfield);
}

// m*n as an element count; std::bad_array_new_length when negative or too large for int.
inline int elementCount(long long m, long long n)
{
    const long long need = m * n;
    if (need < 0 || need > INT_MAX) throw std::bad_array_new_length();
    return static_cast<int>(need);
}

} // namespace detail
} // namespace quorra

// ---------------------------------------------------------------------------
// ndarray
// ---------------------------------------------------------------------------

// Dense row-major 2-D array. Stored element (r, c) is m_array[r*m_n + c]. With
// m_transposed set the array reads as the transpose of its stored layout: it has m_n
// rows and m_m columns and element (i, j) is m_array[i + j*m_n]; only operator()(i, j),
// isequal, print and size honour the flag, every other member works on the stored
// layout or refuses a transposed array.
//
// The capacity never shrinks: re-dimensioning reuses the buffer while it is large
// enough, so arrays re-dimensioned every epoch stop allocating once they reached
// their largest size. A view (m_borrowed) reads storage owned by someone else, which
// the array never releases or writes through re-dimensioning.
template <typename T> class ndarray {
public:
    int m_size = 0; // elements in use (m_m * m_n)
    int m_m = 0; // rows of the stored layout
    int m_n = 0; // columns of the stored layout
    int m_capacity = 0; // elements the owned buffer was allocated with
    bool m_transposed = false; // read as the transpose of the stored layout
    T* m_array = nullptr; // element buffer (new[] when owned), null when none
    bool m_borrowed = false; // buffer owned by someone else, never released here

    ndarray() = default;

    // m x n array holding a copy of m*n values of src, or zeros when src is null.
    ndarray(int m, int n, const T* src = nullptr)
        : m_size(quorra::detail::elementCount(m, n))
        , m_m(m)
        , m_n(n)
    {
        allocate(m_size, src);
    }

    // 1 x n row vector holding a copy of n values of src, or zeros when src is null.
    explicit ndarray(int n, const T* src = nullptr)
        : ndarray(1, n, src)
    {
    }

    // m x n view over caller storage of at least m*n elements. The storage is read
    // (and may be written through the element operators) but never released; a view
    // is not re-dimensioned.
    static ndarray view(const T* storage, int m, int n)
    {
        ndarray a;
        a.m_m = m;
        a.m_n = n;
        a.m_size = quorra::detail::elementCount(m, n);
        a.m_array = const_cast<T*>(storage);
        a.m_borrowed = true;
        return a;
    }

    ndarray(const ndarray&) = delete; // deep copies go through reset(other)
    ndarray& operator=(const ndarray&) = delete;

    ndarray(ndarray&& other) noexcept { take(other); }

    ndarray& operator=(ndarray&& other) noexcept
    {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    ~ndarray() { release(); }

    // Re-dimensions to m x n; unless keep, the m*n elements in use are zeroed. With keep
    // the old values stay in place in row-major order. Returns m_array.
    T* reset(int m, int n, bool keep = false)
    {
        const int need = quorra::detail::elementCount(m, n);
        if (!canReuse(need) && (need != m_size || !ownsBuffer())) {
            release();
            m_array = new T[need]();
            m_capacity = need;
            m_borrowed = false;
        }
        m_size = need;
        if (!keep) std::fill(m_array, m_array + need, T());
        m_m = m;
        m_n = n;
        return m_array;
    }

    // Re-dimensions to the row vector 1 x n. With exact the buffer is replaced by one
    // of exactly n elements when n differs from m_size; otherwise only when the
    // capacity is too small. Unless keep, the n elements are zeroed.
    void create(int n, bool keep = false, bool exact = false)
    {
        const int need = quorra::detail::elementCount(1, n);
        const bool renew = exact ? need != m_size : m_capacity < need;
        if (renew || (need > 0 && !ownsBuffer())) {
            release();
            m_array = need > 0 ? new T[need]() : nullptr;
            m_capacity = need;
            m_borrowed = false;
        }
        m_size = need;
        m_m = 1;
        m_n = need;
        if (!keep) std::fill(m_array, m_array + need, T());
    }

    // Makes this array an element-wise (deep) copy of other, transposition flag included.
    void reset(const ndarray& other)
    {
        if (this == &other) return;
        const int need = quorra::detail::elementCount(other.m_m, other.m_n);
        if (!canReuse(need) && (need != m_size || !ownsBuffer())) {
            release();
            m_array = new T[need]();
            m_capacity = need;
            m_borrowed = false;
        }
        m_m = other.m_m;
        m_n = other.m_n;
        m_size = need;
        m_transposed = other.m_transposed;
        if (other.m_array)
            std::copy(other.m_array, other.m_array + need, m_array);
        else
            std::fill(m_array, m_array + need, T()); // other was disposed: nothing to copy
    }

    // Releases an owned buffer; the dimensions and m_capacity keep their values, but
    // the next re-dimensioning obtains a new buffer (the members test m_array).
    void dispose()
    {
        release();
        m_array = nullptr;
    }

    T& operator[](int index)
    {
        QASSERT(m_array && index<m_size);
        return m_array[index];
    }
    const T& operator[](int index) const
    {
        QASSERT(m_array && index<m_size);
        return m_array[index];
    }

    // Logical element (i, j), honouring the transposition flag.
    T& operator()(int i, int j) { return m_array[offset(i, j)]; }
    const T& operator()(int i, int j) const { return m_array[offset(i, j)]; }

    // Address of stored element (i, j); not for transposed arrays.
    T* data(int i, int j)
    {
        QASSERT(m_transposed==false && "currently transposed not support");
        QASSERT(i<m_m && j<m_n);
        return m_array + static_cast<std::ptrdiff_t>(i) * m_n + j;
    }
    const T* data(int i, int j) const
    {
        QASSERT(m_transposed==false && "currently transposed not support");
        QASSERT(i<m_m && j<m_n);
        return m_array + static_cast<std::ptrdiff_t>(i) * m_n + j;
    }

    // Address of the first stored element of row r; not for transposed arrays.
    const T* row(int r) const
    {
        QASSERT(m_transposed==false && "currently transposed not support");
        QASSERT(r<m_m);
        return m_array + static_cast<std::ptrdiff_t>(r) * m_n;
    }

    // Writes value into stored rows r0..r1 and stored columns c0..c1 (inclusive);
    // r1 = -1 means the last row, c1 = -1 the last column. The range is clipped to
    // the stored layout; an empty range writes nothing.
    void fill(T value, int r0 = 0, int r1 = -1, int c0 = 0, int c1 = -1)
    {
        if (r1 == -1 || r1 >= m_m) r1 = m_m - 1;
        if (c1 == -1 || c1 >= m_n) c1 = m_n - 1;
        r0 = std::max(r0, 0);
        c0 = std::max(c0, 0);
        if (!m_array) return;
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c)
                m_array[static_cast<std::ptrdiff_t>(r) * m_n + c] = value;
    }

    // True when both arrays have the same logical shape and equal logical elements.
    bool isequal(const ndarray& other) const
    {
        const int nr = size(0), nc = size(1);
        if (nr != other.size(0) || nc != other.size(1)) return false;
        if (nr * nc == 0) return true;
        if (!m_array || !other.m_array) return false;
        for (int i = 0; i < nr; ++i)
            for (int j = 0; j < nc; ++j)
                if (!((*this)(i, j) == other(i, j))) return false;
        return true;
    }

    // Logical rows (dim 0) or columns (dim 1).
    int size(int dim) const
    {
        if (dim == 0) return m_transposed ? m_n : m_m;
        return m_transposed ? m_m : m_n;
    }

    // The larger of the stored dimensions.
    int length() const { return std::max(m_m, m_n); }

    // Number of elements in use.
    int size() const { return m_size; }

    // The rows whose mask element is true, in order, with all columns (untransposed arrays).
    ndarray rows(const ndarray<bool>& rowtf) const
    {
        QASSERT(size(0)==rowtf.length());
        int count = 0;
        for (int i = 0; i < m_m; ++i)
            if (rowtf[i]) ++count;
        ndarray out(count, m_n);
        int k = 0;
        for (int i = 0; i < m_m; ++i) {
            if (!rowtf[i]) continue;
            for (int j = 0; j < m_n; ++j)
                out.m_array[k * m_n + j] = m_array[i * m_n + j];
            ++k;
        }
        return out;
    }

    // Rank of the stored layout (la::rank, exact elimination); not for transposed
    // arrays. Available for the element types of the la routines (double, float).
    template <typename U = T> int rank() const
    {
        QASSERT(m_transposed==false);
        return la::rank<U>(m_array, m_m, m_n);
    }

    // Left division X = A \ B of this array A (m x n) by rhs B (m x k): the n x k
    // solution of A*X = B by la::mldivide, option 'l' for a square A and the SVD
    // least-squares solution ('s') otherwise. Neither operand may be transposed.
    template <typename U = T> ndarray mldivide(const ndarray& rhs) const
    {
        QASSERT(m_transposed==false && rhs.m_transposed==false);
        QASSERT(m_m == rhs.m_m);
        ndarray X(m_n, rhs.m_n);
        la::mldivide<U>(m_array, m_m, m_n, rhs.m_array, X.m_array, rhs.m_n, m_m == m_n ? 'l' : 's');
        return X;
    }

    // Text dump of the logical array on standard output: "<name> : <rows> x <cols> =",
    // then with header an index line, then one line per row. name must not be null.
    void print(const char* name = "", bool wide = false, bool header = false) const
    {
        const std::string title(name);
        quorra::detail::printTable(
            title, size(0), size(1), 0, 0, wide, header, [this](int i, int j) { return (*this)(i, j); });
    }

    // Text dump of stored rows r0..r1 and columns c0..c1 (r1/c1 of -1 or past the end
    // mean the last one); a transposed array prints the transpose of that block. The
    // labels show the stored indices.
    void print(int r0, int r1 = -1, int c0 = 0, int c1 = -1, bool wide = false, const std::string& name = "",
        bool header = false) const
    {
        if (r1 == -1 || r1 >= m_m) r1 = m_m - 1;
        if (c1 == -1 || c1 >= m_n) c1 = m_n - 1;
        const int nr = std::max(r1 - r0 + 1, 0);
        const int nc = std::max(c1 - c0 + 1, 0);
        if (nr * nc > 0) QASSERT(m_array && r0 >= 0 && c0 >= 0);
        auto stored = [this](int r, int c) { return m_array[static_cast<std::ptrdiff_t>(r) * m_n + c]; };
        if (!m_transposed)
            quorra::detail::printTable(
                name, nr, nc, r0, c0, wide, header, [&](int i, int j) { return stored(r0 + i, c0 + j); });
        else
            quorra::detail::printTable(
                name, nc, nr, c0, r0, wide, header, [&](int i, int j) { return stored(r0 + j, c0 + i); });
    }

private:
    bool ownsBuffer() const { return m_array != nullptr && !m_borrowed; }

    // The present buffer can hold need elements (no buffer is needed for none).
    bool canReuse(int need) const { return need == 0 || (ownsBuffer() && m_capacity >= need); }

    std::ptrdiff_t offset(int i, int j) const
    {
        if (!m_transposed) {
            QASSERT(m_array && i<m_m && j<m_n);
            return static_cast<std::ptrdiff_t>(i) * m_n + j;
        }
        QASSERT(m_array && i<m_n && j<m_m);
        return i + static_cast<std::ptrdiff_t>(j) * m_n;
    }

    void allocate(int need, const T* src)
    {
        if (need <= 0) return;
        m_array = new T[need]();
        m_capacity = need;
        if (src) std::copy(src, src + need, m_array);
    }

    void release()
    {
        if (!m_borrowed) delete[] m_array;
        m_array = nullptr;
        m_borrowed = false;
    }

    void take(ndarray& other)
    {
        m_size = other.m_size;
        m_m = other.m_m;
        m_n = other.m_n;
        m_capacity = other.m_capacity;
        m_transposed = other.m_transposed;
        m_array = other.m_array;
        m_borrowed = other.m_borrowed;
        other.m_size = other.m_m = other.m_n = other.m_capacity = 0;
        other.m_transposed = false;
        other.m_array = nullptr;
        other.m_borrowed = false;
    }
};

// ---------------------------------------------------------------------------
// Raw-array routines (row-major buffers, dimensions passed separately). Outputs
// must not overlap inputs: output elements are accumulated in place.
// ---------------------------------------------------------------------------

namespace quorra {
namespace detail {

// Scratch for an intermediate of `count` elements: the routine's function-static
// array when it fits, else a heap array released when this object goes away.
template <typename T> class Scratch {
public:
    Scratch(T* fixed, std::size_t fixedSize, std::size_t count)
        : m_heap(count > fixedSize ? new T[count] : nullptr)
        , m_ptr(m_heap ? m_heap : fixed)
    {
    }
    ~Scratch() { delete[] m_heap; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() const { return m_ptr; }

private:
    T* m_heap;
    T* m_ptr;
};

} // namespace detail
} // namespace quorra

// X (m x nb) = A (m x n) * B (mb x nb).
template <typename T>
void matmulnn(const T* A, unsigned m, unsigned n, const T* B, unsigned mb, unsigned nb, T* X)
{
    QASSERT(n==mb);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < nb; ++j) {
            T s = T();
            for (std::size_t k = 0; k < n; ++k)
                s += A[i * n + k] * B[k * nb + j];
            X[i * nb + j] = s;
        }
}

// X (m x mb) = A (m x n) * B' for B (mb x nb).
template <typename T>
void matmulnt(const T* A, unsigned m, unsigned n, const T* B, unsigned mb, unsigned nb, T* X)
{
    QASSERT(n==nb);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < mb; ++j) {
            T s = T();
            for (std::size_t k = 0; k < n; ++k)
                s += A[i * n + k] * B[j * nb + k];
            X[i * mb + j] = s;
        }
}

// X (n x nb) = A' * B for A (m x n), B (mb x nb).
template <typename T>
void matmultn(const T* A, unsigned m, unsigned n, const T* B, unsigned mb, unsigned nb, T* X)
{
    QASSERT(m==mb);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < nb; ++j) {
            T s = T();
            for (std::size_t k = 0; k < m; ++k)
                s += A[k * n + i] * B[k * nb + j];
            X[i * nb + j] = s;
        }
}

// X (n x n) = A' * A for A (m x n); the upper triangle is computed and mirrored.
template <typename T> void matquad(const T* A, unsigned m, unsigned n, T* X)
{
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) {
            T s = T();
            for (std::size_t k = 0; k < m; ++k)
                s += A[k * n + j] * A[k * n + i];
            X[i * n + j] = s;
        }
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            X[i * n + j] = X[j * n + i];
}

// X (n x n) = A' * B * A for A (m x n), B (m x m). Not re-entrant (static scratch).
template <typename T> void matquad(const T* A, unsigned m, unsigned n, const T* B, T* X)
{
    static T stemp[16];
    quorra::detail::Scratch<T> tmp(stemp, 16, static_cast<std::size_t>(n) * m);
    T* AtB = tmp.get(); // n x m
    matmultn(A, m, n, B, m, m, AtB);
    matmulnn(AtB, n, m, A, m, n, X);
}

// X (n x n) = A' * diag(d) * A for A (m x n), d of m elements. Not re-entrant.
template <typename T> void matquadd(const T* A, unsigned m, unsigned n, const T* d, T* X)
{
    static T stemp[16];
    quorra::detail::Scratch<T> tmp(stemp, 16, static_cast<std::size_t>(n) * m);
    T* DAt = tmp.get(); // n x m: (diag(d) * A)'
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < m; ++k)
            DAt[j * m + k] = d[k] * A[k * n + j];
    matmulnn(DAt, n, m, A, m, n, X);
}

// As matquadd, skipping the elements of A that are exactly zero. Not re-entrant.
template <typename T> void matspquadd(const T* A, unsigned m, unsigned n, const T* d, T* X)
{
    static T stemp[16];
    quorra::detail::Scratch<T> tmp(stemp, 16, static_cast<std::size_t>(n) * m);
    T* DAt = tmp.get(); // n x m: (diag(d) * A)'
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < m; ++k) {
            const T a = A[k * n + j];
            DAt[j * m + k] = a == T(0) ? T(0) : d[k] * a;
        }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            T s = T();
            for (std::size_t k = 0; k < m; ++k) {
                const T a = A[k * n + j];
                if (a != T(0)) s += DAt[i * m + k] * a;
            }
            X[i * n + j] = s;
        }
}

// X (m x m) = A * B * A' for A (m x n), B (n x n). Not re-entrant (static scratch).
template <typename T> void matquadnt(const T* A, unsigned m, unsigned n, const T* B, T* X)
{
    static T stemp[16];
    quorra::detail::Scratch<T> tmp(stemp, 16, static_cast<std::size_t>(m) * n);
    T* AB = tmp.get(); // m x n
    matmulnn(A, m, n, B, n, n, AB);
    matmulnt(AB, m, n, A, m, n, X);
}

// X (m x m) = A * diag(d) * A' for A (m x n), d of n elements. Not re-entrant.
template <typename T> void matquadndt(const T* A, unsigned m, unsigned n, const T* d, T* X)
{
    static T stemp[16];
    quorra::detail::Scratch<T> tmp(stemp, 16, static_cast<std::size_t>(m) * n);
    T* AD = tmp.get(); // m x n
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < n; ++k)
            AD[i * n + k] = A[i * n + k] * d[k];
    matmulnt(AD, m, n, A, m, n, X);
}

// v' * M * v for M (n x n). Not re-entrant (static scratch).
template <typename T> T matmulvtmv(const T* M, unsigned n, const T* v)
{
    static T stmp[16];
    quorra::detail::Scratch<T> tmp(stmp, 16, n);
    T* t = tmp.get(); // M' * v
    for (std::size_t i = 0; i < n; ++i) {
        T s = T();
        for (std::size_t k = 0; k < n; ++k)
            s += M[k * n + i] * v[k];
        t[i] = s;
    }
    T r = T();
    for (std::size_t i = 0; i < n; ++i)
        r += t[i] * v[i];
    return r;
}

// out (m) = M (m x n) * v (n); out must not be v.
template <typename T> void matmulmv(const T* M, unsigned m, unsigned n, const T* v, T* out)
{
    QASSERT(v!=out);
    for (std::size_t i = 0; i < m; ++i) {
        T s = T();
        for (std::size_t k = 0; k < n; ++k)
            s += M[i * n + k] * v[k];
        out[i] = s;
    }
}

// p[0..n-1] = value.
template <typename T> void fill(T* p, unsigned n, T value)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = value;
}

// Matrix norm of the m x n A: opt 1 (the character code, not '1') the largest
// column sum of magnitudes, 2 the largest singular value, 'i' the largest row sum,
// 'f' the Frobenius norm (0 for m < 1); letters in either case. Any other opt
// throws std::invalid_argument("norm::not support options"). Double and float.
template <typename T> T norm(const T* A, int m, int n, char opt);

// Machine-epsilon constants as decimal literals (not 2^-52 and 2^-23).
template <typename T> T eps();
template <> inline double eps<double>()
{
    return 2.2204e-16;
}
template <> inline float eps<float>()
{
    return 1.1921e-07f;
}

// Moves the block of rows r0..r1 and columns c0..c1 (r1/c1 = -1: the last one) of the
// m x n matrix A to its front in row-major order; the rest of A is left as it was.
template <typename T> void slice(T* A, int m, int n, int r0, int r1, int c0, int c1)
{
    if (r1 == -1) r1 = m - 1;
    if (c1 == -1) c1 = n - 1;
    const int mt = r1 - r0 + 1;
    const int nt = c1 - c0 + 1;
    QASSERT(nt<=n && mt<=m);
    QASSERT(r0>=0 && c0>=0 && r1<m && c1<n);
    std::size_t p = 0;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c)
            A[p++] = A[static_cast<std::size_t>(r) * n + c];
}

// Membership of a's elements ('a', or whenever a and b are both row or both column
// vectors), rows ('r', comparing columns start..end) or columns ('c', comparing rows
// start..end; end = -1: the last one) in b. found[i] tells whether element/row/column i
// of a occurs in b and loc[i] (when loc is not null) gives the first match or -1.
// Returns the number found.
inline int ismember(const int* a, int m, int n, const int* b, int mb, int nb, bool* found, int* loc,
    int start, int end, char opt)
{
    int hits = 0;
    auto record = [&](int i, int j) {
        found[i] = j >= 0;
        if (loc) loc[i] = j;
        if (j >= 0) ++hits;
    };
    if ((m == 1 && mb == 1) || (n == 1 && nb == 1) || opt == 'a') {
        const int na = m * n, nbb = mb * nb;
        for (int i = 0; i < na; ++i) {
            int j = 0;
            while (j < nbb && b[j] != a[i])
                ++j;
            record(i, j < nbb ? j : -1);
        }
        return hits;
    }
    QASSERT(opt=='a' || (opt=='r' && n==nb) || (opt=='c' && m==mb));
    if (opt == 'r') {
        if (end == -1) end = n - 1;
        QASSERT(start>=0 && end<n);
        for (int i = 0; i < m; ++i) {
            int match = -1;
            for (int j = 0; j < mb && match < 0; ++j) {
                bool same = true;
                for (int c = start; c <= end && same; ++c)
                    same = a[i * n + c] == b[j * nb + c];
                if (same) match = j;
            }
            record(i, match);
        }
    } else {
        if (end == -1) end = m - 1;
        QASSERT(start>=0 && end<m);
        for (int i = 0; i < n; ++i) {
            int match = -1;
            for (int j = 0; j < nb && match < 0; ++j) {
                bool same = true;
                for (int r = start; r <= end && same; ++r)
                    same = a[r * n + i] == b[r * nb + j];
                if (same) match = j;
            }
            record(i, match);
        }
    }
    return hits;
}

// Deletes the rows listed in idx (ascending; duplicates and indices past the end are
// ignored) from the n rows of `stride` elements in a, moving the kept rows down in
// order. Rows before idx[0] never move; slots after the last kept row keep stale
// contents. Returns the number of rows kept.
template <typename T> int remove(T* a, unsigned n, int* idx, unsigned nidx, unsigned stride)
{
    if (nidx == 0 || idx[0] < 0 || static_cast<unsigned>(idx[0]) >= n) return static_cast<int>(n);
    auto copyRow = [&](std::size_t from, std::size_t to) {
        for (std::size_t s = 0; s < stride; ++s)
            a[to * stride + s] = a[from * stride + s];
    };
    std::size_t write = static_cast<std::size_t>(idx[0]);
    std::size_t read = write + 1;
    for (unsigned i = 1; i < nidx; ++i) {
        if (idx[i] < 0 || static_cast<std::size_t>(idx[i]) < read) continue;
        const std::size_t e = std::min<std::size_t>(static_cast<std::size_t>(idx[i]), n);
        while (read < e)
            copyRow(read++, write++);
        read = e + 1;
        if (e >= n) break;
    }
    while (read < n)
        copyRow(read++, write++);
    return static_cast<int>(write);
}

// Text dump of an m x n matrix on standard output, laid out as ndarray::print.
template <typename T>
void printm(const T* A, std::size_t m, std::size_t n, const std::string& name = "", bool wide = false,
    bool header = false)
{
    quorra::detail::printTable(name, static_cast<int>(m), static_cast<int>(n), 0, 0, wide, header,
        [&](int i, int j) { return A[static_cast<std::size_t>(i) * n + j]; });
}

// Text dump of a vector on standard output: "<name> : 1 x <n> =", then the values
// separated by ", ". With fmt 'g' the values are written with 17 significant digits.
template <typename T> void printv(const T* v, std::size_t n, const std::string& name = "", char fmt = 'g')
{
    std::ostream& os = std::cout;
    os << (name.empty() ? std::string("v") : name) << " : 1 x " << n << " =" << std::endl;
    if (fmt == 'g') os << std::setprecision(17);
    os << "\t";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) os << ", ";
        os << v[i];
    }
    os << std::endl;
    if (fmt == 'g') {
        os << std::setprecision(6);
        os.unsetf(std::ios::floatfield);
    }
}

// The rows of a whose entry in rowtf (one per row) is set, in order, as a new
// array with the same columns; asserts "size(0)==rowtf.length()".
template <typename T> ndarray<T> selectRows(const ndarray<T>& a, const ndarray<bool>& rowtf)
{
    return a.rows(rowtf);
}

extern template class ndarray<double>;
extern template class ndarray<int>;
extern template class ndarray<bool>;
extern template class ndarray<float>;
