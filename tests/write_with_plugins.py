"""Writes a tracer pair as h5py users do with hdf5plugin: every field of
1,000 entries in chunks of 96 (the last one partial), or as the form says,
filtered by FORM.
Usage: write_with_plugins.py DIR FORM"""
import sys

import h5py
import hdf5plugin
import numpy as np

FIELDS = ["xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity",
          "density", "temperature", "mach", "B", "div_v", "rot_v"]

# name: (numpy type, filter arguments, extra filters for h5py[, entries, chunk])
FORMS = {
    "bitshuffle": ("<f4", dict(hdf5plugin.Bitshuffle(nelems=0, cname="none")), {}),
    "bitshuffle-lz4": ("<f4", dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")), {}),
    "bitshuffle-lz4-blocks-of-16": ("<f8", dict(hdf5plugin.Bitshuffle(nelems=16, cname="lz4")), {}),
    "bitshuffle-lz4-fletcher32": (">i2", dict(hdf5plugin.Bitshuffle(nelems=24, cname="lz4")),
                                  {"fletcher32": True}),
    "blosc-lz4-shuffle": ("<f4", dict(hdf5plugin.Blosc(cname="lz4", clevel=5,
                                                         shuffle=hdf5plugin.Blosc.SHUFFLE)), {}),
    "blosc-blosclz": ("<f8", dict(hdf5plugin.Blosc(cname="blosclz", clevel=9,
                                                     shuffle=hdf5plugin.Blosc.NOSHUFFLE)), {}),
    "blosc-lz4hc-bitshuffle": ("<f4", dict(hdf5plugin.Blosc(cname="lz4hc", clevel=7,
                                                              shuffle=hdf5plugin.Blosc.BITSHUFFLE)), {}),
    "blosc-zlib": (">f4", dict(hdf5plugin.Blosc(cname="zlib", clevel=4,
                                                  shuffle=hdf5plugin.Blosc.SHUFFLE)), {}),
    "blosc-zstd-bitshuffle": ("<i4", dict(hdf5plugin.Blosc(cname="zstd", clevel=3,
                                                             shuffle=hdf5plugin.Blosc.BITSHUFFLE)), {}),
    "blosc-level-0": ("<f4", dict(hdf5plugin.Blosc(cname="lz4", clevel=0)), {}),
    # Debian's bitshuffle (0.3.5) knows no Zstandard: it records the code and
    # stores plain bitshuffle.
    "bitshuffle-zstd": ("<f4", dict(hdf5plugin.Bitshuffle(nelems=0, cname="zstd")), {}),
    # Chunks beyond the default block of 8 KiB, with elements past the last 8.
    "bitshuffle-lz4-large-chunks": ("<f4", dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")), {},
                                    20000, 6004),
    "bitshuffle-blocks-of-16-in-104": ("<f4", dict(hdf5plugin.Bitshuffle(nelems=16, cname="lz4")),
                                       {}, 1000, 104),
    "bitshuffle-blocks-of-32-uncompressed": ("<f8", dict(hdf5plugin.Bitshuffle(nelems=32,
                                                                                cname="none")),
                                             {}, 1000, 100),
}


def main():
    directory, form = sys.argv[1], sys.argv[2]
    kind, filters, extra, *sizes = FORMS[form]
    entries, chunk = sizes or (1000, 96)
    random = np.random.default_rng(15)
    for name in ("tracers_015_0.h5", "tracers_016_0.h5"):
        with h5py.File(f"{directory}/{name}", "w") as snapshot:
            for j, field in enumerate(FIELDS):
                # Smooth runs and noise, as simulation fields have both.
                values = np.cumsum(random.normal(0, 1, entries)) * (j + 1) + 1000 * j
                snapshot.create_dataset(field, data=values.astype(kind), chunks=(chunk,),
                                        **filters, **extra)


if __name__ == "__main__":
    main()
