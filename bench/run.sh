#!/usr/bin/env bash
# bench/run.sh: quorbix measured against its floor and its peers, side by side
# in one run, printed as one table. A benchmark, not a test: it never fails on
# a figure, only on a broken run.
#
#   bench/run.sh
#   SIZES="1000 100000 1000000" LDAP_SCALE_OBJECTS=200000 REPS=1 bench/run.sh
#                                       # the large sizes (opt-in; about 15 to
#                                       # 25 minutes on a shared 2-core machine)
#
# Environment (all optional):
#   BUILD_DIR     build folder (default: build-bench in the source tree);
#                 configured here as a Release build with the benchmarks on
#   SCRATCH       folder for trees, stores and the private slapd (default: a
#                 new folder under /tmp, removed at the end)
#   SIZES         store tree sizes (default: "1000 10000 100000"); the first
#                 is the reference of the flatness ratios, and 100000, when
#                 given with a larger size, the second reference
#   LDAP_OBJECTS  objects of the LDAP comparison (default: 10000)
#   LDAP_SCALE_OBJECTS
#                 objects of one OU on a dbnosync slapd for quorbix SET, RPT
#                 and DEL at scale, compared per object and in peak memory
#                 with the LDAP_OBJECTS comparison (default: 0, not run)
#   REPS          repetitions of each timed store run; the best time counts
#                 (default: 3)
#   LDAP_DURABLE_ROUNDS, LDAP_NOSYNC_ROUNDS
#                 rounds of the LDAP comparison against a slapd that syncs
#                 every write (default: 3) and one with dbnosync (default: 5)
#   MICRO_TIME    --benchmark_min_time of the microbenchmarks (default: 0.2)
#   REPLICA_OBJECTS, REPLICA_ROUNDS
#                 of bench/replica_run.sh, run at the end (defaults 5000, 3)
#
# Steps: build; microbenchmarks (Google Benchmark); for each size a store
# tree written by make_tree, then quorbix SET MEM, RPT MEM and DEL MEM over
# all of it (and quorbix-tree apply of the SET's undo file to a copy of the
# changed store) and store_floor on a copy of the same tree (its commits synced as
# the store's are, and once more unsynced), and quorbix-tree
# export of the tree, import of that LDIF into a new store and show of the
# new store; then a private slapd
# (slapadd, ldapi:// socket in the scratch folder) where quorbix SET MEM runs
# beside ldapmodify applying the same changes precomputed as LDIF (one by one,
# and with -E txn=commit in one LDAP transaction), quorbix SET MEM once more
# with QUORBIX_LDAP_TRANSACTIONS=use (its modifies in transactions), and
# quorbix RPT MEM beside ldapsearch reading the same attributes, twice:
# against a slapd that syncs every write to disk (as the test server is
# configured), where both sides wait for the disk, and against one with
# dbnosync, where the protocol and the clients' own work show. Each LDAP
# round works on fresh OUs of its own (QA<n> for quorbix, QB<n> and QC<n>
# for ldapmodify, QD<n> for quorbix in transactions), identical at the
# start; the rounds alternate which side goes first. slapd 2.5.13 crashes
# now and then in transactions: a run during which it ended is counted
# (printed after the table), slapd is started again, and that run gives no
# figure.
# Times are wall clock of the whole process (start-up included), CPU the user
# and system time of the process (what other sessions on a shared machine
# change least), peak memory the maximum resident set size from
# /usr/bin/time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
SIZES=${SIZES:-"1000 10000 100000"}
LDAP_OBJECTS=${LDAP_OBJECTS:-10000}
LDAP_SCALE_OBJECTS=${LDAP_SCALE_OBJECTS:-0}
REPS=${REPS:-3}
LDAP_DURABLE_ROUNDS=${LDAP_DURABLE_ROUNDS:-3}
LDAP_NOSYNC_ROUNDS=${LDAP_NOSYNC_ROUNDS:-5}
MICRO_TIME=${MICRO_TIME:-0.2}
OWN_SCRATCH=0
if [[ -z "${SCRATCH:-}" ]]; then
  SCRATCH=$(mktemp -d /tmp/quorbix-bench-XXXXXX)
  OWN_SCRATCH=1
fi
mkdir -p "$SCRATCH"
SLAPD_PID=""

cleanup() {
  if [[ -n "$SLAPD_PID" ]]; then
    kill "$SLAPD_PID" 2>/dev/null || true
    wait "$SLAPD_PID" 2>/dev/null || true
  fi
  if [[ $OWN_SCRATCH == 1 ]]; then rm -rf "$SCRATCH"; fi
}
trap cleanup EXIT

say() { printf '%s\n' "$*" >&2; }

# --- Build -------------------------------------------------------------------

say "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUORBIX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target quorbix quorbix-tree aot_stream_bench make_tree \
  store_floor >/dev/null
QUORBIX=$BUILD/driver/quorbix
TREE=$BUILD/driver/quorbix-tree
MAKE_TREE=$BUILD/bench/make_tree
FLOOR=$BUILD/bench/store_floor

# --- Measuring ---------------------------------------------------------------

