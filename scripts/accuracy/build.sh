# Sourced by the accuracy scripts: build_targets BUILD_DIR TARGET... builds the
# targets in BUILD_DIR, first configuring it as a Release build with the tests
# and benchmarks when nothing is configured there yet (so that a fresh checkout
# runs each script as written). A build configured without the tests, asked
# for a tool of the tests, ends the script (exit 2) with one line that says so.
# Needs $root, the top of the checkout.
build_targets() {
    local build=$1
    shift
    if [ ! -f "$build/CMakeCache.txt" ]; then
        echo "configuring $build (Release, with tests and benchmarks)" >&2
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
              -DKERLON_TESTS=ON -DKERLON_BENCH=ON >/dev/null || return 1
    fi
    local t
    for t in "$@"; do
        case "$t" in
            kerlon | kerlon-lookup) ;;
            *)
                if grep -q '^KERLON_TESTS:BOOL=OFF$' "$build/CMakeCache.txt"; then
                    echo "$build is configured without the tests: $t needs a build configured with -DKERLON_TESTS=ON" >&2
                    exit 2
                fi
                ;;
        esac
    done
    cmake --build "$build" --target "$@" >/dev/null
}
