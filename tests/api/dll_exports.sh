#!/usr/bin/env bash
# On the build host: the names qvt.dll exports are exactly the functions
# qvt.h declares (a line that begins with QVT_API starts a prototype; the
# name stands before its first '('), as the shared library's test checks
# them for libqvt.so.
# usage: dll_exports.sh OBJDUMP QVT_DLL QVT_H
set -euo pipefail
objdump=$1 dll=$2 header=$3
declared=$(grep '^QVT_API ' "$header" | grep '(' | sed -E 's/ *\(.*//; s/.*[^A-Za-z0-9_]//' | sort -u)
exported=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
           sed -nE 's/^[[:space:]]*\[ *[0-9]+\] +([^ ]+)$/\1/p' | sort -u)
count=$(printf '%s\n' "$declared" | grep -c .)
if [ "$count" -le 80 ]; then
  echo "the parse of $header found only $count prototypes" >&2
  exit 1
fi
extra=$(comm -13 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported"))
missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported"))
[ -z "$extra" ] || echo "exported but not in qvt.h: $(echo $extra)" >&2
[ -z "$missing" ] || echo "in qvt.h but not exported: $(echo $missing)" >&2
[ -z "$extra$missing" ] && echo "qvt.dll exports the $count names of qvt.h"