# timed LABEL COMMAND...: runs the command in $SCRATCH/run with its output in
# $SCRATCH/run/out; sets SECONDS_TAKEN, CPU_TAKEN and PEAK_KB. Stops the
# script when the command fails.
SECONDS_TAKEN=0
CPU_TAKEN=0
PEAK_KB=0
declare -A WORST   # the longest time of each label
declare -A CPU     # the least CPU time of each label
timed() {
  if ! try_timed "$@"; then
    say "FAILED: $1: ${*:2}"
    tail -5 "$SCRATCH/run/err" >&2
    exit 1
  fi
}
# try_timed LABEL COMMAND...: `timed` that answers 1 when the command fails,
# taking no figures.
try_timed() {
  local label=$1
  shift
  local start end
  start=$(date +%s%N)
  if ! (cd "$SCRATCH/run" && /usr/bin/time -f '%U %S %M' -o "$SCRATCH/time.out" "$@" \
          >"$SCRATCH/run/out" 2>"$SCRATCH/run/err"); then
    return 1
  fi
  end=$(date +%s%N)
  SECONDS_TAKEN=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }')
  PEAK_KB=$(tail -1 "$SCRATCH/time.out" | cut -d' ' -f3)
  CPU_TAKEN=$(tail -1 "$SCRATCH/time.out" | awk '{ printf "%.2f", $1 + $2 }')
  WORST[$label]=$(max "${WORST[$label]:-}" "$SECONDS_TAKEN")
  CPU[$label]=$(min "${CPU[$label]:-}" "$CPU_TAKEN")
}

# min, max: the smaller, larger of two numbers (an empty first one: none yet).
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }
# ratio A B: A / B, "-" when either is missing (a run that never ended).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
met() { awk -v r="$1" -v t="$2" 'BEGIN { print r == "-" ? "-" : (r + 0 <= t + 0) ? "yes" : "NO" }'; }

