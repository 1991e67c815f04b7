#!/usr/bin/env bash
# Fails when an #include of the program points up a layer. The layers call
# only downward: driver -> convert -> fileio -> platform, and util is a leaf
# that any layer may use but that uses none. fileio/ is the one door to the
# platform: convert/ and driver/ never include platform/ themselves.
#   tools/check-layers.sh [source-dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The layers each layer may include, itself included.
declare -A allowed=(
  [util]="util"
  [platform]="platform util"
  [fileio]="fileio platform util"
  [convert]="convert fileio util"
  [driver]="driver convert fileio util"
)

status=0
for layer in "${!allowed[@]}"; do
  for file in "$layer"/*.h "$layer"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      case " ${allowed[$layer]} " in
        *" $target "*) ;;
        *)
          echo "$file: includes \"${line#*\"} past its layer ($layer may include: ${allowed[$layer]})" >&2
          status=1
          ;;
      esac
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done
done
exit $status
