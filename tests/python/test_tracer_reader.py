"""The Python module: the tables as numpy arrays, its failures, and its life
in its host's process: beside h5py, across fork, under signals."""
import ctypes
import gc
import importlib.metadata
import importlib.util
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import h5py
import numpy as np
import pytest

import tracer_reader

FIELDS = ("xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity",
          "density", "temperature", "mach", "B", "div_v", "rot_v")


def write_snapshot(path, snapshot, entries, dtype="<f4", **storage):
    """A snapshot whose entry i of field j is snapshot * 100000 + j * 1000 + i."""
    with h5py.File(path, "w") as f:
        for j, name in enumerate(FIELDS):
            values = snapshot * 100000 + j * 1000 + np.arange(entries, dtype=np.float64)
            f.create_dataset(name, data=values.astype(dtype), **storage)


@pytest.fixture
def pair(tmp_path):
    first, second = tmp_path / "tracers_015_0.h5", tmp_path / "tracers_016_0.h5"
    write_snapshot(first, 0, 5000, dtype=">f8")
    write_snapshot(second, 1, 5000, chunks=(700,), compression="gzip", shuffle=True)
    return first, second


@pytest.fixture(scope="module")
def slow_pair(tmp_path_factory):
    """A pair that one worker reads for half a second or so: 3M tracers in
    h5py's gzip chunks (2M read in under 0.3 s on a fast machine)."""
    directory = tmp_path_factory.mktemp("slow")
    first, second = directory / "a.h5", directory / "b.h5"
    write_snapshot(first, 0, 3_000_000, chunks=(65536,), compression="gzip")
    write_snapshot(second, 1, 3_000_000, chunks=(65536,), compression="gzip")
    tracer_reader.read_pair(first, second, threads=1)  # the files' pages, read once
    return first, second


def run_script(script, *args, env=None, timeout=120):
    """Runs a script in a Python of its own: a hang fails within `timeout`."""
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                          text=True, env=env or os.environ, timeout=timeout)


def test_reads_every_field_as_h5py_reads_it(pair):
    first, second = pair
    tables = tracer_reader.read_pair(str(first), second)  # str and os.PathLike alike
    assert tracer_reader.FIELDS == FIELDS
    for path, table in zip(pair, tables):
        assert tuple(table) == FIELDS
        with h5py.File(path, "r") as f:
            for name in FIELDS:
                assert table[name].dtype == np.float32
                assert table[name].shape == (5000,)
                np.testing.assert_array_equal(table[name], f[name][:].astype(np.float32))


def test_reads_the_fields_asked_in_their_order_with_the_limit(pair):
    first, second = tracer_reader.read_pair(*pair, fields=["mach", "xcoord"], limit=7, threads=3)
    assert list(first) == ["mach", "xcoord"]
    np.testing.assert_array_equal(second["mach"], 100000 + 8000 + np.arange(7, dtype=np.float32))


@pytest.mark.parametrize("entries, expected", [
    (slice(699, 1401), slice(699, 1401)), ((699, 1401), slice(699, 1401)),
    (slice(None, 10), slice(0, 10)), (slice(4990, None), slice(4990, 5000)),
    (slice(-10, None), slice(4990, 5000)), (slice(-5000, -4999), slice(0, 1)),
    (slice(2500, 2500), slice(2500, 2500)), (slice(0, 5000, 1), slice(0, 5000))])
def test_reads_a_range_of_entries_as_numpy_slices_them(pair, entries, expected):
    tables = tracer_reader.read_pair(*pair, entries=entries)
    one = tracer_reader.read_snapshot(pair[1], fields=["mach"], entries=entries)
    assert list(one) == ["mach"]
    np.testing.assert_array_equal(one["mach"], tables[1]["mach"])
    for path, table in zip(pair, tables):
        with h5py.File(path, "r") as f:
            for name in FIELDS:
                np.testing.assert_array_equal(table[name], f[name][expected].astype(np.float32))


def test_reads_one_snapshot_as_h5py_reads_it(pair):
    table = tracer_reader.read_snapshot(pair[0])
    assert tuple(table) == FIELDS
    with h5py.File(pair[0], "r") as f:
        for name in FIELDS:
            np.testing.assert_array_equal(table[name], f[name][:].astype(np.float32))
    assert tracer_reader.read_snapshot(pair[1], limit=3)["B"].shape == (3,)


