#!/usr/bin/env bash
# Compiler and linker launcher that records processor time: runs the command it is given and, when
# $CORVANE_CPU_LOG is set, appends "<user> <sys><TAB><output file>" to it (times as bash prints them,
# "XmY.YYYs"). The times cover every process the command waited for (driver, cc1plus, as, ld).
out=""
prev=""
for arg in "$@"; do
    [[ $prev == -o ]] && out=$arg
    prev=$arg
done
"$@"
rc=$?
if [[ -n ${CORVANE_CPU_LOG:-} && -n $out ]]; then
    # `times` must run in this shell (a subshell has no children); its second line is the children's.
    tmp="$CORVANE_CPU_LOG.$$"
    times >"$tmp"
    mapfile -t lines <"$tmp"
    rm -f "$tmp"
    printf '%s\t%s\n' "${lines[1]}" "$out" >>"$CORVANE_CPU_LOG"
fi
exit $rc
