#!/usr/bin/env bash
# Fails when the layout runs the wrong way. What each folder builds on is stated once, in the USES
# lists of the CMake files; the build writes them to <uses file>, one "folder: used folders" a line.
#  - A folder uses only folders of lower tiers: base → platform → chat, audio, engine → speech,
#    chatwindow → overlay, setup → voicenotes → modes → app; within a tier only audio may use engine (its CAF
#    path reads through the engine's audio-file loader).
#  - A product source includes headers of its own folder and of the folders its uses reach, and
#    never of tests/, tools/ or bench/.
set -euo pipefail
usage="usage: check-includes.sh <source folder> <uses file>"
root=${1:?$usage}
uses_file=$(realpath "${2:?$usage}")
cd "$root"

declare -A tier=([base]=0 [platform]=1 [chat]=2 [audio]=2 [engine]=2 [speech]=3 [chatwindow]=3 [overlay]=4 [setup]=4
                 [voicenotes]=5 [modes]=6 [app]=7)
declare -A uses=()
while IFS=: read -r folder list; do
  [ -n "$folder" ] && uses[$folder]=$list
done <"$uses_file"

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

for folder in "${!tier[@]}"; do
  [ -n "${uses[$folder]+set}" ] || fail "$folder: the CMake lists have no library for this folder"
done
for folder in "${!uses[@]}"; do
  if [ -z "${tier[$folder]+set}" ]; then
    fail "$folder: its library has no tier in the layout (scripts/check-includes.sh)"
    continue
  fi
  for used in ${uses[$folder]}; do
    [ -n "${tier[$used]+set}" ] || continue
    [ "${tier[$used]}" -lt "${tier[$folder]}" ] && continue
    [ "$folder $used" = "audio engine" ] && continue
    fail "$folder: its CMake list USES $used, which is not below it in the layout"
  done
done

# The folders that `folder` reaches through its uses, itself included, as " a b c ".
reach() {
  local reached=" " pending=("$1") next
  while [ ${#pending[@]} -gt 0 ]; do
    next=${pending[0]}
    pending=("${pending[@]:1}")
    [[ $reached == *" $next "* ]] && continue
    reached+="$next "
    # shellcheck disable=SC2206  # a list of folder names
    pending+=(${uses[$next]:-})
  done
  echo "$reached"
}
declare -A reaches=()
for folder in "${!uses[@]}"; do reaches[$folder]=$(reach "$folder"); done

# The folder that a path such as core/chat/X.h or engine/X.h is in.
folder_of() {
  case "$1" in
    core/*/*) local rest=${1#core/}; echo "${rest%%/*}" ;;
    platform/* | engine/* | app/* | tests/* | tools/* | bench/*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

while IFS= read -r file; do
  from=$(folder_of "$file")
  if [ -z "${reaches[$from]+set}" ]; then
    fail "$file: its folder has no library in the CMake lists"
    continue
  fi
  while IFS=: read -r line header; do
    to=$(folder_of "$header")
    [ -z "$to" ] && continue
    [[ ${reaches[$from]} == *" $to "* ]] && continue
    fail "$file:$line: $from may not include $header"
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):.*"\([^"]*\)".*/\1:\2/')
done < <(find core platform engine app -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)

if [ "$failures" -gt 0 ]; then
  echo "include direction: $failures violation(s)"
  exit 1
fi
echo "include direction: every include runs the allowed way"
