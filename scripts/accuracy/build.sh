# Sourced by the accuracy scripts: build_targets BUILD_DIR TARGET... builds the
# targets in BUILD_DIR, first configuring it as a Release build with the tests
# and benchmarks when nothing is configured there yet (so that a fresh checkout
# runs each script as written). Needs $root, the top of the checkout.
build_targets() {
    local build=$1
    shift
    if [ ! -f "$build/CMakeCache.txt" ]; then
        echo "configuring $build (Release, with tests and benchmarks)" >&2
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
              -DKERLON_TESTS=ON -DKERLON_BENCH=ON >/dev/null || return 1
    fi
    cmake --build "$build" --target "$@" >/dev/null
}
