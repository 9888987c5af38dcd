#!/bin/sh
# Sanitizer runs of the test suite:
#   asan  the whole tree built with AddressSanitizer and
#         UndefinedBehaviorSanitizer (-DQV_ASAN=ON), the fuzz targets with
#         it (each runs over its seed files), the whole ctest suite;
#   tsan  a ThreadSanitizer tree (-DQV_TSAN=ON) running the threaded parts:
#         the test programs of tests/upload (queue, uploader), tests/agent
#         (loop, signals) and tests/snmp (the poller's workers), and the
#         shared trust store and resolvers of tests/net.
#
#   scripts/sanitizers.sh [asan|tsan|all] [ctest arguments for asan]
#                                    (default: all, one after the other)
#
# Environment: JOBS (build and test jobs, default 2), QV_ASAN_BUILD and
# QV_TSAN_BUILD (build directories, default build-asan and build-tsan).
# The two trees are built one after the other: on two cores two sanitizer
# builds side by side only thrash. They are built with -Og (a third less
# compile time than -O1 under the sanitizers, the code still optimised for
# debugging) and line tables only (-g1), and link with lld: every report
# still names file and line. The warnings only full optimisation shows are
# the package build's (an -O2 build that must compile without a warning).
# Prints how long each step took.
set -eu

mode=${1:-all}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
asan_build=${QV_ASAN_BUILD:-$root/build-asan}
tsan_build=${QV_TSAN_BUILD:-$root/build-tsan}

now() { date +%s; }
took() { echo "$1: $(($(now) - $2)) s"; }
configure() {  # configure DIR OPTION...
    dir=$1
    shift
    # Ninja: objects of a program compile while the libraries below it
    # still link. A tree configured earlier keeps the generator it has.
    generator="-GNinja"
    if [ -f "$dir/CMakeCache.txt" ]; then generator=""; fi
    cmake -S "$root" -B "$dir" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1" \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
}

run_asan() {
    t0=$(now)
    configure "$asan_build" -DQV_ASAN=ON -DQV_BUILD_FUZZ=ON
    cmake --build "$asan_build" -j"$jobs"
    took "asan build" "$t0"
    t1=$(now)
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$asan_build" -j"$jobs" --output-on-failure --timeout 600 "$@"
    took "asan tests" "$t1"
}

run_tsan() {
    t0=$(now)
    configure "$tsan_build" -DQV_TSAN=ON
    programs=""
    for f in "$root"/tests/upload/*_test.cpp "$root"/tests/agent/*_test.cpp "$root"/tests/snmp/*_test.cpp; do
        [ -f "$f" ] || continue
        # A program whose needs line names systems without Linux is not built
        # here (cmake/test_needs.cmake).
        needs=$(grep -m1 '^// needs:' "$f" || true)
        if echo "$needs" | grep -qw windows && ! echo "$needs" | grep -qw linux; then
            continue
        fi
        folder=$(basename "$(dirname "$f")")
        name=$(basename "$f" _test.cpp)
        programs="$programs test_${folder}_${name}"
    done
    # The network pieces that threads share: the trust store and the
    # resolvers' per-thread channels.
    programs="$programs test_net_trust_store test_net_dns_resolver"
    # shellcheck disable=SC2086
    cmake --build "$tsan_build" -j"$jobs" --target quorvanta-agent quorvanta-dev-api $programs
    took "tsan build" "$t0"
    t1=$(now)
    status=0
    # A program that fails is run once more, and the stage fails when it
    # fails again. The first failure's output stays in the log above the
    # retry (with the agent's standard error, where a report on the agent
    # itself is written): a rare failure is reported, not hidden.
    retried=""
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0
    export TSAN_OPTIONS
    for p in $programs; do
        if ! "$tsan_build/$p" --gtest_brief=1; then
            echo "tsan: $p FAILED; running it once more"
            retried="$retried $p"
            "$tsan_build/$p" --gtest_brief=1 || status=1
        fi
    done
    [ -z "$retried" ] || echo "tsan: failed once and run again:$retried"
    took "tsan tests" "$t1"
    return $status
}

case "$mode" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    all) run_asan && run_tsan ;;
    *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
