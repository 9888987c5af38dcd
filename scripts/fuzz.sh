#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang (-DQV_BUILD_FUZZ=ON,
# AddressSanitizer and UndefinedBehaviorSanitizer on, the whole tree
# instrumented) and runs each for SECONDS (default 60) on a corpus seeded
# from the test fixtures.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Environment: QV_FUZZ_BUILD (build directory, default build-fuzz),
# QV_FUZZ_PREBUILT=1 (the build directory is configured already),
# JOBS (parallel build jobs, default 2). Ends non-zero on a finding; the
# crashing input is left in the build directory's findings/ folder.
set -eu

seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_FUZZ_BUILD:-$root/build-fuzz}
jobs=${JOBS:-2}

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# QV_FUZZ_PREBUILT=1: the tree is configured already (the sanitizer tree of
# scripts/sanitizers.sh asan holds the targets); only bring them up to date.
[ "${QV_FUZZ_PREBUILT:-0}" = 1 ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_FUZZ=ON \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log"
    exit 1
}

targets=${*:-$(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
build_targets=""
for t in $targets; do build_targets="$build_targets fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $build_targets

fx="$root/tests/fixtures"
seed() {  # seed TARGET FILE...
    dir="$build/corpus/$1"
    shift
    mkdir -p "$dir"
    for f in "$@"; do
        [ -f "$f" ] && cp "$f" "$dir/$(echo "$f" | sed "s|^$root/||; s|/|_|g")"
    done
    return 0
}

mkdir -p "$build/corpus/env_file"
printf 'API_URL=localhost:8080\n# comment\nexport LOG_LEVEL="debug" # trailing\nDRY_RUN='"'"'true'"'"'\r\nBAD NAME=1\n=x\nQ="a\\"b\\nc"\n' \
    >"$build/corpus/env_file/sample.env"
seed collect_reply $(find "$fx" "$root/tools/dev_api" -name '*.json' 2>/dev/null)
printf '{"config": {"enabled": true, "interval": 60, "request_options": {"timeout": 5, "retry": 3, "retry_interval": 5}, "cpu": true, "ping": {"eu": "example.com"}}, "token": "t"}' \
    >"$build/corpus/collect_reply/reply.json"
seed proc_stat $(find "$fx" -path '*proc/stat' -o -path '*/stat/*.txt' 2>/dev/null)
seed mounts $(find "$fx" -name mounts -o -name mountinfo -o -name filesystems -o -name fstab 2>/dev/null)
seed net_dev $(find "$fx" -path '*net/dev' -o -path '*net/tcp*' -o -path '*net/udp*' 2>/dev/null)
seed proc_files $(find "$fx" -name meminfo -o -name diskstats -o -name file-nr 2>/dev/null)
seed storage_tools $(find "$fx/storage" -type f 2>/dev/null)
seed service_outputs $(find "$fx/services" -type f 2>/dev/null)
seed snmp_lines $(find "$fx/snmp" -type f 2>/dev/null)
seed package_lists $(find "$fx/packages" -type f 2>/dev/null)
seed domain_xml $(find "$fx/virt" -name '*.xml' 2>/dev/null)
# Netlink socket-diagnostics replies (request 1): two listeners and the end
# of the dump, a refusal.
mkdir -p "$build/corpus/netlink_diag"
python3 - "$build/corpus/netlink_diag" <<'PY'
import socket, struct, sys
def msg(kind, payload, seq=1):
    head = struct.pack("=IHHII", 16 + len(payload), kind, 0, seq, 0)
    body = head + payload
    return body + b"\0" * (-len(body) % 4)
def diag(family, address, port, state):
    src = socket.inet_pton(family, address).ljust(16, b"\0")
    ident = struct.pack("!HH", port, 0) + src + b"\0" * 16 + struct.pack("=III", 0, 0, 0)
    return msg(20, struct.pack("=BBBB", family, state, 0, 0) + ident + struct.pack("=IIIII", 0, 0, 0, 0, 0))
seeds = {
    "listeners": diag(socket.AF_INET, "127.0.0.1", 8080, 10) + diag(socket.AF_INET6, "::1", 22, 10) + msg(3, b"\0" * 4),
    "refused": msg(2, struct.pack("=i", -1) + b"\0" * 16),
}
for name, data in seeds.items():
    open(f"{sys.argv[1]}/{name}", "wb").write(data)
PY
# Live files of this host as well: real shapes the fixtures may lack.
for f in /proc/stat /proc/self/stat; do [ -r "$f" ] && cat "$f" >"$build/corpus/proc_stat/live_$(basename "$(dirname "$f")")_stat" || true; done
for f in /proc/self/mounts /proc/self/mountinfo /proc/filesystems; do [ -r "$f" ] && cat "$f" >"$build/corpus/mounts/live_$(basename "$f")" || true; done
for f in /proc/net/dev /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6; do [ -r "$f" ] && cat "$f" >"$build/corpus/net_dev/live_$(basename "$f")" || true; done
for f in /proc/meminfo /proc/diskstats /proc/sys/fs/file-nr; do [ -r "$f" ] && cat "$f" >"$build/corpus/proc_files/live_$(basename "$f")" || true; done

mkdir -p "$build/findings"
status=0
for t in $targets; do
    mkdir -p "$build/corpus/$t"
    log="$build/fuzz_$t.log"
    if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/findings/${t}-" "$build/corpus/$t" >"$log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
        echo "fuzz_$t: $runs executions in ${seconds}s, no finding"
    else
        echo "fuzz_$t: FINDING (see $log and $build/findings/)"
        tail -40 "$log"
        status=1
    fi
done
exit $status
