#!/usr/bin/env bash
# Reports what a build cost: processor-seconds in all, per folder (library and tests apart), the 15
# slowest steps, and processor-seconds per thousand lines of C++.
#
#   scripts/build-time.sh [build-dir]            report on a build already made (default build/)
#   scripts/build-time.sh --clean [options] DIR  make a clean build in DIR first, then report
#       --jobs N      parallel jobs (default: every processor)
#       --ccache      keep ccache (by default a measured build runs with CCACHE_DISABLE=1)
#       -- ARGS...    further arguments for cmake's configure step
#
# A clean build made here runs every compile and link through scripts/cpu-time-launcher.sh, which
# records each step's user+system time into DIR/cpu-times.log; that is the figure reported. A build
# without that log is reported from DIR/.ninja_log, which holds each step's wall time: close to its
# processor time on an idle machine, an overstatement when the machine is loaded.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

clean=0
jobs="$(nproc)"
keep_ccache=0
build=""
cmake_args=()
while (($#)); do
    case "$1" in
    --clean) clean=1 ;;
    --jobs) jobs="$2"; shift ;;
    --jobs=*) jobs="${1#--jobs=}" ;;
    --ccache) keep_ccache=1 ;;
    --) shift; cmake_args=("$@"); break ;;
    -h | --help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) build="$1" ;;
    esac
    shift
done
build="${build:-$root/build}"

if ((clean)); then
    if [[ -e $build && ! -f $build/CMakeCache.txt ]]; then
        echo "build-time: $build exists and is not a build folder; refusing to empty it" >&2
        exit 2
    fi
    rm -rf "$build"
    mkdir -p "$build"
    build="$(cd "$build" && pwd)"
    ((keep_ccache)) || export CCACHE_DISABLE=1
    launcher="$root/scripts/cpu-time-launcher.sh"
    compiler_launcher="$launcher"
    ((keep_ccache)) && compiler_launcher="$launcher;ccache"
    cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$compiler_launcher" -DCMAKE_C_COMPILER_LAUNCHER="$compiler_launcher" \
        -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" -DCMAKE_C_LINKER_LAUNCHER="$launcher" \
        "${cmake_args[@]}" >"$build/configure.log"
    export CORVANE_CPU_LOG="$build/cpu-times.log"
    : >"$CORVANE_CPU_LOG"
    echo "build-time: clean build in $build, $jobs jobs, ccache $( ((keep_ccache)) && echo kept || echo disabled)," \
        "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    start=$(date +%s.%N)
    cmake --build "$build" --parallel "$jobs" >"$build/build.log"
    end=$(date +%s.%N)
    echo "build-time: build wall $(echo "$end - $start" | bc) s, load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [[ ! -f $build/.ninja_log ]]; then
    echo "build-time: no $build/.ninja_log; build with Ninja first" >&2
    exit 2
fi

# One line per step: "<seconds>\t<output path relative to the build folder>", the last record of
# each output winning (a rebuild appends).
steps="$(mktemp)"
trap 'rm -f "$steps"' EXIT
if [[ -s $build/cpu-times.log ]]; then
    source="processor time (user+sys) per step, from cpu-times.log"
    awk -F'\t' -v build="$build/" '{
        split($1, t, " "); split(t[1], u, /[ms]/); split(t[2], s, /[ms]/)
        out = $2; if (index(out, build) == 1) out = substr(out, length(build) + 1)
        secs[out] = u[1] * 60 + u[2] + s[1] * 60 + s[2]
    } END { for (o in secs) printf "%.3f\t%s\n", secs[o], o }' "$build/cpu-times.log" >"$steps"
else
    source="wall time per step, from .ninja_log (approximates processor time)"
    # Version 5 lines: start end mtime output hash (milliseconds). Outputs of one command share it.
    awk -F'\t' '!/^#/ { last[$4] = ($2 - $1) / 1000.0 "\t" $5 }
        END { for (o in last) { split(last[o], v, "\t"); if (!(v[2] in seen)) { seen[v[2]] = 1;
              printf "%.3f\t%s\n", v[1], o } } }' "$build/.ninja_log" >"$steps"
fi

# Lines of C++ per library folder (tracked sources and headers). A file counts toward the deepest
# folder the root CMakeLists.txt names in corvane_folder(...), keyed as its targets are
# (kimi-k3/runner -> kimi-k3_runner); other files count toward their top-level folder.
lines="$(cd "$root" && git ls-files '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' | xargs cat -- 2>/dev/null | wc -l)"
library_folders="$(grep -o 'corvane_folder([^ )]*' "$root/CMakeLists.txt" | sed 's/^corvane_folder(//')"
perfolder_lines="$(cd "$root" && git ls-files '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' | xargs wc -l -- 2>/dev/null |
    awk -v folders="$library_folders" '
    BEGIN { n = split(folders, fs, "\n") }
    $2 != "total" {
        best = $2; sub(/\/.*/, "", best)
        for (i = 1; i <= n; i++)
            if (index($2, fs[i] "/") == 1 && length(fs[i]) > length(best)) best = fs[i]
        gsub(/\//, "_", best); count[best] += $1
    }
    END { for (f in count) print f "\t" count[f] }')"

echo "build-time: $source"
# Folder of a step: objects sit in CMakeFiles/<target>.dir/, linked files are named for the target.
awk -F'\t' -v lines="$lines" -v perfolder="$perfolder_lines" '
function folder(path,   m, t) {
    if (match(path, /CMakeFiles\/[^\/]+\.dir\//)) { t = substr(path, RSTART + 11, RLENGTH - 16) }
    else { t = path; sub(/.*\//, "", t); sub(/^lib/, "", t); sub(/\.a$/, "", t) }
    if (path ~ /^tools\//) return "tools\tprograms"
    if (t ~ /^corvane_.*_tests$/) { sub(/^corvane_/, "", t); sub(/_tests$/, "", t); return t "\ttests" }
    if (t ~ /^corvane_/) { sub(/^corvane_/, "", t); return t "\tlibrary" }
    return "other\t" t
}
BEGIN { n = split(perfolder, pl, "\n"); for (i = 1; i <= n; i++) { split(pl[i], kv, "\t"); fl[kv[1]] = kv[2] } }
{
    split(folder($2), f, "\t"); total += $1; count++
    sec[f[1]] += $1; cnt[f[1]]++
    if (f[2] == "tests") tests[f[1]] += $1; else lib[f[1]] += $1
}
END {
    printf "total: %.0f processor-seconds for %d steps (%.2f s each), %d lines of C++: %.1f processor-seconds per thousand lines\n",
        total, count, total / count, lines, total / (lines / 1000.0)
    printf "\n%-16s %9s %9s %9s %6s %8s %9s\n", "folder", "total s", "library", "tests", "steps", "lines", "s/kLOC"
    fflush()
    for (k in sec) printf "%-16s %9.0f %9.0f %9.0f %6d %8d %9s\n", k, sec[k], lib[k], tests[k], cnt[k], fl[k],
        fl[k] ? sprintf("%.1f", sec[k] / (fl[k] / 1000.0)) : "-" | "sort -k2 -n -r"
}' "$steps"
echo
echo "15 slowest steps:"
sort -t$'\t' -k1,1 -n -r "$steps" | head -15 | awk -F'\t' '{ printf "%8.1f s  %s\n", $1, $2 }'
