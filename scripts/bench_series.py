"""The series benchmark: six snapshots not in memory, read in consecutive
pairs with a pause after each pair (a user's work on it), by the module's
series (each file once, the next read ahead), pair by pair with read_pair
(each inner file twice, nothing ahead), and by h5py reading each snapshot
once; beside one snapshot's cold read R. Then a tenth of the entries against
the whole read, and describe against h5py listing the same.

Usage: bench_series.py DIRECTORY [TRACERS] [ROUNDS]
(the module on PYTHONPATH; TRACERS defaults to 16000000, ROUNDS to 3)
"""
import os
import statistics
import sys
import time

import h5py
import numpy as np

import tracer_reader

FIELDS = tracer_reader.FIELDS
SNAPSHOTS = 6


def write_series(directory, tracers, **storage):
    os.makedirs(directory, exist_ok=True)
    paths = [os.path.join(directory, f"tracers_{40 + k:03d}_0.h5") for k in range(SNAPSHOTS)]
    generator = np.random.default_rng(7)
    for path in paths:
        if os.path.exists(path):
            continue
        with h5py.File(path, "w") as snapshot:
            for field in FIELDS:
                values = generator.normal(0, 1, tracers).astype("<f4")
                snapshot.create_dataset(field, data=values, **storage)
    return paths


def evict(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)


def h5py_read(path):
    with h5py.File(path, "r") as snapshot:
        return {field: snapshot[field][...] for field in FIELDS}


def timed(run, paths):
    evict(paths)
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def figures(times):
    times = sorted(times)
    p90 = times[min(len(times) - 1, int(round(0.9 * (len(times) - 1))))]
    return f"min {times[0]:6.2f}  median {statistics.median(times):6.2f}  p90 {p90:6.2f}"


def main():
    directory = sys.argv[1]
    tracers = int(sys.argv[2]) if len(sys.argv) > 2 else 16_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    forms = {
        "contiguous float32": write_series(os.path.join(directory, "contiguous"), tracers),
        "h5py's gzip chunks": write_series(os.path.join(directory, "gzip"), tracers,
                                           chunks=True, compression="gzip"),
    }
    for form, paths in forms.items():
        one = [timed(lambda: tracer_reader.read_snapshot(paths[0]), paths) for _ in range(rounds)]
        r = statistics.median(one)
        pause = r  # a user's work on each pair, as long as a read
        pauses = pause * (SNAPSHOTS - 1)

        def series():
            for _ in tracer_reader.series(paths):
                time.sleep(pause)

        def pair_by_pair():
            for k in range(SNAPSHOTS - 1):
                tracer_reader.read_pair(paths[k], paths[k + 1])
                time.sleep(pause)

        def with_h5py():
            previous = h5py_read(paths[0])
            for k in range(1, SNAPSHOTS):
                previous = h5py_read(paths[k])
                time.sleep(pause)

        runs = {"series (read ahead)": [], "read_pair pair by pair": [], "h5py, each once": []}
        for _ in range(rounds):  # interleaved rounds
            runs["series (read ahead)"].append(timed(series, paths))
            runs["read_pair pair by pair"].append(timed(pair_by_pair, paths))
            runs["h5py, each once"].append(timed(with_h5py, paths))
        print(f"{form}, {SNAPSHOTS} snapshots of {tracers} tracers, not in memory; "
              f"one snapshot's cold read R: {figures(one)} s; pauses {pauses:.2f} s "
              f"(R each), so 3 R + pauses = {3 * r + pauses:.2f} s, 6 R + pauses = "
              f"{6 * r + pauses:.2f} s")
        for name, times in runs.items():
            print(f"  {name:24s} {figures(times)} s  = {statistics.median(times) - pauses:6.2f} s "
                  f"+ pauses ({(statistics.median(times) - pauses) / r:4.2f} R)")

        tenth = (tracers // 2, tracers // 2 + tracers // 10)
        whole, part = [], []
        for _ in range(rounds):
            whole.append(timed(lambda: tracer_reader.read_snapshot(paths[1]), paths))
            part.append(timed(lambda: tracer_reader.read_snapshot(paths[1], entries=tenth), paths))
        print(f"  a tenth of the entries: {figures(part)} s against the whole {figures(whole)} s "
              f"({statistics.median(part) / statistics.median(whole):4.2f} of its time, cold)")

    paths = forms["h5py's gzip chunks"]
    ours, theirs = [], []

    def h5py_list():
        found = {}
        with h5py.File(paths[0], "r") as snapshot:
            snapshot.visititems(lambda name, obj: found.setdefault(name, (
                obj.shape, obj.dtype, obj.chunks, obj.compression)) if isinstance(obj, h5py.Dataset)
                else None)
            dict(snapshot.attrs)
        return found

    for _ in range(max(rounds, 5) * 4):
        start = time.perf_counter()
        tracer_reader.describe(paths[0])
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        h5py_list()
        theirs.append(time.perf_counter() - start)
    print(f"describe, warm: {figures([t * 1e3 for t in ours])} ms; h5py listing the same: "
          f"{figures([t * 1e3 for t in theirs])} ms")


if __name__ == "__main__":
    main()
