#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the example project against
# the installed package as an outside user would (with CMake, asking for its
# version, and with pkg-config), and runs it on a sample pair and on a
# missing file.
# Usage: installed_package_test.sh BUILD_DIR SOURCE_DIR MAKE_SNAPSHOTS
set -euo pipefail
build=$1 source=$2 make_snapshots=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The main header stands alone: no HDF5 or MPI header behind it.
if grep -qE '#include <(hdf5|mpi)' "$scratch/prefix/include/tracer_reader/tracer_reader.h"; then
  echo "the public header includes HDF5 or MPI"; exit 1
fi
cmake -S "$source/examples/read_pair" -B "$scratch/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/example" >/dev/null
# A version the package is not is refused.
sed 's/TracerReader 1.0 /TracerReader 2.0 /' "$source/examples/read_pair/CMakeLists.txt" \
  >"$scratch/CMakeLists.txt"
cp "$source/examples/read_pair/main.cpp" "$scratch/"
if cmake -S "$scratch" -B "$scratch/version2" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
     >/dev/null 2>&1; then
  echo "find_package(TracerReader 2.0) found version 1"; exit 1
fi
pc_dir=$(dirname "$(find "$scratch/prefix" -name tracer_reader.pc)")
version=$(PKG_CONFIG_PATH=$pc_dir pkg-config --modversion tracer_reader)
[ "$version" = 1.0.0 ] || { echo "pkg-config says version $version"; exit 1; }
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++20 -o "$scratch/pc_example" "$source/examples/read_pair/main.cpp" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs tracer_reader)

cd "$scratch"
"$make_snapshots" --tracers 1000 >/dev/null
out=$("$scratch/example/read_pair_example" tracers_015_0.h5 tracers_016_0.h5)
case "$out" in
  "1000 tracers, mean x shift "*) ;;
  *) echo "unexpected output: $out"; exit 1 ;;
esac
pc_out=$(LD_LIBRARY_PATH=$pc_dir/.. "$scratch/pc_example" tracers_015_0.h5 tracers_016_0.h5)
[ "$pc_out" = "$out" ] || { echo "the pkg-config build printed: $pc_out"; exit 1; }
status=0
err=$("$scratch/example/read_pair_example" missing.h5 tracers_016_0.h5 2>&1) || status=$?
[ "$status" -eq 1 ] || { echo "a missing file gave status $status"; exit 1; }
[ "$err" = 'Can'"'"'t open snapshot file "missing.h5": it does not exist (or is a dangling symbolic link)' ] ||
  { echo "unexpected report: $err"; exit 1; }
echo "installed package: built and ran the example"
