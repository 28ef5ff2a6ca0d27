"""A random campaign over damaged pairs of every codec the reader decodes.

Writes a small valid pair for each form (h5py with hdf5plugin, and the
project's own writer for n-bit and scale-offset), then damages the second
file again and again at random: a stored chunk's bytes, a filter's
parameters, ids, flags and counts in its pipeline message, the datatype
message, a chunk's key (its stored size, its filter mask), a cut file. Each
damaged pair is read by the program (every build given), and by the Python
module and h5py for the values. A run passes when it ends in one whole
report (status 1, nothing written after it), or in status 0 with tables
equal to the library's read of the damaged pair; never a signal, a memory
error, text after a report, or values the library does not read.

Usage: damage_campaign.py RUNS PROGRAM [PROGRAM ...]
  (PYTHONPATH must reach the module, as build/release does)
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

import h5py
import hdf5plugin
import numpy as np

FIELDS = ["xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity",
          "density", "temperature", "mach", "B", "div_v", "rot_v"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRIES, CHUNK = 1000, 96

# name: (numpy type, h5py's filter arguments)
FORMS = {
    "szip-nn": ("<f4", dict(compression="szip", compression_opts=("nn", 16))),
    "szip-ec-int16": ("<i2", dict(compression="szip", compression_opts=("ec", 8))),
    "szip-f8-shuffle": ("<f8", dict(compression="szip", compression_opts=("nn", 32),
                                    shuffle=True)),
    "blosc-lz4": ("<f4", dict(hdf5plugin.Blosc(cname="lz4", shuffle=hdf5plugin.Blosc.SHUFFLE))),
    "blosc-zstd-bit": ("<f8", dict(hdf5plugin.Blosc(cname="zstd",
                                                      shuffle=hdf5plugin.Blosc.BITSHUFFLE))),
    "bitshuffle": ("<f4", dict(hdf5plugin.Bitshuffle(cname="none"))),
    "bitshuffle-lz4": ("<i4", dict(hdf5plugin.Bitshuffle(cname="lz4"), fletcher32=True)),
    "bitshuffle-zstd": ("<f4", dict(hdf5plugin.Bitshuffle(cname="zstd"))),
    "lz4": ("<f4", dict(hdf5plugin.LZ4(), shuffle=True)),
    "bzip2": ("<f4", dict(hdf5plugin.BZip2(), fletcher32=True)),
    "scaleoffset-int": ("<i4", dict(scaleoffset=0, shuffle=True, compression="gzip")),
    "scaleoffset-float": ("<f4", dict(scaleoffset=3, compression="gzip")),
}
# The project's own writer: n-bit, and scale-offset through the library.
OWN_FORMS = {"nbit": ("nbit", "float32m16"), "scaleoffset-own": ("scaleoffset", "float32")}


def write_form(directory, form):
    if form in OWN_FORMS:
        subprocess.run([os.path.join(ROOT, "build/release/make_snapshots"), "--tracers",
                        str(ENTRIES), "--dir", directory, "--layout", "chunked",
                        "--chunk-entries", str(CHUNK), "--filters", OWN_FORMS[form][0],
                        "--type", OWN_FORMS[form][1]],
                       check=True, stdout=subprocess.DEVNULL)
        return
    kind, filters = FORMS[form]
    generator = np.random.default_rng(15)
    for name in ("tracers_015_0.h5", "tracers_016_0.h5"):
        with h5py.File(os.path.join(directory, name), "w", libver="earliest") as snapshot:
            for j, field in enumerate(FIELDS):
                values = np.cumsum(generator.normal(0, 1, ENTRIES)) * (j + 1) + 100 * j
                snapshot.create_dataset(field, data=values.astype(kind), chunks=(CHUNK,),
                                        **filters)


def chunk_places(path, field):
    with h5py.File(path, "r") as snapshot:
        dataset = snapshot[field]
        return [(info.byte_offset, info.size, info.filter_mask)
                for info in (dataset.id.get_chunk_info(k) for k in range(dataset.id.get_num_chunks()))]


def pipeline_values(path, field):
    with h5py.File(path, "r") as snapshot:
        plist = snapshot[field].id.get_create_plist()
        return [plist.get_filter(k) for k in range(plist.get_nfilters())]


def damage(path, rng):
    """One random damage to the second file; returns its words."""
    try:
        return damage_once(path, rng)
    except Exception:
        return "nothing (the file no longer opens)"  # an earlier damage left no way in


def damage_once(path, rng):
    data = bytearray(open(path, "rb").read())
    field = rng.choice(FIELDS[:3])
    header = None
    with h5py.File(path, "r") as snapshot:
        header = h5py.h5o.get_info(snapshot[field].id).addr
    kind = rng.randrange(7)
    if kind == 0:  # bytes of a stored chunk
        offset, size, _ = rng.choice(chunk_places(path, field))
        for _ in range(rng.randrange(1, 5)):
            at = offset + rng.randrange(size)
            data[at] ^= 1 << rng.randrange(8)
        words = f"chunk bytes of {field}"
    elif kind in (1, 2):  # a filter's parameter, or its id, flags or count
        filters = pipeline_values(path, field)
        k = rng.randrange(len(filters))
        code, flags, values, _ = filters[k]
        if kind == 1 and values:
            pattern = b"".join(struct.pack("<I", v) for v in values)
            i = rng.randrange(len(values))
            new = rng.choice([0, 1, 2, 7, 8, 9, 10, 16, 20, 31, 32, 33, 63, 64, 255, 1 << 31,
                              values[i] + 1, max(values[i] - 1, 0), rng.randrange(1 << 32)])
            replaced = b"".join(struct.pack("<I", new if n == i else v) for n, v in enumerate(values))
            words = f"parameter {i} of filter {code} of {field}: {values[i]} to {new}"
        else:
            # Version 1 pipeline entry: id (2), name length (2), flags (2), count (2).
            pattern = struct.pack("<H", code)
            what = rng.randrange(3)
            at = data.find(pattern, header)
            if at < 0:
                return "nothing"
            spot = at + 2 * (1 + what) if what else at
            pattern, replaced = bytes(data[spot:spot + 2]), struct.pack("<H", rng.randrange(1 << 16) if what == 0 else rng.choice([0, 1, 2, 3, 8, 20, 0xffff]))
            words = f"filter {code} {'id flags count'.split()[what]} of {field}"
        at = data.find(pattern, header)
        if at < 0:
            return "nothing"
        data[at:at + len(pattern)] = replaced
    elif kind == 3:  # the datatype message's size, offset or precision
        with h5py.File(path, "r") as snapshot:
            size = snapshot[field].dtype.itemsize
        # version 1, class (fixed 0, float 1), bit field (3), size (4)
        for cls in (0x10, 0x11):
            at = data.find(bytes([cls]), header)
            while at >= 0 and data[at + 4:at + 8] != struct.pack("<I", size):
                at = data.find(bytes([cls]), at + 1)
            if at >= 0 and at < header + 400:
                break
        else:
            return "nothing"
        spot = at + rng.choice([4, 8, 10])
        data[spot:spot + 2] = struct.pack("<H", rng.choice([0, 1, 3, 7, 8, 9, 31, 33, 64, 65, 1029, 0xffff]))
        words = f"datatype bytes of {field} at {spot - at}"
    elif kind in (4, 5):  # a chunk's key: its stored size, or its filter mask
        offset, size, mask = rng.choice(chunk_places(path, field))
        pattern = struct.pack("<II", size, mask)
        at = data.find(pattern)
        if at < 0:
            return "nothing"
        if kind == 4:
            new = rng.choice([0, 1, size - 1, size + 1, size // 2, size * 4, 1 << 31])
            data[at:at + 4] = struct.pack("<I", max(new, 0))
            words = f"stored size of a chunk of {field}: {size} to {new}"
        else:
            new = rng.choice([1, 2, 3, 4, 7, 0xffffffff])
            data[at + 4:at + 8] = struct.pack("<I", new)
            words = f"filter mask of a chunk of {field}: {mask} to {new}"
    else:  # a cut
        keep = rng.randrange(len(data) // 2, len(data))
        del data[keep:]
        words = f"cut at {keep}"
    open(path, "wb").write(data)
    return words


def ends_in_a_report(err):
    at = err.rfind("\nERROR Task ")
    body = err.find(" :\n\n\t", at) if at >= 0 else -1
    return body >= 0 and err.endswith("\n\n") and err.find("\n\n", body + 5) == len(err) - 2


# The reads whose tables are compared run in processes of their own: the
# HDF5 library may crash on a damaged file (the reader's process then ends
# in its report), and must not take the campaign with it.
READ_TABLES = r"""
import ctypes, sys
import h5py, hdf5plugin, numpy as np
FIELDS = %r
directory, how, out = sys.argv[1:4]
names = [directory + "/tracers_015_0.h5", directory + "/tracers_016_0.h5"]
if how == "reader":
    import tracer_reader
    try:
        tables = tracer_reader.read_pair(*names)
    except tracer_reader.ReadError:
        sys.exit(3)
