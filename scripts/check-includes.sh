#!/usr/bin/env bash
# Fails when a source file includes a header from a layer above its own. The layers, top down:
#
#   main.cpp     the program
#   app          windows of the sign-in stage
#   session      the session window and what it drives
#   sso          Microsoft sign-in
#   net          data server link, web fetch, tether     settings   the settings functions
#   platform/rdp the remote desktop control
#   platform     the other platform stand-ins
#
# A layer may include its own headers and those of the layers it lists below. Usage:
#   scripts/check-includes.sh [SRC_DIR]      (default: the src folder beside this script)
set -euo pipefail
src=$(realpath "${1:-$(dirname "$0")/../src}")

declare -A allowed=(
  [main]="main app session sso net settings rdp platform"
  [app]="app session sso net settings rdp platform"
  [session]="session sso net settings rdp platform"
  [sso]="sso net settings platform"
  [net]="net platform"
  [settings]="settings platform"
  [rdp]="rdp platform"
  [platform]="platform"
)

# The layer a path under the source folder belongs to (empty for files outside it).
layer_of() {
  local rel=${1#"$src"/}
  [[ $rel == "$1" ]] && return 0
  case $rel in
    platform/rdp/*) echo rdp ;;
    */*) echo "${rel%%/*}" ;;
    *) echo main ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  from=$(layer_of "$file")
  if [[ -z ${allowed[$from]+x} ]]; then
    echo "$file: folder '$from' has no place in the layers (add it to scripts/check-includes.sh)"
    status=1
    continue
  fi
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    inc=${BASH_REMATCH[1]}
    # As the compiler looks: beside the including file first, then from the source folder.
    target=$(realpath -m "$(dirname "$file")/$inc")
    [[ -e $target ]] || target=$(realpath -m "$src/$inc")
    to=$(layer_of "$target")
    [[ -z $to ]] && continue
    if [[ " ${allowed[$from]} " != *" $to "* ]]; then
      echo "${file#"$src"/}:$lineno: includes \"$inc\" from layer '$to', above '$from'"
      status=1
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.cpp.in' \) -print0 | sort -z)

if [[ $status -eq 0 ]]; then
  echo "includes follow the layers"
fi
exit $status