@pytest.mark.parametrize("entries, error, words", [
    (slice(10, 5001), tracer_reader.ReadError, "holds 5000 entries, fewer than the 5001 to read"),
    (slice(30, 20), tracer_reader.ReadError, "Entries 30 to 20 of dataset \"xcoord\""),
    (slice(-6000, None), tracer_reader.ReadError, "are no range of its 5000 entries"),
    (slice(0, 10, 2), ValueError, "no step"),
    ([0, 10], TypeError, "a slice or a (start, stop) pair"),
    ((1, 2, 3), TypeError, "a slice or a (start, stop) pair")])
def test_refuses_a_range_the_fields_do_not_hold(pair, entries, error, words):
    with pytest.raises(error) as raised:
        tracer_reader.read_pair(*pair, entries=entries)
    assert words in str(raised.value)


def test_a_range_and_a_limit_are_one_too_many(pair):
    with pytest.raises(ValueError, match="entries and limit"):
        tracer_reader.read_snapshot(pair[0], entries=(0, 5), limit=3)


STORED_TYPES = ("<f4", ">f4", "<f8", ">f8", "<f2", ">f2", "|i1", "|u1", "<i2", ">u2", "<i4",
                ">i4", "<u4", "<i8", ">i8", "<u8", ">u8")


def stored_values(dtype, entries, seed):
    """Values of every kind the type holds: NaNs, infinities, subnormals and
    -0 of floats, the whole range of integers (identifiers past 2**53)."""
    rng, dtype = np.random.default_rng(seed), np.dtype(dtype)
    if dtype.kind == "f":
        values = rng.standard_normal(entries) * 1e3
        values[:7] = [np.nan, -np.nan, -np.inf, np.inf, -0.0, 1e-40, 3e-8]
        return values.astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, entries, dtype=dtype.newbyteorder("="),
                        endpoint=True).astype(dtype)


def write_stored_types(path, seed, **storage):
    with h5py.File(path, "w") as f:
        for i, dtype in enumerate(STORED_TYPES):
            f.create_dataset(f"t{i}", data=stored_values(dtype, 5000, seed + i), **storage)
        # Integers of 12 bits in two bytes, which the library converts.
        packed = h5py.h5t.STD_I16LE.copy()
        packed.set_precision(12)
        space = h5py.h5s.create_simple((5000,))
        h5py.h5d.create(f.id, b"packed", packed, space).write(
            h5py.h5s.ALL, h5py.h5s.ALL, stored_values("<i2", 5000, seed) >> 4)


@pytest.mark.parametrize("storage", [{}, {"chunks": (700,), "compression": "gzip", "shuffle": True}],
                         ids=["contiguous", "gzip-chunks"])
@pytest.mark.parametrize("dtype", [None, np.float32, np.float64, "float64", "stored"])
def test_reads_every_stored_type_as_h5py_converts_it(tmp_path, storage, dtype):
    paths = tmp_path / "a.h5", tmp_path / "b.h5"
    for seed, path in enumerate(paths):
        write_stored_types(path, 100 * seed, **storage)
    names = [f"t{i}" for i in range(len(STORED_TYPES))] + ["packed"]
    tables = tracer_reader.read_pair(*paths, fields=names, dtype=dtype, entries=(650, 4321))
    for path, table in zip(paths, tables):
        with h5py.File(path, "r") as f:
            for name in names:
                stored = f[name].dtype
                wanted = stored.newbyteorder("=") if dtype == "stored" else np.dtype(dtype or "f4")
                assert table[name].dtype == wanted and table[name].dtype.isnative, name
                expected = f[name].astype(wanted)[650:4321]
                bits = np.dtype(f"u{wanted.itemsize}")
                np.testing.assert_array_equal(table[name].view(bits), expected.view(bits),
                                              err_msg=name)


def test_identifiers_come_out_exact_in_their_stored_type(tmp_path):
    ids = (2**40 + np.random.default_rng(1).permutation(1000)).astype("<i8")
    with h5py.File(tmp_path / "ids.h5", "w") as f:
        f["ids"] = ids
    assert np.unique(tracer_reader.read_snapshot(tmp_path / "ids.h5", fields=["ids"])["ids"]).size == 1
    table = tracer_reader.read_snapshot(tmp_path / "ids.h5", fields=["ids"], dtype="stored")
    assert table["ids"].dtype == np.int64
    np.testing.assert_array_equal(table["ids"], ids)


@pytest.mark.parametrize("dtype, error, words", [
    (np.int32, ValueError, "dtype is None or numpy.float32"),
    ("<u8", ValueError, "dtype is None or numpy.float32"),
    ("strored", TypeError, "data type 'strored' not understood")])
def test_refuses_a_dtype_it_does_not_make(pair, dtype, error, words):
    with pytest.raises(error, match=words):
        tracer_reader.read_snapshot(pair[0], dtype=dtype)


