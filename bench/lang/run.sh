#!/usr/bin/env bash
# Runs the same eight programs in Kiv, Python 3, Perl 5, Lua 5.4 and plain
# C++, interleaved (every round runs each program once in each language),
# and prints the median time of each and the ratio of Kiv to each other
# language as a table.  Installs python3, perl and lua5.4 from Debian
# packages when missing (as root, or through sudo) and builds the Kiv driver
# and the C++ programs.
#
# Environment: ROUNDS (default 5), PROGRAMS (default "incr fib calls lappend
# dict text words append"), KIV_FORM (auto|standin|language, passed to the Kiv driver),
# BENCH_CPU (a CPU number: pin every run to it with taskset), BUILD_DIR
# (default build-lang in the repository root).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${ROUNDS:-5}
programs=(${PROGRAMS:-incr fib calls lappend dict text words append})
build=${BUILD_DIR:-$root/build-lang}
form=${KIV_FORM:-auto}

# ---- the build's and the other languages' packages, from Debian ----
bash "$root/scripts/install-deps.sh" python3 perl lua5.4 >&2

# ---- build ----
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       && cmake --build "$build" -j"$(nproc)" --target kiv_lang_bench native_lang_bench; } \
     >"$build/lang-build.log" 2>&1; then
  tail -30 "$build/lang-build.log" >&2
  echo "run.sh: build failed (log: $build/lang-build.log)" >&2
  exit 1
fi

# The Debian interpreters by path, so that no other installation is used.
declare -A cmd=(
  [kiv]="$build/bench/lang/kiv_lang_bench %s --form $form"
  [python]="/usr/bin/python3 $here/bench.py %s"
  [perl]="/usr/bin/perl $here/bench.pl %s"
  [lua]="/usr/bin/lua5.4 $here/bench.lua %s"
  [cpp]="$build/bench/lang/native_lang_bench %s"
)
impls=(kiv python perl lua cpp)
declare -A expected=(
  [incr]=10000000 [fib]=196418 [calls]=6 [lappend]=500000500000 [dict]=45000150000
  [text]=2200058 [words]=5000040 [append]=5888896
)
pin=()
if [[ -n "${BENCH_CPU:-}" ]]; then
  pin=(taskset -c "$BENCH_CPU")
fi

# ---- interleaved runs ----
times=$(mktemp)
trap 'rm -f "$times"' EXIT
kivform=""
for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds" >&2
  for prog in "${programs[@]}"; do
    for impl in "${impls[@]}"; do
      # shellcheck disable=SC2059
      line=$("${pin[@]}" $(printf "${cmd[$impl]}" "$prog"))
      read -r secs result extra <<<"$line"
      if [[ "$result" != "${expected[$prog]}" ]]; then
        echo "run.sh: $impl $prog gave $result, expected ${expected[$prog]}" >&2
        exit 1
      fi
      if [[ $impl == kiv ]]; then
        kivform=$extra
      fi
      echo "$prog $impl $secs" >>"$times"
    done
  done
done

median() {  # median of the times of one program in one language
  awk -v p="$1" -v i="$2" '$1 == p && $2 == i {print $3}' "$times" | sort -g \
    | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# ---- the table ----
echo
echo "Median of $rounds interleaved rounds, processor seconds; ratio = Kiv time / other time."
echo "Machine: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Kiv $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?') (programs in their $kivform form), $(/usr/bin/python3 --version 2>&1),"\
  "Perl $(/usr/bin/perl -e 'print substr($^V, 1)'), $(/usr/bin/lua5.4 -v 2>&1 | cut -d' ' -f1-2), C++: $(g++ -dumpfullversion) -O2"
echo
echo "| program | Kiv | Python 3 | Perl 5 | Lua 5.4 | C++ | Kiv/Python | Kiv/Perl | Kiv/Lua | Kiv/C++ |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for prog in "${programs[@]}"; do
  declare -A m=()
  for impl in "${impls[@]}"; do
    m[$impl]=$(median "$prog" "$impl")
  done
  awk -v p="$prog" -v k="${m[kiv]}" -v py="${m[python]}" -v pl="${m[perl]}" -v lu="${m[lua]}" -v c="${m[cpp]}" \
    'function r(x) { return x > 0 ? sprintf("%.2f", k / x) : "-" }
     BEGIN { printf "| %s | %.4f | %.4f | %.4f | %.4f | %.4f | %s | %s | %s | %s |\n",
             p, k, py, pl, lu, c, r(py), r(pl), r(lu), r(c) }'
done
