#!/usr/bin/env bash
# Fails when a product source includes a header of a folder it may not build on. The order is
# base → platform → chat, audio, engine → speech, chatwindow → overlay, setup → voicenotes → modes →
# app; within a tier only audio may use engine (its CAF path reads through the engine's audio-file
# loader), and the engine uses nothing of core/ but base. Product code never includes tests/, tools/ or bench/.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

declare -A allowed=(
  [base]=""
  [platform]="base"
  [engine]="base"
  [chat]="base platform"
  [audio]="base platform engine"
  [speech]="base platform chat audio engine"
  [chatwindow]="base platform chat audio engine"
  [overlay]="base platform chat audio engine speech chatwindow"
  [setup]="base platform chat audio engine speech chatwindow"
  [voicenotes]="base platform chat audio engine speech chatwindow overlay setup"
  [modes]="base platform chat audio engine speech chatwindow overlay setup voicenotes"
  [app]="base platform chat audio engine speech chatwindow overlay setup voicenotes modes"
)

# The folder name that the rule table uses for a path such as core/chat/X.h or engine/X.h.
folder_of() {
  case "$1" in
    core/*/*) local rest=${1#core/}; echo "${rest%%/*}" ;;
    platform/* | engine/* | app/* | tests/* | tools/* | bench/*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

failures=0
while IFS= read -r file; do
  from=$(folder_of "$file")
  if [ -z "$from" ] || [ -z "${allowed[$from]+set}" ]; then
    echo "$file: folder is not in the layout's rule table (scripts/check-includes.sh)"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r line header; do
    to=$(folder_of "$header")
    [ -z "$to" ] && continue
    [ "$to" = "$from" ] && continue
    if [[ " ${allowed[$from]} " != *" $to "* ]]; then
      echo "$file:$line: $from may not include $header"
      failures=$((failures + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):.*"\([^"]*\)".*/\1:\2/')
done < <(find core platform engine app -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)

if [ "$failures" -gt 0 ]; then
  echo "include direction: $failures violation(s)"
  exit 1
fi
echo "include direction: every include runs the allowed way"
