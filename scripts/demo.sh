#!/usr/bin/env bash
# The main job on the embedded default directory: builds quorbix, makes a
# scratch folder demo/ with a store imported from the sample tree (when it
# has none yet), sets a memory requirement on the Balwick applications,
# reports it, and shows the report and the changed objects.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
bin="$root/build/driver"

mkdir -p "$root/demo"
cd "$root/demo"
unset QUORBIX_DIRECTORY   # the default: quorbix.db in the working directory
if [ ! -f quorbix.db ]; then
  "$bin/quorbix-tree" import "$root/examples/sample_tree.ldif"
fi

run() { echo; echo "\$ $*"; "$@"; echo; }
run "$bin/quorbix" O=NYC 'Balwick*' SET MEM GE 256 -s
run "$bin/quorbix" O=NYC '*' RPT MEM GE -s -c
echo "\$ cat quorbix.csv"
cat quorbix.csv
run "$bin/quorbix-tree" show
