"""One timed read of the pair in the working directory, inside this Python
process: `module` with tracer_reader.read_pair, `h5py` as a user would write
it with h5py (each of the 24 fields read whole, converted to float32).
Prints the seconds of the read alone and the entry count."""
import sys
import time

import numpy as np


def main():
    how = sys.argv[1]
    files = ("tracers_015_0.h5", "tracers_016_0.h5")
    if how == "module":
        import tracer_reader
        start = time.perf_counter()
        tables = tracer_reader.read_pair(*files)
        seconds = time.perf_counter() - start
        n = len(tables[0]["xcoord"])
    else:
        import h5py
        start = time.perf_counter()
        tables = []
        for name in files:
            with h5py.File(name, "r") as snapshot:
                tables.append({field: snapshot[field][:].astype(np.float32, copy=False)
                               for field in snapshot.keys()})
        seconds = time.perf_counter() - start
        n = len(tables[0]["xcoord"])
    print(f"{seconds:.4f} {n}")


if __name__ == "__main__":
    sys.exit(main())