# Rows of the result table: tab-separated, printed at the end.
ROWS=()
# row CASE OBJECTS SECONDS WORST PEAK_KB [COMPARED RATIO TARGET MET]; the CPU
# column is that of the label named by ROW_LABEL (set before the call), "-"
# when it is empty.
ROW_LABEL=""
row() {
  local case=$1 objects=$2 seconds=$3 worst=$4 peak=$5
  shift
  local rate perObject mb cpu="-"
  rate=$(awk -v n="$objects" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
  perObject=$(awk -v n="$objects" -v s="$seconds" 'BEGIN { printf "%.1f", s * 1e6 / n }')
  mb=$(awk -v k="$peak" 'BEGIN { if (k == "-") print "-"; else printf "%.1f", k / 1024 }')
  if [[ -n "$ROW_LABEL" ]]; then
    cpu=$(awk -v n="$objects" -v s="${CPU[$ROW_LABEL]}" 'BEGIN { printf "%.1f", s * 1e6 / n }')
  fi
  ROW_LABEL=""
  ROWS+=("$case	$objects	$seconds	$worst	$rate	$perObject	$cpu	$mb	${5:--}	${6:--}	${7:--}	${8:--}")
}

# Per-object figures of each case and size, for the flatness ratios.
declare -A PER_WALL PER_CPU PER_PEAK
# keep CASE SIZE SECONDS PEAK_KB LABEL: remembers a case's figures per object
keep() {
  PER_WALL["$1 $2"]=$(awk -v s="$3" -v n="$2" 'BEGIN { print s / n }')
  PER_CPU["$1 $2"]=$(awk -v s="${CPU[$5]}" -v n="$2" 'BEGIN { print s / n }')
  PER_PEAK["$1 $2"]=$4
}

csv_lines() { if [[ -f "$SCRATCH/run/quorbix.csv" ]]; then wc -l <"$SCRATCH/run/quorbix.csv"; else echo 0; fi; }

expect_lines() {
  local got
  got=$(csv_lines)
  if [[ "$got" != "$1" ]]; then
    say "FAILED: $2: quorbix.csv has $got lines, $1 expected"
    exit 1
  fi
}

mkdir -p "$SCRATCH/run"

# --- Microbenchmarks -----------------------------------------------------------

say "== microbenchmarks"
"$BUILD/bench/aot_stream_bench" --benchmark_min_time="$MICRO_TIME" \
  --benchmark_format=console --benchmark_color=false >"$SCRATCH/micro.txt" 2>"$SCRATCH/micro.err"

# --- Embedded store -------------------------------------------------------------

declare -A SET_SECONDS SET_PEAK
START_SECONDS=""
for size in $SIZES; do
  say "== store, $size objects"
  base=$SCRATCH/tree-$size.db
  rm -f "$base" "$base-wal" "$base-shm"
  "$MAKE_TREE" store "$base" "$size"
  work=$SCRATCH/run/work.db
  export QUORBIX_DIRECTORY=$work
  set_s="" rpt_s="" del_s="" set_kb="" rpt_kb="" del_kb="" floor_s="" floor_kb="" read_s="" read_kb=""
  nosync_s="" nosync_kb="" apply_s="" apply_kb=""
  for ((rep = 1; rep <= REPS; ++rep)); do
    rm -f "$work" "$work-wal" "$work-shm" "$SCRATCH/run/quorbix.csv"
    cp "$base" "$work"
    if [[ $size == "${SIZES%% *}" ]]; then
      # Start-up and an empty search: the part of a run that no object costs.
      timed "start-up" "$QUORBIX" O=NYC 'NoSuchApplication*' RPT MEM GT 100 -s
      START_SECONDS=$(min "$START_SECONDS" "$SECONDS_TAKEN")
    fi
    rm -f "$SCRATCH/run"/quorbix-undo-*.ldif
    timed "SET $size" "$QUORBIX" O=NYC '*' SET MEM GT 100 -s
    set_s=$(min "$set_s" "$SECONDS_TAKEN"); set_kb=$(max "$set_kb" "$PEAK_KB")
    # The SET's undo file applied to a copy of the changed store: the way
    # back from a run over the whole tree.
    undo_db=$SCRATCH/run/undo.db
    rm -f "$undo_db" "$undo_db-wal" "$undo_db-shm"
    cp "$work" "$undo_db"
    QUORBIX_DIRECTORY=$undo_db
    timed "apply $size" "$TREE" apply -c "$(ls "$SCRATCH/run"/quorbix-undo-*.ldif)"
    QUORBIX_DIRECTORY=$work
    if [[ $(tail -1 "$SCRATCH/run/out") != "Applied $size records, failed 0" ]]; then
      say "FAILED: apply of the undo of $size objects: $(tail -1 "$SCRATCH/run/out")"; exit 1
    fi
    apply_s=$(min "$apply_s" "$SECONDS_TAKEN"); apply_kb=$(max "$apply_kb" "$PEAK_KB")
    rm -f "$undo_db" "$undo_db-wal" "$undo_db-shm" "$SCRATCH/run"/quorbix-undo-*.ldif
    timed "RPT $size" "$QUORBIX" O=NYC '*' RPT MEM GT 100 -s
    expect_lines "$size" "RPT after SET, $size objects"
    rpt_s=$(min "$rpt_s" "$SECONDS_TAKEN"); rpt_kb=$(max "$rpt_kb" "$PEAK_KB")
    timed "DEL $size" "$QUORBIX" O=NYC '*' DEL MEM GT 100 -s
    del_s=$(min "$del_s" "$SECONDS_TAKEN"); del_kb=$(max "$del_kb" "$PEAK_KB")

    rm -f "$work" "$work-wal" "$work-shm"
    cp "$base" "$work"
    timed "floor set $size" "$FLOOR" "$work" set
    floor_s=$(min "$floor_s" "$SECONDS_TAKEN"); floor_kb=$(max "$floor_kb" "$PEAK_KB")
    timed "floor read $size" "$FLOOR" "$work" read
    read_s=$(min "$read_s" "$SECONDS_TAKEN"); read_kb=$(max "$read_kb" "$PEAK_KB")
    rm -f "$work" "$work-wal" "$work-shm"
    cp "$base" "$work"
    timed "floor unsynced $size" "$FLOOR" "$work" set-unsynced
    nosync_s=$(min "$nosync_s" "$SECONDS_TAKEN"); nosync_kb=$(max "$nosync_kb" "$PEAK_KB")
  done
  unset QUORBIX_DIRECTORY
  SET_SECONDS[$size]=$set_s
  SET_PEAK[$size]=$set_kb

  # quorbix-tree: the tree exported, that LDIF imported into a new store, and
  # the new store shown. Each holds one entry at a time, whatever the size.
  entries=$((size + (size + 999) / 1000 + 1))
  ldif=$SCRATCH/tree-$size.ldif
  imported=$SCRATCH/run/imported.db
  export_s="" import_s="" show_s="" export_kb="" import_kb="" show_kb=""
  for ((rep = 1; rep <= REPS; ++rep)); do
    export QUORBIX_DIRECTORY=$base
    timed "export $size" "$TREE" export
    export_s=$(min "$export_s" "$SECONDS_TAKEN"); export_kb=$(max "$export_kb" "$PEAK_KB")
    mv "$SCRATCH/run/out" "$ldif"
    if [[ $(grep -c '^dn: ' "$ldif") != "$entries" ]]; then
      say "FAILED: export of $size objects: $entries entries expected"; exit 1
    fi
    rm -f "$imported" "$imported-wal" "$imported-shm"
    export QUORBIX_DIRECTORY=$imported
    timed "import $size" "$TREE" import "$ldif"
    if ! grep -q "^Imported $entries entries" "$SCRATCH/run/out"; then
      say "FAILED: import of $size objects: $(tail -1 "$SCRATCH/run/out")"; exit 1
    fi
    import_s=$(min "$import_s" "$SECONDS_TAKEN"); import_kb=$(max "$import_kb" "$PEAK_KB")
    timed "show $size" "$TREE" show
    show_s=$(min "$show_s" "$SECONDS_TAKEN"); show_kb=$(max "$show_kb" "$PEAK_KB")
    if [[ $(tail -1 "$SCRATCH/run/out") != "$size application objects" ]]; then
      say "FAILED: show of $size objects: $(tail -1 "$SCRATCH/run/out")"; exit 1
    fi
  done
  unset QUORBIX_DIRECTORY
  rm -f "$ldif" "$imported" "$imported-wal" "$imported-shm" "$SCRATCH/run/out"

  r=$(ratio "$set_s" "$floor_s")
  ROW_LABEL="SET $size"
  if [[ $size == 100000 ]]; then
    row "store SET MEM" "$size" "$set_s" "${WORST[SET $size]}" "$set_kb" "floor (set)" "$r" \
      "<= 0.5" "$(met "$r" 0.5)"
  else
    row "store SET MEM" "$size" "$set_s" "${WORST[SET $size]}" "$set_kb" "floor (set)" "$r"
  fi
  # The same run against the floor whose commits do not wait for the disk:
  # what quorbix's own work costs beside the bare reads and writes.
  ROW_LABEL="SET $size"
  row "store SET MEM" "$size" "$set_s" "${WORST[SET $size]}" "$set_kb" "floor unsynced" \
    "$(ratio "$set_s" "$nosync_s")"
  ROW_LABEL="RPT $size"
  row "store RPT MEM" "$size" "$rpt_s" "${WORST[RPT $size]}" "$rpt_kb" "floor (read)" \
    "$(ratio "$rpt_s" "$read_s")"
  ROW_LABEL="DEL $size"
  row "store DEL MEM" "$size" "$del_s" "${WORST[DEL $size]}" "$del_kb" "floor (set)" \
    "$(ratio "$del_s" "$floor_s")"
  ROW_LABEL="floor set $size"
  row "floor set" "$size" "$floor_s" "${WORST[floor set $size]}" "$floor_kb"
  ROW_LABEL="floor read $size"
  row "floor read" "$size" "$read_s" "${WORST[floor read $size]}" "$read_kb"
  ROW_LABEL="floor unsynced $size"
  row "floor set unsynced" "$size" "$nosync_s" "${WORST[floor unsynced $size]}" "$nosync_kb"
  ROW_LABEL="export $size"
  row "tree export" "$size" "$export_s" "${WORST[export $size]}" "$export_kb"
  ROW_LABEL="import $size"
  row "tree import" "$size" "$import_s" "${WORST[import $size]}" "$import_kb"
  ROW_LABEL="show $size"
  row "tree show" "$size" "$show_s" "${WORST[show $size]}" "$show_kb"
  ROW_LABEL="apply $size"
  row "tree apply (undo)" "$size" "$apply_s" "${WORST[apply $size]}" "$apply_kb"
  keep SET "$size" "$set_s" "$set_kb" "SET $size"
  keep RPT "$size" "$rpt_s" "$rpt_kb" "RPT $size"
  keep DEL "$size" "$del_s" "$del_kb" "DEL $size"
  keep export "$size" "$export_s" "$export_kb" "export $size"
  keep import "$size" "$import_s" "$import_kb" "import $size"
  keep show "$size" "$show_s" "$show_kb" "show $size"
  keep apply "$size" "$apply_s" "$apply_kb" "apply $size"
  rm -f "$work" "$work-wal" "$work-shm" "$base" "$base-wal" "$base-shm"
done

FLATNESS=()
first=${SIZES%% *}
last=${SIZES##* }
if [[ "$first" != "$last" ]]; then
  # Cost per object net of start-up (process start, store open, empty search).
  per_first=$(awk -v s="${SET_SECONDS[$first]}" -v z="$START_SECONDS" -v n="$first" \
    'BEGIN { print (s - z) / n }')
  per_last=$(awk -v s="${SET_SECONDS[$last]}" -v z="$START_SECONDS" -v n="$last" \
    'BEGIN { print (s - z) / n }')
  r=$(ratio "$per_last" "$per_first")
  FLAT_ROW="store SET cost per object, $last vs $first (net of start-up ${START_SECONDS} s): $(
    awk -v a="$per_last" -v b="$per_first" 'BEGIN { printf "%.1f vs %.1f us", a * 1e6, b * 1e6 }'
  ); ratio $r, target <= 1.2: $(met "$r" 1.2)"
  r=$(ratio "${SET_PEAK[$last]}" "${SET_PEAK[$first]}")
  PEAK_ROW="store SET peak memory, $last vs $first: $(
    awk -v a="${SET_PEAK[$last]}" -v b="${SET_PEAK[$first]}" \
      'BEGIN { printf "%.1f vs %.1f MB", a / 1024, b / 1024 }'
  ); ratio $r, target <= 1.2: $(met "$r" 1.2)"
  # Flatness of every case: per object (wall and CPU, start-up included) and
  # peak memory at the largest size against the first, and against 100,000.
  references=("$first")
  if [[ " $SIZES " == *" 100000 "* && $first != 100000 && $last != 100000 ]]; then
    references+=(100000)
  fi
  for reference in "${references[@]}"; do
    for case in SET RPT DEL export import show apply; do
      rw=$(ratio "${PER_WALL[$case $last]}" "${PER_WALL[$case $reference]}")
      # CPU times come in hundredths of a second: too coarse below 100,000.
      rc=-
      if ((reference >= 100000)); then
        rc=$(ratio "${PER_CPU[$case $last]}" "${PER_CPU[$case $reference]}")
      fi
      rp=$(ratio "${PER_PEAK[$case $last]}" "${PER_PEAK[$case $reference]}")
      FLATNESS+=("$case	$last vs $reference	$(
        awk -v a="${PER_WALL[$case $last]}" -v b="${PER_WALL[$case $reference]}" \
          'BEGIN { printf "%.1f vs %.1f", a * 1e6, b * 1e6 }')	$rw	$(met "$rw" 1.2)	$(
        awk -v a="${PER_CPU[$case $last]}" -v b="${PER_CPU[$case $reference]}" \
          'BEGIN { printf "%.1f vs %.1f", a * 1e6, b * 1e6 }')	$rc	$(
        awk -v a="${PER_PEAK[$case $last]}" -v b="${PER_PEAK[$case $reference]}" \
          'BEGIN { printf "%.1f vs %.1f", a / 1024, b / 1024 }')	$rp	$(met "$rp" 1.2)")
    done
  done
