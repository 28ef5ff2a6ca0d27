"""What a user would otherwise write: both snapshots' twelve fields read with
h5py into preallocated single-precision tables. With --mpi, run under mpirun:
h5py's MPI-IO driver, each rank reading its own contiguous share."""
import sys

import h5py
import numpy as np

FIELDS = ["xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity",
          "density", "temperature", "mach", "B", "div_v", "rot_v"]


def main():
    if "--mpi" in sys.argv[1:]:
        from mpi4py import MPI
        rank, tasks = MPI.COMM_WORLD.rank, MPI.COMM_WORLD.size
        access = {"driver": "mpio", "comm": MPI.COMM_WORLD}
    else:
        rank, tasks, access = 0, 1, {}
    with h5py.File("tracers_015_0.h5", "r", **access) as first:
        n = first["xcoord"].shape[0]
    begin, end = rank * n // tasks, (rank + 1) * n // tasks
    tables = [np.empty((len(FIELDS), end - begin), dtype=np.float32) for _ in range(2)]
    for name, table in zip(["tracers_015_0.h5", "tracers_016_0.h5"], tables):
        with h5py.File(name, "r", **access) as snapshot:
            for j, field in enumerate(FIELDS):
                if end > begin:
                    snapshot[field].read_direct(table[j], np.s_[begin:end])
    if rank == 0:
        print(n, tables[0][0, 0] if end > begin else None)


if __name__ == "__main__":
    sys.exit(main())
