# Sourced by the benchmark scripts, from the repository's root.
#   bench_build DIR [TARGET...]   configures DIR as a Release build without
#                                 tests and builds TARGETs (else everything),
#                                 quietly
bench_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" ${1:+--target "$@"} >/dev/null
}