fi

# --- LDAP -------------------------------------------------------------------------

LDAP_NOTE=""
TXN_NOTES=()
ldap_available() {
  [[ -x /usr/sbin/slapd && -x /usr/sbin/slapadd && -x /usr/bin/ldapmodify &&
     -x /usr/bin/ldapsearch && -f /etc/ldap/schema/core.schema ]]
}

# slapd_start NAME SYNC OU...: a private slapd in $SCRATCH/slapd-NAME (back_mdb;
# SYNC "durable" syncs every write to disk as the test server does, "nosync"
# sets dbnosync), loaded with slapadd with LDAP_OBJECTS objects in each OU (or
# LDAP_SCALE_OBJECTS for NAME "scale"), started on an ldapi:// socket and read
# once. Sets LDAP_DIR, LDAP_URI, LDAP_ARGS and SLAPD_PID.
slapd_start() {
  local name=$1 sync=$2
  shift 2
  local objects=$LDAP_OBJECTS
  if [[ $name == scale ]]; then objects=$LDAP_SCALE_OBJECTS; fi
  local dir=$SCRATCH/slapd-$name
  mkdir -p "$dir/db"
  local socket=$dir/ldapi
  local uri="ldapi://${socket//\//%2F}"
  local admin="cn=admin,o=NYC"
  {
    echo "include /etc/ldap/schema/core.schema"
    echo "include /etc/ldap/schema/cosine.schema"
    echo "include $ROOT/schema/quorbix.schema"
    echo "pidfile $dir/slapd.pid"
    echo "argsfile $dir/slapd.args"
    if [[ -f /usr/lib/ldap/back_mdb.so ]]; then
      echo "modulepath /usr/lib/ldap"
      echo "moduleload back_mdb"
    fi
    echo "sizelimit unlimited"
    echo "authz-regexp \"gidNumber=$(id -g)\\\\+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth\" \"$admin\""
    echo "access to * by * read"
    echo
    echo "database mdb"
    echo "suffix \"o=NYC\""
    echo "rootdn \"$admin\""
    echo "directory $dir/db"
    echo "maxsize 4294967296"
    if [[ $sync == nosync ]]; then echo "dbnosync"; fi
  } >"$dir/slapd.conf"

  "$MAKE_TREE" ldif "$objects" "$@" >"$dir/tree.ldif"
  /usr/sbin/slapadd -q -f "$dir/slapd.conf" -l "$dir/tree.ldif" 2>"$dir/slapadd.err"
  rm -f "$dir/tree.ldif"
  LDAP_DIR=$dir
  LDAP_URI=$uri
  LDAP_ARGS=(-Y EXTERNAL -Q -H "$uri")
  slapd_run
}

