# Shared by scripts/fuzz and scripts/fuzz-replay: configures and builds the fuzz targets in a
# clang build directory (default build-fuzz) with only the libraries they link.
fuzz_build() {
  local build=$1
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  local args=(-G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDH_BUILD_FUZZ=ON
              -DDH_BUILD_TESTS=OFF -DDH_BUILD_BENCH=OFF)
  if [ -n "${DH_COMPILE_JOBS:-}" ]; then args+=("-DDH_COMPILE_JOBS=$DH_COMPILE_JOBS"); fi
  CC=clang-14 CXX=clang++-14 cmake "${args[@]}" >/dev/null
  cmake --build "$build" --target fuzz_all ${DH_COMPILE_JOBS:+-j"$DH_COMPILE_JOBS"} >/dev/null
}

# The fuzz target names (fuzz/<name>_fuzz.cpp), or those given.
fuzz_targets() {
  if [ $# -gt 0 ]; then
    printf '%s\n' "$@"
  else
    for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done
  fi
}
