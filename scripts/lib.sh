# Shared by the scripts: sourced, never run. Expects $root (the repository).

jobs="$(nproc 2>/dev/null || echo 2)"
# ccache (when installed) shares objects between build folders of work trees.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"

# The one sanitizer build: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage in every library, so that the same folder gives the
# sanitizer test suite and the fuzz targets. -O1 and line tables only: what the
# sanitizers' reports need, at half the compile and link time of -O2 -g.
sanitizer_build_dir() { echo "${RALVO_ASAN_BUILD_DIR:-$root/build-asan}"; }
configure_sanitizer_build() {
  local build linker=()
  build="$(sanitizer_build_dir)"
  command -v ld.lld >/dev/null && linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DRALVO_BUILD_FUZZ=ON -DRALVO_BUILD_BENCH=OFF "${linker[@]}" >/dev/null
}

# stage NAME COMMAND...: runs the command and prints how long it took.
stage() {
  local name="$1" start status=0
  shift
  start=$SECONDS
  "$@" || status=$?
  printf '== %-28s %4d s%s\n' "$name" $((SECONDS - start)) "$( ((status)) && echo "  (FAILED, exit $status)")" >&2
  return "$status"
}

# The ThreadSanitizer build: clang, every library instrumented, in a folder of
# its own; only the test programs of the threaded parts are built there.
tsan_build_dir() { echo "${RALVO_TSAN_BUILD_DIR:-$root/build-tsan}"; }
configure_tsan_build() {
  local build linker=()
  build="$(tsan_build_dir)"
  command -v ld.lld >/dev/null && linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DRALVO_TSAN=ON -DRALVO_BUILD_BENCH=OFF "${linker[@]}" >/dev/null
}
