#!/usr/bin/env bash
# Floors only go down: a file in src/ROOM may include its own room, the rooms
# on the floors below it, and qvt.h; rooms that share a floor do not include
# each other. Outside src/platform only standard C++ headers are included
# (the host's own headers stay in the platform layer).
# Usage: check_floors.sh SRC_DIR   (exit 1 and one line per fault)
set -euo pipefail
src="${1:?usage: check_floors.sh SRC_DIR}"

# Lowest first; rooms on one line share a floor.
floors=(
  "platform"
  "os"
  "frame"
  "sockets"
  "addressing"
  "endpoints probes sharedport streams"
  "library"
)
declare -A floor_of
for i in "${!floors[@]}"; do
  for room in ${floors[$i]}; do floor_of[$room]=$i; done
done

faults=0
fault() { echo "$1"; faults=$((faults + 1)); }

while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  room="${rel%%/*}"
  [ "$room" = "$rel" ] && continue  # files beside the rooms (the version script)
  if [ -z "${floor_of[$room]+x}" ]; then
    fault "$rel: room '$room' is on no floor"
    continue
  fi
  mine=${floor_of[$room]}
  n=0
  while IFS= read -r line; do
    n=$((n + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
    kind="${BASH_REMATCH[1]}"
    target="${BASH_REMATCH[2]}"
    if [ "$kind" = "<" ]; then
      if [ "$room" != platform ] && [[ "$target" == */* || "$target" == *.h ]]; then
        fault "$rel:$n: host header <$target> outside src/platform"
      fi
      continue
    fi
    [ "$target" = qvt.h ] && continue
    to="${target%%/*}"
    if [ "$to" = "$target" ]; then
      fault "$rel:$n: \"$target\" names no room"
      continue
    fi
    [ "$to" = "$room" ] && continue
    if [ -z "${floor_of[$to]+x}" ]; then
      fault "$rel:$n: \"$target\" is in no room on a floor"
    elif [ "${floor_of[$to]}" -gt "$mine" ]; then
      fault "$rel:$n: $room includes $to, a floor above it"
    elif [ "${floor_of[$to]}" -eq "$mine" ]; then
      fault "$rel:$n: $room includes $to, a room on its own floor"
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$faults" -gt 0 ]; then
  echo "$faults include(s) break the floor plan (docs/design.md)"
  exit 1
fi