else:
    # Debian's bitshuffle plugins, built with fast-math, set flush-to-zero
    # for the process once loaded: the library's conversions would then lose
    # subnormals. The library converts to float32, as the reader converts.
    libm = ctypes.CDLL("libm.so.6")
    tables = []
    for name in names:
        snapshot = h5py.h5f.open(name.encode(), h5py.h5f.ACC_RDONLY)
        table = {}
        for field in FIELDS:
            dataset = h5py.h5d.open(snapshot, field.encode())
            values = np.empty(dataset.get_space().shape, np.float32)
            libm.fesetenv(ctypes.c_void_p(-1))  # FE_DFL_ENV
            dataset.read(h5py.h5s.ALL, h5py.h5s.ALL, values, mtype=h5py.h5t.NATIVE_FLOAT)
            table[field] = values
        tables.append(table)
np.savez(out, **{f"{s}_{f}": tables[s][f] for s in range(2) for f in FIELDS})
""" % (FIELDS,)


def tables_of(directory, how):
    """The tables read by the reader or the library, or None where it
    refused the pair (or crashed on it)."""
    out = os.path.join(directory, how + ".npz")
    run = subprocess.run([sys.executable, "-W", "ignore", "-c", READ_TABLES, directory, how, out],
                         capture_output=True, text=True, errors="replace", timeout=300)
    if run.returncode != 0:
        return None, run
    with np.load(out) as saved:
        return {k: saved[k] for k in saved.files}, run


def judge(directory, programs):
    faults = []
    for program in programs:
        run = subprocess.run(["timeout", "-s", "KILL", "120", program], cwd=directory,
                             capture_output=True, text=True, errors="replace")
        sanitizer = "ERROR: AddressSanitizer" in run.stderr or "runtime error:" in run.stderr \
            or "ERROR: LeakSanitizer" in run.stderr
        if run.returncode not in (0, 1) or sanitizer:
            faults.append(f"{os.path.basename(program)}: status {run.returncode}" +
                          (" and a sanitizer's report" if sanitizer else ""))
        elif run.returncode == 1 and not ends_in_a_report(run.stderr):
            faults.append(f"{os.path.basename(program)}: text after the report")
    own, run = tables_of(directory, "reader")
    if own is None:
        # A ReadError, or the reader's crash report.
        if run.returncode not in (1, 3) or (run.returncode == 1 and not ends_in_a_report(run.stderr)):
            faults.append(f"module: status {run.returncode}")
        return faults, "report"
    library, _ = tables_of(directory, "library")
    if library is None:
        faults.append("values where the library refuses the pair")
        return faults, "values"
    for key, values in own.items():
        theirs = library[key][:len(values)]
        if len(theirs) != len(values) or not np.array_equal(values.view(np.uint32),
                                                             theirs.view(np.uint32)):
            faults.append(f"values of {key} other than the library's")
            break
    return faults, "values"


def main():
    runs, programs = int(sys.argv[1]), sys.argv[2:]
    rng = random.Random(int(os.environ.get("CAMPAIGN_SEED", "41")))
    forms = list(FORMS) + list(OWN_FORMS)
    counts = {"report": 0, "values": 0}
    bad = []
    with tempfile.TemporaryDirectory() as scratch:
        clean = {}
        for form in forms:
            clean[form] = os.path.join(scratch, "clean-" + form)
            os.mkdir(clean[form])
            write_form(clean[form], form)
        work = os.path.join(scratch, "work")
        for k in range(runs):
            form = forms[k % len(forms)]
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(clean[form], work)
            words = "; ".join(damage(os.path.join(work, "tracers_016_0.h5"), rng)
                              for _ in range(rng.randrange(1, 3)))
            faults, outcome = judge(work, programs)
            counts[outcome] += 1
            if faults:
                bad.append((form, words, faults))
                kept = os.path.join(ROOT, "build", f"campaign-{len(bad)}")
                shutil.rmtree(kept, ignore_errors=True)
                shutil.copytree(work, kept)
                print(f"run {k} ({form}; {words}): {'; '.join(faults)} [kept in {kept}]",
                      flush=True)
    print(f"{runs} runs: {counts['report']} reports, {counts['values']} reads equal to the "
          f"library's, {len(bad)} faults")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