def test_a_pair_in_its_stored_types_must_store_each_field_in_one(pair):
    with pytest.raises(tracer_reader.ReadError) as raised:
        tracer_reader.read_pair(*pair, dtype="stored")
    assert str(raised.value) == (f'Dataset "xcoord" in snapshot file "{pair[1]}" stores values of '
                                 '<f4, where the first snapshot\'s are <f8: a pair read in its '
                                 'stored types must store each field in one')
    first, second = tracer_reader.read_pair(*pair, dtype=np.float64)
    assert first["xcoord"].dtype == second["xcoord"].dtype == np.float64


@pytest.mark.parametrize("storage", [
    {}, {"chunks": (700, 3), "compression": "gzip"},
    {"chunks": (700, 1), "compression": "gzip", "shuffle": True}, {"chunks": (64, 2)}],
    ids=["contiguous", "row-chunks", "column-chunks", "chunks-across"])
@pytest.mark.parametrize("dtype", [None, np.float64, "stored"])
@pytest.mark.parametrize("entries", [None, (650, 4321), (4999, 5000)])
def test_reads_fields_of_two_dimensions_as_h5py_slices_them(tmp_path, storage, dtype, entries):
    paths = tmp_path / "a.h5", tmp_path / "b.h5"
    for seed, path in enumerate(paths):
        rng = np.random.default_rng(seed)
        with h5py.File(path, "w") as f:
            f["xcoord"] = rng.standard_normal(5000).astype("<f4")
            f.create_dataset("pos", data=rng.standard_normal((5000, 3)), **storage)
            f.create_dataset("ids", data=rng.integers(0, 2**62, (5000, 3)).astype(">i8"), **storage)
    rows = slice(*entries) if entries else slice(None)
    tables = tracer_reader.read_pair(*paths, fields=["pos", "xcoord", "ids"], dtype=dtype,
                                     entries=entries)
    for path, table in zip(paths, tables):
        with h5py.File(path, "r") as f:
            for name in table:
                wanted = f[name].dtype.newbyteorder("=") if dtype == "stored" else np.dtype(dtype or "f4")
                expected = f[name].astype(wanted)[rows]
                assert table[name].dtype == wanted and table[name].shape == expected.shape, name
                assert table[name].flags["C_CONTIGUOUS"]
                np.testing.assert_array_equal(table[name], expected, err_msg=name)


def test_a_damaged_chunk_of_rows_names_its_entries(tmp_path):
    path = tmp_path / "rows.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("pos", data=np.random.default_rng(5).standard_normal((5000, 3)),
                         chunks=(700, 3), compression="gzip")
        at = f["pos"].id.get_chunk_info(2).byte_offset
    data = bytearray(path.read_bytes())
    data[at + 5:at + 25] = b"\xff" * 20
    path.write_bytes(data)
    with pytest.raises(tracer_reader.ReadError) as raised:
        tracer_reader.read_snapshot(path, fields=["pos"])
    assert str(raised.value) == (f'Dataset "pos" in snapshot file "{path}" has a damaged chunk for '
                                 'entries 1400 to 2099: its compressed data is corrupt: the file '
                                 'is damaged')


@pytest.mark.parametrize("write, words", [
    (lambda f: f.create_dataset("xcoord", data=np.zeros((5000, 3, 2))),
     'Dataset "xcoord" in snapshot file "{b}" has rank 3, not 1 or 2'),
    (lambda f: f.create_dataset("xcoord", data=np.zeros((5000, 4))),
     'Dataset "xcoord" in snapshot file "{b}" is of shape (N, 4), where the first snapshot\'s is (N, 3)'),
    (lambda f: f.create_dataset("xcoord", data=np.zeros(5000)),
     'Dataset "xcoord" in snapshot file "{b}" is of shape (N,), where the first snapshot\'s is (N, 3)'),
    (lambda f: f.create_dataset("xcoord", shape=(5000, 3), chunks=(700, 3), dtype="f4")
     .__setitem__(slice(0, 1400), 1.0),
     'Dataset "xcoord" in snapshot file "{b}" has no stored chunk for entries 1400 to 2099: '
     'the file is damaged or incomplete')])
def test_refuses_fields_of_two_dimensions_that_do_not_match(tmp_path, write, words):
    a, b = tmp_path / "a.h5", tmp_path / "b.h5"
    with h5py.File(a, "w") as f:
        f["xcoord"] = np.zeros((5000, 3))
    with h5py.File(b, "w") as f:
        write(f)
    with pytest.raises(tracer_reader.ReadError) as raised:
        tracer_reader.read_pair(a, b, fields=["xcoord"])
    assert str(raised.value) == words.format(b=b)


