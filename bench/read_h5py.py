"""What a user would otherwise write: both snapshots' twelve fields read with
h5py into two preallocated single-precision tables, first N entries each."""
import sys

import h5py
import numpy as np

FIELDS = ["xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity",
          "density", "temperature", "mach", "B", "div_v", "rot_v"]


def main():
    with h5py.File("tracers_015_0.h5", "r") as first:
        n = first["xcoord"].shape[0]
    tables = [np.empty((len(FIELDS), n), dtype=np.float32) for _ in range(2)]
    for name, table in zip(["tracers_015_0.h5", "tracers_016_0.h5"], tables):
        with h5py.File(name, "r") as snapshot:
            for j, field in enumerate(FIELDS):
                snapshot[field].read_direct(table[j], np.s_[0:n])
    print(n, tables[0][0, 0], tables[1][-1, -1])


if __name__ == "__main__":
    sys.exit(main())