# slapd_run: starts the slapd of LDAP_DIR on LDAP_URI (again, after it
# crashed), waits until it answers and reads everything once, so that no
# side pays for a cold cache.
slapd_run() {
  /usr/sbin/slapd -f "$LDAP_DIR/slapd.conf" -h "$LDAP_URI" -d 0 >>"$LDAP_DIR/slapd.log" 2>&1 &
  SLAPD_PID=$!
  export LDAPNOINIT=1
  local i
  for ((i = 0; i < 600; ++i)); do
    if /usr/bin/ldapsearch "${LDAP_ARGS[@]}" -b "" -s base 1.1 >/dev/null 2>&1; then break; fi
    if ! kill -0 "$SLAPD_PID" 2>/dev/null; then
      say "FAILED: slapd ended at start-up"; cat "$LDAP_DIR/slapd.log" >&2; exit 1
    fi
    sleep 0.05
  done
  /usr/bin/ldapsearch "${LDAP_ARGS[@]}" -b o=NYC >/dev/null
}

# timed_txn LABEL COMMAND...: `timed` for a command that uses LDAP
# transactions, which slapd 2.5.13 was seen to crash in: when slapd ended
# during the command, the crash is counted (TXN_CRASHES), slapd is started
# again, and the status is 1 with no figures taken; any other failure stops
# the script as `timed` does.
declare -A TXN_CRASHES TXN_RUNS
timed_txn() {
  local label=$1
  TXN_RUNS[$label]=$(( ${TXN_RUNS[$label]:-0} + 1 ))
  if try_timed "$@"; then return 0; fi
  if kill -0 "$SLAPD_PID" 2>/dev/null; then
    say "FAILED: $label: ${*:2}"
    tail -5 "$SCRATCH/run/err" >&2
    exit 1
  fi
  wait "$SLAPD_PID" 2>/dev/null || true
  TXN_CRASHES[$label]=$(( ${TXN_CRASHES[$label]:-0} + 1 ))
  say "   slapd ended during $label (counted); started again"
  slapd_run
  return 1
}

slapd_stop() {
  kill "$SLAPD_PID" 2>/dev/null || true
  wait "$SLAPD_PID" 2>/dev/null || true
  SLAPD_PID=""
  rm -rf "$LDAP_DIR"
}

# Best time and peak of quorbix SET and RPT in the nosync comparison.
declare -A LDAP_REF_PEAK LDAP_REF_SECONDS

