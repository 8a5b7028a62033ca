#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|asan|tsan|fuzz]   (default release)
# release builds everything in build-release. The sanitizer flavours build only what their test
# runs: asan the unit test programs and the libFuzzer programs, in one clang tree (build-asan),
# since libFuzzer needs clang and ASan+UBSan anyway; fuzz is that same tree's libFuzzer programs;
# tsan the unit test programs (build-tsan). The folder built is the last line printed.
# No flavour compiles sources in batches. The release tree is also the check that every source
# compiles with nothing but its own includes: it is built without precompiled headers, as a
# packager's default configure builds. The sanitizer trees precompile the outside headers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
args=(-G Ninja -S "$top")
targets=()
case "$flavour" in
  release)
    dir="$top/build-release"
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_PCH=OFF) ;;
  asan|fuzz)
    dir="$top/build-asan"
    # -O1 with line tables: the sanitizers' advice, quicker tests and fuzzing than -O0 at about
    # the compile time of the former gcc -O0 build; the checks and asserts stay on.
    args+=(-DCMAKE_BUILD_TYPE=Debug -DKELVO_FUZZ=ON -DKELVO_BENCH=OFF -DKELVO_PCH=ON "${clang[@]}"
           "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only")
    if [ "$flavour" = asan ]; then targets=(kelvo_unit_tests kelvo_fuzzers); else targets=(kelvo_fuzzers); fi ;;
  tsan)
    dir="$top/build-tsan"
    # clang compiles the TSan tree in about a third of gcc's time; -O1 with line tables, as in the
    # ASan tree, is enough for TSan's reports and compiles in three quarters of -O2 -g's time.
    args+=(-DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=thread -DKELVO_BENCH=OFF -DKELVO_PCH=ON "${clang[@]}"
           "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only")
    targets=(kelvo_unit_tests) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake "${args[@]}" -B "$dir" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)"
fi
echo "$dir"