SHARE_SCRIPT = """
import sys
import h5py, numpy as np
from mpi4py import MPI
import tracer_reader
comm = MPI.COMM_WORLD
r, k = comm.Get_rank(), comm.Get_size()
a, b, damaged = sys.argv[1:4]
first, second = tracer_reader.read_share(comm, a, b, fields=["x", "pos"], entries=(3, 1000),
                                         dtype=np.float64)
lo, hi = 3 + r * 997 // k, 3 + (r + 1) * 997 // k
for path, table in ((a, first), (b, second)):
    with h5py.File(path, "r") as f:
        for name in ("x", "pos"):
            np.testing.assert_array_equal(table[name], f[name][lo:hi].astype("f8"))
one = tracer_reader.read_share(comm, b, fields=["x"], dtype="stored")
assert one["x"].dtype == np.float32 and len(one["x"]) == (r + 1) * 1000 // k - r * 1000 // k
try:
    tracer_reader.read_share(comm, a, damaged, fields=["x"], threads=1)
except tracer_reader.ReadError as error:
    print(r, error.rank, error.file, error, flush=True)
"""


@pytest.mark.skipif(importlib.util.find_spec("mpi4py") is None or
                    subprocess.run(["which", "mpirun"], capture_output=True).returncode != 0,
                    reason="mpi4py and mpirun (python3-mpi4py, openmpi-bin)")
