"""Rewrites a sample pair as h5py users store it with hdf5plugin, each field
in chunks of 2^18 entries, for the benchmark's codecs table.
Usage: bench_rewrite.py SOURCE_DIR TARGET_DIR blosc-lz4-shuffle|bitshuffle-lz4"""
import sys

import h5py
import hdf5plugin

FILTERS = {
    "blosc-lz4-shuffle": hdf5plugin.Blosc(cname="lz4", clevel=5, shuffle=hdf5plugin.Blosc.SHUFFLE),
    "bitshuffle-lz4": hdf5plugin.Bitshuffle(nelems=0, cname="lz4"),
}

source, target, form = sys.argv[1:4]
for name in ("tracers_015_0.h5", "tracers_016_0.h5"):
    with h5py.File(f"{source}/{name}") as read, h5py.File(f"{target}/{name}", "w") as written:
        for field in read:
            written.create_dataset(field, data=read[field][:], chunks=(min(262144, read[field].shape[0]),),
                                    **FILTERS[form])