# ldap_compare LABEL SYNC ROUNDS: a private slapd (back_mdb; SYNC "durable"
# syncs every write to disk as the test server does, "nosync" sets
# dbnosync), loaded with slapadd, then ROUNDS rounds of the two comparisons.
ldap_compare() {
  local label=$1 sync=$2 rounds=$3
  say "== LDAP ($label), $LDAP_OBJECTS objects, $rounds rounds"
  local units=() rep
  for ((rep = 1; rep <= rounds; ++rep)); do units+=("QA$rep" "QB$rep" "QC$rep" "QD$rep"); done
  slapd_start "$sync" "$sync" "${units[@]}"
  local dir=$LDAP_DIR ldap=("${LDAP_ARGS[@]}")
  local attributes=(appPlatform appInventory zenappInventory appMacros appRegistrySettings
                    appRegistrySettingsAlways zenappInventoryTree)
  local filter="(&(objectClass=appApplication)(cn=*))"
  local qset="" qset_kb="" mod="" mod_kb="" qrpt="" qrpt_kb="" srch="" srch_kb="" side unit
  local paged="" paged_kb="" txn="" txn_kb="" qtxn="" qtxn_kb="" units_checked
  export QUORBIX_DIRECTORY=$LDAP_URI
  for ((rep = 1; rep <= rounds; ++rep)); do
    units_checked=("QA$rep" "QB$rep")
    "$MAKE_TREE" ldif-set "$LDAP_OBJECTS" "QB$rep" >"$dir/set-QB$rep.ldif"
    "$MAKE_TREE" ldif-set "$LDAP_OBJECTS" "QC$rep" >"$dir/set-QC$rep.ldif"
    rm -f "$SCRATCH/run/quorbix.csv"
    # Odd rounds run quorbix first, even rounds the peer.
    for side in quorbix peer; do
      if (( rep % 2 == 0 )); then side=$([[ $side == quorbix ]] && echo peer || echo quorbix); fi
      if [[ $side == quorbix ]]; then
        timed "$label SET" "$QUORBIX" "OU=QA$rep.O=NYC" '*' SET MEM GT 100 -s
        qset=$(min "$qset" "$SECONDS_TAKEN"); qset_kb=$(max "$qset_kb" "$PEAK_KB")
        # The same with its modifies in transactions, as the user may ask.
        if QUORBIX_LDAP_TRANSACTIONS=use timed_txn "$label SET txn" "$QUORBIX" \
             "OU=QD$rep.O=NYC" '*' SET MEM GT 100 -s; then
          qtxn=$(min "$qtxn" "$SECONDS_TAKEN"); qtxn_kb=$(max "$qtxn_kb" "$PEAK_KB")
          units_checked+=("QD$rep")
        fi
      else
        timed "$label ldapmodify" /usr/bin/ldapmodify "${ldap[@]}" -f "$dir/set-QB$rep.ldif"
        mod=$(min "$mod" "$SECONDS_TAKEN"); mod_kb=$(max "$mod_kb" "$PEAK_KB")
        # The same changes in one LDAP transaction (RFC 5805), to OU QC<n>.
        if timed_txn "$label ldapmodify txn" /usr/bin/ldapmodify "${ldap[@]}" -E txn=commit \
             -f "$dir/set-QC$rep.ldif"; then
          txn=$(min "$txn" "$SECONDS_TAKEN"); txn_kb=$(max "$txn_kb" "$PEAK_KB")
          units_checked+=("QC$rep")
        fi
      fi
    done
    for side in quorbix peer; do
      if (( rep % 2 == 0 )); then side=$([[ $side == quorbix ]] && echo peer || echo quorbix); fi
      if [[ $side == quorbix ]]; then
        timed "$label RPT" "$QUORBIX" "OU=QA$rep.O=NYC" '*' RPT MEM GT 100 -s
        expect_lines "$LDAP_OBJECTS" "LDAP RPT after SET"
        qrpt=$(min "$qrpt" "$SECONDS_TAKEN"); qrpt_kb=$(max "$qrpt_kb" "$PEAK_KB")
      else
        timed "$label ldapsearch" /usr/bin/ldapsearch "${ldap[@]}" -b "ou=QB$rep,o=NYC" -s sub \
          "$filter" "${attributes[@]}"
        srch=$(min "$srch" "$SECONDS_TAKEN"); srch_kb=$(max "$srch_kb" "$PEAK_KB")
        # The same search in pages of 500: what paging costs the server (quorbix
        # pages only when a server cuts its plain search at a size limit).
        timed "$label ldapsearch paged" /usr/bin/ldapsearch "${ldap[@]}" -E pr=500/noprompt \
          -b "ou=QB$rep,o=NYC" -s sub "$filter" "${attributes[@]}"
        paged=$(min "$paged" "$SECONDS_TAKEN"); paged_kb=$(max "$paged_kb" "$PEAK_KB")
      fi
    done
    # Every side that ran to the end must have made the same change.
    for unit in "${units_checked[@]}"; do
      /usr/bin/ldapsearch "${ldap[@]}" -LLL -o ldif-wrap=no -b "ou=$unit,o=NYC" -s one \
        "$filter" appInventory | sed -e "s/,ou=$unit,o=NYC\$//" | sort >"$dir/check-$unit"
      if ! cmp -s "$dir/check-QA$rep" "$dir/check-$unit"; then
        say "FAILED: quorbix SET and ldapmodify left different streams (round $rep, $unit)"
        exit 1
      fi
    done
  done
  unset QUORBIX_DIRECTORY
  local r
  r=$(ratio "$qset" "$mod")
  ROW_LABEL="$label SET"
  if [[ $sync == durable ]]; then
    row "LDAP $label SET MEM" "$LDAP_OBJECTS" "$qset" "${WORST[$label SET]}" "$qset_kb" \
      "ldapmodify" "$r" "<= 0.4" "$(met "$r" 0.4)"
  else
    row "LDAP $label SET MEM" "$LDAP_OBJECTS" "$qset" "${WORST[$label SET]}" "$qset_kb" \
      "ldapmodify" "$r" "<= 1.0" "$(met "$r" 1.0)"
  fi
  r=$(ratio "$qset" "$txn")
  if [[ $sync == durable ]]; then
    row "LDAP $label SET MEM" "$LDAP_OBJECTS" "$qset" "${WORST[$label SET]}" "$qset_kb" \
      "ldapmodify txn" "$r" "<= 1.3" "$(met "$r" 1.3)"
  else
    row "LDAP $label SET MEM" "$LDAP_OBJECTS" "$qset" "${WORST[$label SET]}" "$qset_kb" \
      "ldapmodify txn" "$r"
  fi
  if [[ -n "$qtxn" ]]; then
    ROW_LABEL="$label SET txn"
    row "LDAP $label SET MEM txn" "$LDAP_OBJECTS" "$qtxn" "${WORST[$label SET txn]}" "$qtxn_kb" \
      "ldapmodify" "$(ratio "$qtxn" "$mod")"
    row "LDAP $label SET MEM txn" "$LDAP_OBJECTS" "$qtxn" "${WORST[$label SET txn]}" "$qtxn_kb" \
      "ldapmodify txn" "$(ratio "$qtxn" "$txn")"
  fi
  row "ldapmodify ($label)" "$LDAP_OBJECTS" "$mod" "${WORST[$label ldapmodify]}" "$mod_kb"
  row "ldapmodify txn ($label)" "$LDAP_OBJECTS" "$txn" "${WORST[$label ldapmodify txn]}" \
    "$txn_kb"
  local what
  for what in "$label SET txn" "$label ldapmodify txn"; do
    TXN_NOTES+=("slapd ended during ${TXN_CRASHES[$what]:-0} of ${TXN_RUNS[$what]:-0} runs of $what")
  done
  r=$(ratio "$qrpt" "$srch")
  ROW_LABEL="$label RPT"
  row "LDAP $label RPT MEM" "$LDAP_OBJECTS" "$qrpt" "${WORST[$label RPT]}" "$qrpt_kb" \
    "ldapsearch" "$r" "<= 1.5" "$(met "$r" 1.5)"
  row "ldapsearch ($label)" "$LDAP_OBJECTS" "$srch" "${WORST[$label ldapsearch]}" "$srch_kb"
  row "ldapsearch paged ($label)" "$LDAP_OBJECTS" "$paged" "${WORST[$label ldapsearch paged]}" \
    "$paged_kb" "quorbix RPT" "$(ratio "$qrpt" "$paged")"
  if [[ $sync == nosync ]]; then
    LDAP_REF_PEAK[SET]=$qset_kb LDAP_REF_PEAK[RPT]=$qrpt_kb
    LDAP_REF_SECONDS[SET]=$qset LDAP_REF_SECONDS[RPT]=$qrpt LDAP_REF_SECONDS[ldapmodify]=$mod
  fi
  slapd_stop
}

