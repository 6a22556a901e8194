#!/usr/bin/python3
"""SciPy side of the MAT-file oracle tests.

  matoracle.py dump FILE              print every variable of FILE as loaded by scipy.io.loadmat
  matoracle.py write FILE [compress]  write a file of every kind with scipy.io.savemat (format 5)

Dump format, shared with matdump.h and matoracle.m: one line per array,
  <name> <class> <M>x<N>[x...][ complex] : <values, column-major>
children of cells and structs follow on lines indented by two more spaces, named "-";
a struct line ends with "fields a,b"; sparse values are "row,col,value" (zero-based).
Floating values are printed with %.17g (nan, inf, -inf), integers in full, char
arrays as their code units, complex values as "re,im".
"""
import sys

import numpy as np
import scipy.io
import scipy.sparse

FLOAT_CLASSES = {np.dtype(np.float64): "double", np.dtype(np.float32): "single",
                 np.dtype(np.complex128): "double", np.dtype(np.complex64): "single"}
INT_CLASSES = {np.dtype(t): np.dtype(t).name for t in
               (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64)}


def fmt_float(v):
    v = float(v)
    if np.isnan(v):
        return "nan"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    return "%.17g" % v


def shape_text(shape):
    return "x".join(str(d) for d in shape)


def column_major(a):
    return [a[np.unravel_index(k, a.shape, order="F")] for k in range(a.size)]


def dump(name, x, indent, out, cls=None):
    """cls: the MATLAB class when known (top-level variables), else taken from the dtype."""
    if scipy.sparse.issparse(x):
        coo = x.tocoo()
        cplx = np.iscomplexobj(coo.data)
        entries = sorted(zip(coo.col.tolist(), coo.row.tolist(), coo.data.tolist()))
        vals = []
        for c, r, v in entries:
            v = "%s,%s" % (fmt_float(v.real), fmt_float(v.imag)) if cplx else fmt_float(v)
            vals.append("%d,%d,%s" % (r, c, v))
        out.append("%s%s sparse %s%s :%s" % (indent, name, shape_text(x.shape), " complex" if cplx else "",
                                            "".join(" " + v for v in vals)))
    elif x.dtype.names is not None:
        fields = list(x.dtype.names)
        out.append("%s%s struct %s fields %s" % (indent, name, shape_text(x.shape), ",".join(fields)))
        for e in column_major(x):
            for f in fields:
                dump("-", e[f], indent + "  ", out)
    elif x.dtype == object:
        out.append("%s%s cell %s" % (indent, name, shape_text(x.shape)))
        for e in column_major(x):
            dump("-", e, indent + "  ", out)
    elif x.dtype.kind == "U":
        units = [ord(ch) if ch else 0 for ch in column_major(x)]
        out.append("%s%s char %s :%s" % (indent, name, shape_text(x.shape), "".join(" %d" % u for u in units)))
    elif x.dtype in FLOAT_CLASSES or x.dtype in INT_CLASSES:
        # Values are stored possibly narrower than their class (a double holding 8-bit
        # integers): printed the way the class prints them.
        cls = cls or FLOAT_CLASSES.get(x.dtype) or INT_CLASSES[x.dtype]
        cplx = x.dtype.kind == "c"
        if cls in ("double", "single"):
            fmt = fmt_float
        else:
            def fmt(v):
                return str(int(v))
        vals = ["%s,%s" % (fmt(v.real), fmt(v.imag)) if cplx else fmt(v) for v in column_major(x)]
        out.append("%s%s %s %s%s :%s" % (indent, name, cls, shape_text(x.shape),
                                       " complex" if cplx else "", "".join(" " + v for v in vals)))
    else:
        raise SystemExit("matoracle.py: unexpected array %s of dtype %s" % (name, x.dtype))


def dump_file(path):
    # mat_dtype=False: SciPy 1.10 casts complex values to real with mat_dtype=True.
    loaded = scipy.io.loadmat(path, mat_dtype=False, squeeze_me=False, chars_as_strings=False,
                              struct_as_record=True)
    out = []
    for name, shape, cls in scipy.io.whosmat(path):
        x = loaded[name]
        before = len(out)
        dump(name, x, "", out, cls)
        got = out[before].split()[1]
        # whosmat gives char arrays one dimension: their shapes are not compared.
        if got != cls or (cls != "char" and tuple(x.shape) != tuple(shape)):
            raise SystemExit("matoracle.py: whosmat says %s %s %s, loadmat gave %s %s"
                             % (name, cls, shape, got, x.shape))
    print("\n".join(out))


def struct_array(shape, fields, values):
    s = np.empty(shape, dtype=[(f, object) for f in fields])
    for k, idx in enumerate(np.ndindex(*shape)):
        for f in fields:
            s[idx][f] = values(k, f)
    return s


def write_file(path, compress):
    cell = np.empty((1, 3), dtype=object)
    cell[0, 0] = np.array([[1.0, 2.0]])
    cell[0, 1] = np.array([[7]], dtype=np.int16)
    inner = np.empty((1, 1), dtype=object)
    inner[0, 0] = np.array([[3.5]])
    cell[0, 2] = inner
    variables = {
        "d": np.array([[1.5, np.nan, np.inf], [-np.inf, -0.0, 1e300]]),
        "s32": np.array([[0.25, -3.0]], dtype=np.float32),
        "i8": np.array([[-128, 127]], dtype=np.int8),
        "u8": np.array([[0, 255]], dtype=np.uint8),
        "i16": np.array([[-32768]], dtype=np.int16),
        "u16": np.array([[65535, 1]], dtype=np.uint16),
        "i32": np.array([[-2147483648], [5]], dtype=np.int32),
        "u32": np.array([[4000000000]], dtype=np.uint32),
        "i64": np.array([[-2 ** 62, 3]], dtype=np.int64),
        "u64": np.array([[2 ** 64 - 1]], dtype=np.uint64),
        "z": np.array([[1 + 2j, np.nan - 4j]]),
        "zs": np.array([[1.5 - 2j]], dtype=np.complex64),
        "txt": "hello",
        "c": cell,
        "st": {"a": 1.0, "bb": np.array([[1.0, 2.0]])},
        "st23": struct_array((2, 3), ["p", "q"],
                             lambda k, f: np.array([[k + (0.5 if f == "q" else 0.0)]])),
        "sp0": scipy.sparse.csc_matrix((3, 4)),
        "sp1": scipy.sparse.csc_matrix(([4.5], ([2], [1])), shape=(3, 4)),
        "spm": scipy.sparse.csc_matrix(([1.0, -2.0, 3.5], ([0, 4, 2], [0, 0, 3])), shape=(5, 6)),
        "after": np.array([[42.0]]),
    }
    scipy.io.savemat(path, variables, format="5", do_compression=compress, oned_as="row")


def main(argv):
    if len(argv) >= 3 and argv[1] == "dump":
        dump_file(argv[2])
    elif len(argv) >= 3 and argv[1] == "write":
        write_file(argv[2], len(argv) > 3 and argv[3] == "compress")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