def test_ranks_read_their_shares_and_all_raise_where_one_fails(tmp_path):
    rng = np.random.default_rng(3)
    paths = [tmp_path / name for name in ("a.h5", "b.h5", "damaged.h5")]
    for path in paths:
        with h5py.File(path, "w") as f:
            f.create_dataset("x", data=rng.standard_normal(1000).astype("f4"), chunks=(100,),
                             compression="gzip")
            f["pos"] = rng.standard_normal((1000, 3))
    with h5py.File(paths[2], "r") as f:
        at = f["x"].id.get_chunk_info(8).byte_offset  # in the second rank's share alone
    data = bytearray(paths[2].read_bytes())
    data[at + 5:at + 25] = b"\xff" * 20
    paths[2].write_bytes(data)
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    run = subprocess.run(["mpirun", "-n", "2", "--oversubscribe", *root, sys.executable, "-c",
                          SHARE_SCRIPT, *map(str, paths)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    said = sorted(run.stdout.splitlines())
    sentence = (f'1 {paths[2]} Dataset "x" in snapshot file "{paths[2]}" has a damaged chunk for '
                'entries 800 to 899: its compressed data is corrupt: the file is damaged')
    assert said == [f"0 {sentence}", f"1 {sentence}"]


def test_describe_tells_what_a_snapshot_holds(tmp_path):
    path = tmp_path / "described.h5"
    with h5py.File(path, "w") as f:
        f.attrs.update(time=1.5, redshift=np.float32(0.25), step=np.int64(41), units="kpc",
                       box=np.arange(6.0).reshape(2, 3), big=np.uint64(2**63 + 5),
                       label=np.bytes_(b"run 7"))
        f.create_dataset("xcoord", data=np.arange(10, dtype="<f4"))
        tracers = f.create_group("tracers")
        tracers.create_dataset("ids", data=np.arange(10, dtype="<i8"), chunks=(5,),
                               compression="gzip", shuffle=True, fletcher32=True)
        tracers.create_dataset("pos", data=np.zeros((10, 3), ">f8"))
        tracers.create_dataset("vel", data=np.zeros((10, 3), "<f4"), chunks=(5, 1))
        tracers.create_dataset("acc", data=np.zeros((10, 3), "<f4"), chunks=(5, 3),
                               compression="gzip")
        f.create_dataset("cube", data=np.zeros((2, 2, 2), "<f4"))
        f.create_dataset("lzf", data=np.arange(10, dtype=">f8"), chunks=(4,), compression="lzf")
        f.create_dataset("names", data=np.array([b"a", b"b"]))
    described = tracer_reader.describe(path)
    assert described["datasets"] == {
        "lzf": {"shape": (10,), "dtype": np.dtype(">f8"), "chunks": (4,), "filters": ["lzf"],
                "read_by": "reader"},
        "names": {"shape": (2,), "dtype": np.dtype("S1"), "chunks": None, "filters": [],
                  "read_by": "none"},
        "tracers/ids": {"shape": (10,), "dtype": np.dtype("<i8"), "chunks": (5,),
                        "filters": ["shuffle", "deflate", "fletcher32"], "read_by": "reader"},
        "tracers/pos": {"shape": (10, 3), "dtype": np.dtype(">f8"), "chunks": None,
                        "filters": [], "read_by": "reader"},
        "tracers/vel": {"shape": (10, 3), "dtype": np.dtype("<f4"), "chunks": (5, 1),
                        "filters": [], "read_by": "library"},
        "tracers/acc": {"shape": (10, 3), "dtype": np.dtype("<f4"), "chunks": (5, 3),
                        "filters": ["deflate"], "read_by": "reader"},
        "cube": {"shape": (2, 2, 2), "dtype": np.dtype("<f4"), "chunks": None, "filters": [],
                 "read_by": "none"},
        "xcoord": {"shape": (10,), "dtype": np.dtype("<f4"), "chunks": None, "filters": [],
                   "read_by": "reader"}}
    attrs = described["attrs"]
    assert list(attrs) == ["big", "box", "label", "redshift", "step", "time", "units"]
    assert (attrs["time"], attrs["redshift"], attrs["step"], attrs["units"]) == (1.5, 0.25, 41, "kpc")
    assert attrs["big"] == 2**63 + 5 and attrs["label"] == "run 7"
    np.testing.assert_array_equal(attrs["box"], np.arange(6.0).reshape(2, 3))
    # A field named by its path from the root group.
    ids = tracer_reader.read_snapshot(path, fields=["tracers/ids", "xcoord"])
    np.testing.assert_array_equal(ids["tracers/ids"], np.arange(10, dtype=np.float32))


@pytest.mark.parametrize("field, words", [
    ("tracers/none", 'the file holds no object of that name in group "/tracers"'),
    ("nogroup/x", 'the file holds no group "/nogroup" on that path'),
    ("xcoord/x", '"/xcoord" on that path is a dataset, not a group')])
def test_a_field_path_that_leads_nowhere_says_where(tmp_path, field, words):
    path = tmp_path / "paths.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("xcoord", data=np.arange(10, dtype="<f4"))
        f.create_group("tracers")
    with pytest.raises(tracer_reader.ReadError, match=words):
        tracer_reader.read_snapshot(path, fields=[field])


def test_describe_refuses_what_is_no_snapshot(tmp_path):
    (tmp_path / "text.h5").write_text("no HDF5 here")
    with pytest.raises(tracer_reader.ReadError, match="no HDF5 signature") as raised:
        tracer_reader.describe(tmp_path / "text.h5")
    assert raised.value.file.endswith("text.h5")


@pytest.fixture
def snapshots(tmp_path):
    """Five snapshots of 3,000 tracers, contiguous and chunked in turn."""
    paths = [tmp_path / f"s_{k:03d}.h5" for k in range(5)]
    for k, path in enumerate(paths):
        write_snapshot(path, k, 3000 + 10 * k, **({"chunks": (512,), "compression": "gzip"}
                                                   if k % 2 else {}))
    return paths


def test_a_series_reads_each_snapshot_once_in_consecutive_pairs(snapshots):
    pairs = list(tracer_reader.series(snapshots, fields=["xcoord", "mach"], entries=(5, 2005)))
    assert len(pairs) == 4
    for k, (first, second) in enumerate(pairs):
        for table, s in ((first, k), (second, k + 1)):
            np.testing.assert_array_equal(table["mach"], s * 100000 + 8000 + np.arange(5, 2005))
        if k > 0:
            assert first is pairs[k - 1][1]  # the same dict: no read, no copy
    assert list(tracer_reader.series(snapshots[:1])) == []


def test_a_series_reads_stored_types_and_fields_of_two_dimensions(tmp_path):
    paths = [tmp_path / f"v_{k}.h5" for k in range(3)]
    for k, path in enumerate(paths):
        with h5py.File(path, "w") as f:
            f["ids"] = (2**40 + np.arange(100) * (k + 1)).astype(">i8")
            f.create_dataset("pos", data=np.arange(300.0).reshape(100, 3) + k, chunks=(16, 3))
    pairs = list(tracer_reader.series(paths, fields=["pos", "ids"], dtype="stored",
                                      entries=slice(-50, None)))
    for k, (first, second) in enumerate(pairs):
        for table, s in ((first, k), (second, k + 1)):
            assert table["ids"].dtype == np.int64 and table["pos"].shape == (50, 3)
            np.testing.assert_array_equal(table["ids"], 2**40 + np.arange(50, 100) * (s + 1))
            np.testing.assert_array_equal(table["pos"], np.arange(150.0, 300.0).reshape(50, 3) + s)


def test_a_series_raises_where_a_snapshot_fails_and_ends_there(snapshots, tmp_path):
    broken = tmp_path / "broken.h5"
    broken.write_text("no HDF5 here")
    series = tracer_reader.series(snapshots[:3] + [broken] + snapshots[3:])
    assert len([next(series), next(series)]) == 2
    with pytest.raises(tracer_reader.ReadError, match="no HDF5 signature") as raised:
        next(series)
    assert raised.value.file == str(broken)
    assert list(series) == []


def test_a_dropped_series_leaves_no_read_behind(tmp_path):
    paths = [tmp_path / f"l_{k}.h5" for k in range(3)]
    for k, path in enumerate(paths):
        write_snapshot(path, k, 300_000, chunks=(4096,), compression="gzip")
    tracer_reader.read_snapshot(paths[0], threads=2)  # this thread's team, which it keeps
    threads = native_threads()
    with tracer_reader.series(paths, threads=2) as series:
        next(series)  # the third file is read ahead now
    assert threads_once_settled(threads) == threads
    series = tracer_reader.series(paths, threads=2)
    next(series)
    del series
    gc.collect()
    assert threads_once_settled(threads) == threads


def test_each_array_owns_its_fields_table(pair):
    first, second = tracer_reader.read_pair(*pair)
    x = first["xcoord"]
    assert not x.flags.owndata and x.flags.c_contiguous and x.flags.writeable
    owners = {id(table[name].base) for table in (first, second) for name in FIELDS}
    assert len(owners) == 2 * len(FIELDS)
    del first, second
    assert x[4999] == 4999.0  # its own table lives on


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def allocated_bytes():
    """What the C allocator has handed out and not had back: the tables'."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def test_a_kept_array_keeps_only_its_own_table(slow_pair):
    before = allocated_bytes()
    first, second = tracer_reader.read_pair(*slow_pair)
    kept = first["density"]
    del first, second
    gc.collect()
    held = allocated_bytes() - before
    assert kept.nbytes <= held < 2 * kept.nbytes, f"{held} bytes held for one of {kept.nbytes}"
    del kept
    assert allocated_bytes() - before < 1 << 20


@pytest.mark.parametrize("spoil, sentence, file, field", [
    (lambda d: (d / "tracers_015_0.h5").unlink(),
     'Can\'t open snapshot file "{first}": it does not exist (or is a dangling symbolic link)',
     "{first}", ""),
    (lambda d: write_snapshot(d / "tracers_016_0.h5", 1, 10),
     'Dataset "xcoord" in snapshot file "{second}" holds 10 entries, fewer than the 5000 to read',
     "{second}", "xcoord"),
])
def test_a_failure_raises_read_error_with_the_reports_sentence(pair, spoil, sentence, file,
                                                                field):
    first, second = pair
    spoil(first.parent)
    names = {"first": str(first), "second": str(second)}
    with pytest.raises(tracer_reader.ReadError) as raised:
        tracer_reader.read_pair(first, second)
    assert isinstance(raised.value, RuntimeError)
    assert str(raised.value) == sentence.format(**names)
    assert raised.value.file == file.format(**names)
    assert raised.value.field == field
    assert raised.value.where.startswith("hdf5_reader.cpp, function ")
    assert raised.value.account.startswith(f"Input files {first}, {second}, 0\n")
    # And the process reads the next pair as well as ever.
    write_snapshot(first, 0, 5000)
    write_snapshot(second, 1, 5000)
    assert tracer_reader.read_pair(first, second)[1]["rot_v"][-1] == 100000 + 11000 + 4999


def test_other_threads_run_while_it_reads(slow_pair):
    """The GIL is released: a thread of Python's is never held up for long."""
    done = threading.Event()
    longest = 0.0

    def tick():
        nonlocal longest
        last = time.perf_counter()
        while not done.is_set():
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.perf_counter()
    tracer_reader.read_pair(*slow_pair, threads=1)
    whole = time.perf_counter() - start
    done.set()
    ticker.join()
    assert longest < 0.1, f"stalled {longest:.3f} s of a {whole:.3f} s read"


def native_threads():
    return len(os.listdir("/proc/self/task"))


def threads_once_settled(threads):
    """The native threads, once those that a joined thread's OpenMP team had
    are gone too: they end after it, each in its own time."""
    for _ in range(100):
        if native_threads() <= threads:
            break
        time.sleep(0.01)
    return native_threads()


def descriptors():
    return len(os.listdir("/proc/self/fd"))


class Alarm(Exception):
    pass


def raise_alarm(*_):
    raise Alarm


@pytest.mark.parametrize("signal_number, raised", [
    (signal.SIGINT, KeyboardInterrupt),   # Ctrl-C, Python's own handler
    (signal.SIGALRM, Alarm),              # a handler of the caller's
])
def test_a_signal_whose_handler_raises_stops_the_read(slow_pair, signal_number, raised):
    tracer_reader.read_pair(*slow_pair, threads=1)
    threads, fds = native_threads(), descriptors()
    start = time.perf_counter()
    tracer_reader.read_pair(*slow_pair, threads=1)
    whole = time.perf_counter() - start
    assert whole > 0.3, "the pair is read too fast to be stopped part-way"

    previous = signal.signal(signal.SIGALRM, raise_alarm)
    delay = whole / 4
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal_number))
    try:
        start = time.perf_counter()
        timer.start()
        with pytest.raises(raised):
            tracer_reader.read_pair(*slow_pair, threads=1)
        stopped = time.perf_counter() - start
    finally:
        timer.join()
        signal.signal(signal.SIGALRM, previous)
    assert stopped - delay < 0.25 and stopped < 0.75 * whole, (stopped, whole)
    # Nothing of the stopped read is left: its threads end as it returns.
    for _ in range(100):
        if native_threads() == threads:
            break
        time.sleep(0.01)
    assert (native_threads(), descriptors()) == (threads, fds)
    assert tracer_reader.read_pair(*slow_pair, fields=["rot_v"])[1]["rot_v"][-1] == \
        100000 + 11000 + 2_999_999


