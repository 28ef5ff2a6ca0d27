"""The Python module: the tables as numpy arrays, its failures, and its life
beside h5py."""
import os
import pathlib
import subprocess
import sys
import threading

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


def test_the_arrays_are_the_tables_the_workers_filled(pair):
    first, second = tracer_reader.read_pair(*pair)
    x = first["xcoord"]
    assert not x.flags.owndata and x.flags.c_contiguous
    # One owner holds both tables: the fields lie side by side in it.
    assert first["ycoord"].base is x.base is second["xcoord"].base
    assert first["ycoord"].ctypes.data == x.ctypes.data + x.nbytes
    del first, second
    assert x[4999] == 4999.0  # the last array keeps the tables alive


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
    # And the process reads the next pair as well as ever.
    write_snapshot(first, 0, 5000)
    write_snapshot(second, 1, 5000)
    assert tracer_reader.read_pair(first, second)[1]["rot_v"][-1] == 100000 + 11000 + 4999


def test_the_lock_is_released_while_it_reads(tmp_path):
    first, second = tmp_path / "a.h5", tmp_path / "b.h5"
    write_snapshot(first, 0, 2_000_000, chunks=(65536,), compression="gzip")
    write_snapshot(second, 1, 2_000_000, chunks=(65536,), compression="gzip")
    started, done = threading.Event(), threading.Event()

    def read():
        started.set()
        tracer_reader.read_pair(first, second, threads=1)
        done.set()

    reader = threading.Thread(target=read)
    reader.start()
    started.wait()
    turns = 0
    while not done.is_set():
        turns += 1
    reader.join()
    assert turns > 10000


def test_reads_from_many_threads_one_at_a_time(pair):
    results = [None] * 4

    def read(k):
        results[k] = tracer_reader.read_pair(*pair, fields=[FIELDS[k]])

    threads = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for k, (first, second) in enumerate(results):
        np.testing.assert_array_equal(second[FIELDS[k]],
                                      100000 + k * 1000 + np.arange(5000, dtype=np.float32))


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
