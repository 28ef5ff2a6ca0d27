"""The value types benchmark: one field of each stored form read by the
module as single precision, as double precision and in its stored type, in
interleaved rounds, warm and cold (the file evicted from the page cache
before each read); each figure also as the bytes of the table it fills a
second, against single precision's; beside h5py's read of the same field
in the same type.

Usage: bench_types.py DIRECTORY [TRACERS] [ROUNDS]
(the module on PYTHONPATH; TRACERS defaults to 16000000, ROUNDS to 5)
"""
import os
import statistics
import sys
import time

import h5py
import numpy as np

import tracer_reader
from bench_series import evict, figures  # beside this script

# Each stored form: its dtype and storage.
FORMS = {
    "float32, contiguous": ("<f4", {}),
    "float64, contiguous": ("<f8", {}),
    "int64 identifiers, contiguous": ("<i8", {}),
    "float64 big-endian, contiguous": (">f8", {}),
    "float64, shuffled gzip chunks of 2^18": ("<f8", {"chunks": (1 << 18,), "compression": "gzip",
                                                      "compression_opts": 1, "shuffle": True}),
    "int64 identifiers, shuffled gzip chunks of 2^18": (
        "<i8", {"chunks": (1 << 18,), "compression": "gzip", "compression_opts": 1,
                "shuffle": True}),
}
ASKED = {"float32": None, "float64": np.float64, "stored": "stored"}


def write_forms(path, tracers):
    if os.path.exists(path):
        return
    generator = np.random.default_rng(7)
    with h5py.File(path, "w") as snapshot:
        for k, (form, (dtype, storage)) in enumerate(FORMS.items()):
            if np.dtype(dtype).kind == "i":
                values = 2**40 + generator.permutation(tracers)
            else:
                values = generator.normal(0, 1, tracers)
            snapshot.create_dataset(f"field{k}", data=values.astype(dtype), **storage)


def main():
    directory = sys.argv[1]
    tracers = int(sys.argv[2]) if len(sys.argv) > 2 else 16_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"types_{tracers}.h5")
    write_forms(path, tracers)
    with h5py.File(path, "r") as snapshot:  # the file's pages, read once
        for k in range(len(FORMS)):
            snapshot[f"field{k}"][...]
    for temperature in ("warm", "cold"):
        print(f"one field of {tracers} tracers, {temperature}, {rounds} interleaved rounds, ms; "
              "GB/s: bytes of the table filled a second")
        for k, (form, (dtype, _)) in enumerate(FORMS.items()):
            compare(path, f"field{k}", form, dtype, tracers, rounds, temperature == "cold")


def compare(path, field, form, dtype, tracers, rounds, cold):
    times = {(who, asked): [] for who in ("module", "h5py") for asked in ASKED}
    for _ in range(rounds):
        for asked, value in ASKED.items():
            if cold:
                evict([path])
            start = time.perf_counter()
            tracer_reader.read_snapshot(path, fields=[field], dtype=value)
            times["module", asked].append((time.perf_counter() - start) * 1e3)
            wanted = np.dtype(dtype).newbyteorder("=") if asked == "stored" else np.dtype(value or "f4")
            if cold:
                evict([path])
            start = time.perf_counter()
            with h5py.File(path, "r") as snapshot:
                snapshot[field].astype(wanted)[...]
            times["h5py", asked].append((time.perf_counter() - start) * 1e3)
    print(form)
    single = tracers * 4 / statistics.median(times["module", "float32"]) / 1e6
    for asked in ASKED:
        table_bytes = tracers * (4 if asked == "float32" else 8)
        ours = times["module", asked]
        rate = table_bytes / statistics.median(ours) / 1e6
        print(f"  {asked:8s} module {figures(ours)}  {rate:5.2f} GB/s "
              f"({rate / single:4.2f} of float32's)   h5py {figures(times['h5py', asked])}")


if __name__ == "__main__":
    main()