if ldap_available; then
  ldap_compare durable durable "$LDAP_DURABLE_ROUNDS"
  ldap_compare nosync nosync "$LDAP_NOSYNC_ROUNDS"
else
  LDAP_NOTE="LDAP comparison skipped: slapd, slapadd, ldapmodify, ldapsearch or core.schema missing"
fi

# --- LDAP at scale ---------------------------------------------------------------

# One OU of LDAP_SCALE_OBJECTS objects on a dbnosync slapd: quorbix SET, RPT
# and DEL over all of it, per object and in peak memory against the 10,000
# of the nosync comparison.
SCALE_ROWS=()
SCALE_NOTE=""
ldap_scale() {
  local n=$LDAP_SCALE_OBJECTS
  say "== LDAP at scale (nosync), $n objects"
  slapd_start scale nosync QS
  export QUORBIX_DIRECTORY=$LDAP_URI
  rm -f "$SCRATCH/run/quorbix.csv"
  timed "scale SET" "$QUORBIX" OU=QS.O=NYC '*' SET MEM GT 100 -s
  local set_s=$SECONDS_TAKEN set_kb=$PEAK_KB
  timed "scale RPT" "$QUORBIX" OU=QS.O=NYC '*' RPT MEM GT 100 -s
  expect_lines "$n" "LDAP RPT at scale"
  local rpt_s=$SECONDS_TAKEN rpt_kb=$PEAK_KB
  timed "scale DEL" "$QUORBIX" OU=QS.O=NYC '*' DEL MEM GT 100 -s
  local del_s=$SECONDS_TAKEN del_kb=$PEAK_KB
  unset QUORBIX_DIRECTORY
  # The same SET by ldapmodify from precomputed LDIF (the DEL put every
  # object back): what the server's own cost per object does at this size.
  "$MAKE_TREE" ldif-set "$n" QS >"$LDAP_DIR/set-QS.ldif"
  timed "scale ldapmodify" /usr/bin/ldapmodify "${LDAP_ARGS[@]}" -f "$LDAP_DIR/set-QS.ldif"
  local mod_s=$SECONDS_TAKEN mod_kb=$PEAK_KB
  slapd_stop
  ROW_LABEL="scale SET"
  row "LDAP scale SET MEM" "$n" "$set_s" "${WORST[scale SET]}" "$set_kb"
  ROW_LABEL="scale RPT"
  row "LDAP scale RPT MEM" "$n" "$rpt_s" "${WORST[scale RPT]}" "$rpt_kb"
  ROW_LABEL="scale DEL"
  row "LDAP scale DEL MEM" "$n" "$del_s" "${WORST[scale DEL]}" "$del_kb"
  row "ldapmodify scale" "$n" "$mod_s" "${WORST[scale ldapmodify]}" "$mod_kb"
  if [[ -n "${LDAP_REF_SECONDS[ldapmodify]:-}" ]]; then
    SCALE_NOTE="ldapmodify per object, $n vs $LDAP_OBJECTS: $(awk -v a="$mod_s" -v n="$n" \
      -v b="${LDAP_REF_SECONDS[ldapmodify]}" -v m="$LDAP_OBJECTS" \
      'BEGIN { printf "%.1f vs %.1f us, ratio %.2f", a * 1e6 / n, b * 1e6 / m, (a / n) / (b / m) }'
    ); quorbix SET against ldapmodify: $(ratio "$set_s" "$mod_s") at $n, $(
      ratio "${LDAP_REF_SECONDS[SET]}" "${LDAP_REF_SECONDS[ldapmodify]}") at $LDAP_OBJECTS"
  fi
  local what kb seconds ref_kb ref_seconds rc rp
  for what in SET RPT; do
    if [[ $what == SET ]]; then kb=$set_kb seconds=$set_s; else kb=$rpt_kb seconds=$rpt_s; fi
    [[ -n "${LDAP_REF_PEAK[$what]:-}" ]] || continue
    ref_kb=${LDAP_REF_PEAK[$what]}
    rw=$(awk -v a="$seconds" -v n="$n" -v b="${LDAP_REF_SECONDS[$what]}" \
      -v m="$LDAP_OBJECTS" 'BEGIN { printf "%.2f", (a / n) / (b / m) }')
    rp=$(ratio "$kb" "$ref_kb")
    SCALE_ROWS+=("$what	$n vs $LDAP_OBJECTS	$(awk -v s="$seconds" -v n="$n" -v b="${LDAP_REF_SECONDS[$what]}" \
      -v m="$LDAP_OBJECTS" 'BEGIN { printf "%.1f vs %.1f", s * 1e6 / n, b * 1e6 / m }')	$rw	$(
      met "$rw" 1.2)	$(awk -v k="$kb" -v r="$ref_kb" 'BEGIN { printf "%.1f vs %.1f", k / 1024, r / 1024 }')	$rp	$(
      met "$rp" 1.2)")
  done
}

