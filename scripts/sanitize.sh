#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them: AddressSanitizer with UndefinedBehaviorSanitizer
# over every unit test, ThreadSanitizer over the tests of the concurrent parts (work pool, event
# loop, HTTP client and server, job worker and gateway client, token cache, webhook pipeline, trace export). Light debug
# information keeps the builds short; reports still name files and lines.
#   scripts/sanitize.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(asan tsan)

configure() {  # dir sanitizers
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DKESTRUNE_SANITIZE="$2" -DKESTRUNE_BUILD_BENCH=OFF > /dev/null
}

for kind in "${kinds[@]}"; do
    case $kind in
    asan)
        dir=${KESTRUNE_ASAN_DIR:-build-asan}
        configure "$dir" address,undefined
        # Every unit test binary (the whole-binary tests start the service 55 times; they run
        # in the plain build).
        targets=$(ninja -C "$dir" -t targets all | grep -oE '^tests/kestrune_[a-z_]+_test' |
                  grep -v integration | sort -u)
        ninja -C "$dir" -j2 kestrune kestrune-devgateway tests/kestrune_integration_test $targets
        export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/js_lsan.supp:use_tls=0
        ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -L unit
        # The service itself under the sanitizers: stopped by a signal with jobs in flight it
        # must exit 0, which a leak report would turn into a failure.
        "$dir/tests/kestrune_integration_test" --gtest_brief=1 \
            --gtest_filter='PipelineTest.Shutdown*:Lifecycle.*'
        unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
        ;;
    tsan)
        dir=${KESTRUNE_TSAN_DIR:-build-tsan}
        configure "$dir" thread
        tests=(exec net web zeebe api webhook trace)
        targets=()
        for t in "${tests[@]}"; do targets+=("tests/kestrune_${t}_test"); done
        ninja -C "$dir" -j2 "${targets[@]}"
        # gRPC and JavaScriptCore are not instrumented (the suppression files say why).
        supp=$(realpath "$dir")/tsan.supp
        cat tests/tsan_grpc.supp tests/sanitizers/js_tsan.supp > "$supp"
        for t in "${targets[@]}"; do
            echo "sanitize: tsan $t"
            TSAN_OPTIONS=suppressions=$supp:halt_on_error=1:second_deadlock_stack=1 \
                timeout 900 "$dir/$t" --gtest_brief=1
        done
        ;;
    *)
        echo "sanitize: unknown kind $kind (asan or tsan)" >&2
        exit 2
        ;;
    esac
done