def test_reads_from_many_threads_one_at_a_time(tmp_path):
    first, second = tmp_path / "a.h5", tmp_path / "b.h5"
    write_snapshot(first, 0, 300_000)
    write_snapshot(second, 1, 300_000, chunks=(65536,), compression="gzip", shuffle=True)
    wrong = []

    def read(k):
        for _ in range(10):
            tables = tracer_reader.read_pair(first, second, threads=2)
            if tables[1][FIELDS[k]][-1] != 100000 + k * 1000 + 299_999:
                wrong.append(k)

    threads = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []


FORK_SCRIPT = """
import multiprocessing, os, sys
import tracer_reader
first, second, how = sys.argv[1:]
def last(_):
    return float(tracer_reader.read_pair(first, second, threads=2)[1]["rot_v"][-1])
print(last(0))
if how == "fork":
    child = os.fork()
    if child == 0:
        os._exit(0 if last(0) == 610999.0 else 1)
    print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
else:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(pool.map(last, range(4)))
"""


@pytest.mark.parametrize("how, child", [
    ("fork", "0"),
    ("pool", "[610999.0, 610999.0, 610999.0, 610999.0]"),
])
def test_reads_in_a_forked_child_after_the_parents_read(tmp_path, how, child):
    # More than a MiB of tables: the parent's read starts a team.
    first, second = tmp_path / "a.h5", tmp_path / "b.h5"
    write_snapshot(first, 0, 500_000)
    write_snapshot(second, 1, 500_000)
    run = run_script(FORK_SCRIPT, first, second, how, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["610999.0", child]


@pytest.mark.parametrize("order", [("h5py", "tracer_reader"), ("tracer_reader", "h5py")])
def test_lives_beside_h5py_imported_in_either_order(pair, order):
    script = f"""
import sys, numpy as np
import {order[0]}, {order[1]}
first, second = sys.argv[1:]
tables = tracer_reader.read_pair(first, second)
with h5py.File(second, "r") as f:
    assert np.array_equal(tables[1]["B"], f["B"][:])
    assert f["B"].compression == "gzip"
with h5py.File(first, "r") as f:
    assert np.array_equal(tables[0]["density"], f["density"][:].astype(np.float32))
print("both read")
"""
    run = subprocess.run([sys.executable, "-c", script, *map(str, pair)], capture_output=True,
                         text=True, env=os.environ)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "both read\n"


def test_help_says_what_it_reads_returns_and_raises():
    doc = tracer_reader.read_pair.__doc__
    for words in ("Reads the tracer particles", "numpy.float32", "Returns", "Raises",
                  "ReadError", "os.PathLike"):
        assert words in doc


HAS_H5PY_MPI = importlib.util.find_spec("h5py._debian_h5py_mpi") is not None
needs_h5py_mpi = pytest.mark.skipif(
    not HAS_H5PY_MPI, reason="h5py's MPI build (python3-h5py-mpi), which calls the reader's "
    "own HDF5, is not installed")

H5PY_MPI_BESIDE_SCRIPT = """
import sys, threading
import h5py, numpy as np
import tracer_reader
assert h5py.get_config().mpi
first, second = sys.argv[1:]
done, failures, reads = threading.Event(), [], [0]
def other():
    while not done.is_set():
        with h5py.File(second, "r") as f:
            if f["ycoord"][4999] != 100000 + 1000 + 4999:
                failures.append("h5py")
        reads[0] += 1
thread = threading.Thread(target=other)
thread.start()
for _ in range(20):
    if tracer_reader.read_pair(first, second, threads=2)[1]["ycoord"][4999] != 105999:
        failures.append("reader")
done.set()
thread.join()
print(failures, reads[0] > 0)
"""


@needs_h5py_mpi
def test_takes_turns_with_h5pys_mpi_build_on_the_same_hdf5(pair):
    run = run_script(H5PY_MPI_BESIDE_SCRIPT, *pair, env={**os.environ, "H5PY_ALWAYS_USE_MPI": "1"})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[] True\n"


def test_h5pys_serial_build_reads_on_during_a_read(pair, slow_pair):
    """Its HDF5 is its own: the two need not take turns."""
    assert not h5py.get_config().mpi
    reading, during = threading.Event(), []

    def other():
        while not reading.is_set():
            time.sleep(0.001)
        while reading.is_set():
            with h5py.File(pair[1], "r") as f:
                during.append(f["ycoord"][4999])

    thread = threading.Thread(target=other)
    thread.start()
    reading.set()
    tracer_reader.read_pair(*slow_pair, threads=1)
    reading.clear()
    thread.join()
    assert len(during) >= 10 and set(during) == {100000 + 1000 + 4999}


HELD_FOR_WRITING_SCRIPT = """
import sys
import h5py, numpy as np
import tracer_reader
first, second = sys.argv[1:]
with h5py.File(second, "r+") as f:
    f["xcoord"][:] = np.zeros(5000, dtype=np.float32) - 1  # not flushed yet
    try:
        tables = tracer_reader.read_pair(first, second)
        print("read", tables[1]["xcoord"][0])
    except tracer_reader.ReadError as error:
        print(error)
"""


@pytest.mark.parametrize("build", ["serial", pytest.param("mpi", marks=needs_h5py_mpi)])
def test_a_file_this_process_holds_open_for_writing_is_refused(pair, build):
    env = {**os.environ, "H5PY_ALWAYS_USE_MPI": "1"} if build == "mpi" else None
    run = run_script(HELD_FOR_WRITING_SCRIPT, *pair, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout == (f'Can\'t open snapshot file "{pair[1]}": this process holds it open '
                          "for writing (an h5py File in mode 'r+', 'a' or 'w'?): close it "
                          "before reading it\n")


@pytest.mark.parametrize("form", [
    str, os.fsencode, pathlib.Path,
    lambda path: type("BytesPath", (), {"__fspath__": lambda self: os.fsencode(path)})(),
])
def test_paths_as_python_gives_them(tmp_path, form):
    # A name that is not UTF-8: os.fsdecode makes it a str, os.fsencode bytes.
    first, second = tmp_path / os.fsdecode(b"snap\xff_015.h5"), tmp_path / "snap_016.h5"
    write_snapshot(first, 0, 10)
    write_snapshot(second, 1, 10)
    tables = tracer_reader.read_pair(form(str(first)), form(str(second)))
    assert tables[0]["zcoord"][9] == 2009.0
    with pytest.raises(tracer_reader.ReadError) as raised:
        tracer_reader.read_pair(form(str(tmp_path / os.fsdecode(b"gone\xff.h5"))), second)
    assert raised.value.file == str(tmp_path / os.fsdecode(b"gone\xff.h5"))
    assert str(raised.value).startswith(f'Can\'t open snapshot file "{raised.value.file}"')


@pytest.mark.parametrize("path", [None, 15, ["a.h5"]])
def test_a_path_of_another_type_is_a_type_error(pair, path):
    with pytest.raises(TypeError):
        tracer_reader.read_pair(path, pair[1])


@pytest.mark.parametrize("fields, words", [
    ([], "fields is empty: None reads the twelve tracer fields"),
    (["mach", "B", "mach"], 'fields names "mach" twice'),
])
def test_fields_empty_or_named_twice_are_refused(pair, fields, words):
    with pytest.raises(ValueError, match=words):
        tracer_reader.read_pair(*pair, fields=fields)


def test_the_version_is_the_packages():
    assert tracer_reader.__version__ == importlib.metadata.version("tracer_reader")