if (( LDAP_SCALE_OBJECTS > 0 )) && ldap_available; then
  ldap_scale
fi

# --- Report ---------------------------------------------------------------------------

echo "quorbix benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'); best of $REPS runs each"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(
  awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo); load average $(
  cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Microbenchmarks (time per operation on a stream of N records):"
awk '/^BM_/ { printf "  %-26s %12s %s\n", $1, $2, $3 }' "$SCRATCH/micro.txt"
echo
{
  printf 'case\tobjects\tbest s\tworst s\tobjects/s\tus/object\tcpu us/object\tpeak MB\tcompared with\tratio\ttarget\tmet\n'
  printf '%s\n' "${ROWS[@]}"
} | column -t -s $'\t'
echo
[[ -n "${FLAT_ROW:-}" ]] && echo "$FLAT_ROW"
[[ -n "${PEAK_ROW:-}" ]] && echo "$PEAK_ROW"
if [[ ${#FLATNESS[@]} -gt 0 ]]; then
  echo
  echo "Flatness, per object and peak memory (target: within 1.2x):"
  {
    printf 'case\tsizes\tus/object\tratio\tmet\tcpu us/object\tratio\tpeak MB\tratio\tmet\n'
    printf '%s\n' "${FLATNESS[@]}"
  } | column -t -s $'\t'
fi
if [[ ${#SCALE_ROWS[@]} -gt 0 ]]; then
  echo
  echo "LDAP at scale against the LDAP comparison (dbnosync slapd; target: within 1.2x):"
  {
    printf 'case\tobjects\tus/object\tratio\tmet\tpeak MB\tratio\tmet\n'
    printf '%s\n' "${SCALE_ROWS[@]}"
  } | column -t -s $'\t'
  [[ -n "$SCALE_NOTE" ]] && echo "$SCALE_NOTE"
fi
[[ -n "$LDAP_NOTE" ]] && echo "$LDAP_NOTE"
if [[ ${#TXN_NOTES[@]} -gt 0 ]]; then
  echo
  printf '%s\n' "${TXN_NOTES[@]}"
fi
echo
# SET through a replica against SET on its provider (its own script).
BUILD_DIR=$BUILD SCRATCH=$SCRATCH "$ROOT/bench/replica_run.sh"
exit 0
