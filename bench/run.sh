#!/usr/bin/env bash
# bench/run.sh: quorbix measured against its floor and its peers, side by side
# in one run, printed as one table. A benchmark, not a test: it never fails on
# a figure, only on a broken run.
#
#   bench/run.sh
#
# Environment (all optional):
#   BUILD_DIR     build folder (default: build-bench in the source tree);
#                 configured here as a Release build with the benchmarks on
#   SCRATCH       folder for trees, stores and the private slapd (default: a
#                 new folder under /tmp, removed at the end)
#   SIZES         store tree sizes (default: "1000 10000 100000")
#   LDAP_OBJECTS  objects of the LDAP comparison (default: 10000)
#   REPS          repetitions of each timed store run; the best time counts
#                 (default: 3)
#   LDAP_DURABLE_ROUNDS, LDAP_NOSYNC_ROUNDS
#                 rounds of the LDAP comparison against a slapd that syncs
#                 every write (default: 3) and one with dbnosync (default: 5)
#   MICRO_TIME    --benchmark_min_time of the microbenchmarks (default: 0.2)
#
# Steps: build; microbenchmarks (Google Benchmark); for each size a store
# tree written by make_tree, then quorbix SET MEM, RPT MEM and DEL MEM over
# all of it and store_floor on a copy of the same tree; then a private slapd
# (slapadd, ldapi:// socket in the scratch folder) where quorbix SET MEM runs
# beside ldapmodify applying the same changes precomputed as LDIF (one by one,
# and with -E txn=commit in one LDAP transaction; quorbix runs with
# QUORBIX_LDAP_TRANSACTIONS=use, so it sends its modifies in transactions
# too), and quorbix
# RPT MEM beside ldapsearch reading the same attributes, twice: against a
# slapd that syncs every write to disk (as the test server is configured),
# where both sides wait for the disk, and against one with dbnosync, where
# the protocol and the clients' own work show. Each LDAP round works on
# fresh OUs of its own (QA<n> for quorbix, QB<n> for the peer), identical at
# the start; the rounds alternate which side goes first.
# Times are wall clock of the whole process (start-up included), peak memory
# the maximum resident set size from /usr/bin/time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
SIZES=${SIZES:-"1000 10000 100000"}
LDAP_OBJECTS=${LDAP_OBJECTS:-10000}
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
cmake --build "$BUILD" -j"$(nproc)" --target quorbix aot_stream_bench make_tree store_floor \
  >/dev/null
QUORBIX=$BUILD/driver/quorbix
MAKE_TREE=$BUILD/bench/make_tree
FLOOR=$BUILD/bench/store_floor

# --- Measuring ---------------------------------------------------------------

# timed LABEL COMMAND...: runs the command in $SCRATCH/run with its output in
# $SCRATCH/run/out; sets SECONDS_TAKEN and PEAK_KB. Stops the script when the
# command fails.
SECONDS_TAKEN=0
PEAK_KB=0
declare -A WORST   # the longest time of each label
timed() {
  local label=$1
  shift
  local start end
  start=$(date +%s%N)
  if ! (cd "$SCRATCH/run" && /usr/bin/time -f '%M' -o "$SCRATCH/time.out" "$@" \
          >"$SCRATCH/run/out" 2>"$SCRATCH/run/err"); then
    say "FAILED: $label: $*"
    tail -5 "$SCRATCH/run/err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  SECONDS_TAKEN=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }')
  PEAK_KB=$(tail -1 "$SCRATCH/time.out")
  WORST[$label]=$(max "${WORST[$label]:-}" "$SECONDS_TAKEN")
}

# min, max: the smaller, larger of two numbers (an empty first one: none yet).
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v r="$1" -v t="$2" 'BEGIN { print (r + 0 <= t + 0) ? "yes" : "NO" }'; }

# Rows of the result table: tab-separated, printed at the end.
ROWS=()
# row CASE OBJECTS SECONDS WORST PEAK_KB [COMPARED RATIO TARGET MET]
row() {
  local case=$1 objects=$2 seconds=$3 worst=$4 peak=$5
  shift
  local rate perObject mb
  rate=$(awk -v n="$objects" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
  perObject=$(awk -v n="$objects" -v s="$seconds" 'BEGIN { printf "%.1f", s * 1e6 / n }')
  mb=$(awk -v k="$peak" 'BEGIN { if (k == "-") print "-"; else printf "%.1f", k / 1024 }')
  ROWS+=("$case	$objects	$seconds	$worst	$rate	$perObject	$mb	${5:--}	${6:--}	${7:--}	${8:--}")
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
  for ((rep = 1; rep <= REPS; ++rep)); do
    rm -f "$work" "$work-wal" "$work-shm" "$SCRATCH/run/quorbix.csv"
    cp "$base" "$work"
    if [[ $size == "${SIZES%% *}" ]]; then
      # Start-up and an empty search: the part of a run that no object costs.
      timed "start-up" "$QUORBIX" O=NYC 'NoSuchApplication*' RPT MEM GT 100 -s
      START_SECONDS=$(min "$START_SECONDS" "$SECONDS_TAKEN")
    fi
    timed "SET $size" "$QUORBIX" O=NYC '*' SET MEM GT 100 -s
    set_s=$(min "$set_s" "$SECONDS_TAKEN"); set_kb=$(max "$set_kb" "$PEAK_KB")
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
  done
  unset QUORBIX_DIRECTORY
  SET_SECONDS[$size]=$set_s
  SET_PEAK[$size]=$set_kb
  r=$(ratio "$set_s" "$floor_s")
  if [[ $size == 100000 ]]; then
    row "store SET MEM" "$size" "$set_s" "${WORST[SET $size]}" "$set_kb" "floor (set)" "$r" \
      "<= 0.5" "$(met "$r" 0.5)"
  else
    row "store SET MEM" "$size" "$set_s" "${WORST[SET $size]}" "$set_kb" "floor (set)" "$r"
  fi
  row "store RPT MEM" "$size" "$rpt_s" "${WORST[RPT $size]}" "$rpt_kb" "floor (read)" \
    "$(ratio "$rpt_s" "$read_s")"
  row "store DEL MEM" "$size" "$del_s" "${WORST[DEL $size]}" "$del_kb" "floor (set)" \
    "$(ratio "$del_s" "$floor_s")"
  row "floor set" "$size" "$floor_s" "${WORST[floor set $size]}" "$floor_kb"
  row "floor read" "$size" "$read_s" "${WORST[floor read $size]}" "$read_kb"
  rm -f "$work" "$work-wal" "$work-shm" "$base" "$base-wal" "$base-shm"
done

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
fi

# --- LDAP -------------------------------------------------------------------------

LDAP_NOTE=""
ldap_available() {
  [[ -x /usr/sbin/slapd && -x /usr/sbin/slapadd && -x /usr/bin/ldapmodify &&
     -x /usr/bin/ldapsearch && -f /etc/ldap/schema/core.schema ]]
}

# ldap_compare LABEL SYNC ROUNDS: a private slapd (back_mdb; SYNC "durable"
# syncs every write to disk as the test server does, "nosync" sets
# dbnosync), loaded with slapadd, then ROUNDS rounds of the two comparisons.
ldap_compare() {
  local label=$1 sync=$2 rounds=$3
  say "== LDAP ($label), $LDAP_OBJECTS objects, $rounds rounds"
  local dir=$SCRATCH/slapd-$sync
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
    echo "maxsize 1073741824"
    if [[ $sync == nosync ]]; then echo "dbnosync"; fi
  } >"$dir/slapd.conf"

  local units=() rep
  for ((rep = 1; rep <= rounds; ++rep)); do units+=("QA$rep" "QB$rep" "QC$rep"); done
  "$MAKE_TREE" ldif "$LDAP_OBJECTS" "${units[@]}" >"$dir/tree.ldif"
  /usr/sbin/slapadd -q -f "$dir/slapd.conf" -l "$dir/tree.ldif" 2>"$dir/slapadd.err"
  /usr/sbin/slapd -f "$dir/slapd.conf" -h "$uri" -d 0 >"$dir/slapd.log" 2>&1 &
  SLAPD_PID=$!
  export LDAPNOINIT=1
  local ldap=(-Y EXTERNAL -Q -H "$uri") i
  for ((i = 0; i < 600; ++i)); do
    if /usr/bin/ldapsearch "${ldap[@]}" -b "" -s base 1.1 >/dev/null 2>&1; then break; fi
    if ! kill -0 "$SLAPD_PID" 2>/dev/null; then
      say "FAILED: slapd ended at start-up"; cat "$dir/slapd.log" >&2; exit 1
    fi
    sleep 0.05
  done
  # Everything read once, so that neither side pays for a cold cache.
  /usr/bin/ldapsearch "${ldap[@]}" -b o=NYC >/dev/null

  local attributes=(appPlatform appInventory zenappInventory appMacros appRegistrySettings
                    appRegistrySettingsAlways zenappInventoryTree)
  local filter="(&(objectClass=appApplication)(cn=*))"
  local qset="" qset_kb="" mod="" mod_kb="" qrpt="" qrpt_kb="" srch="" srch_kb="" side unit
  local paged="" paged_kb="" txn="" txn_kb=""
  export QUORBIX_DIRECTORY=$uri QUORBIX_LDAP_TRANSACTIONS=use
  for ((rep = 1; rep <= rounds; ++rep)); do
    "$MAKE_TREE" ldif-set "$LDAP_OBJECTS" "QB$rep" >"$dir/set-QB$rep.ldif"
    "$MAKE_TREE" ldif-set "$LDAP_OBJECTS" "QC$rep" >"$dir/set-QC$rep.ldif"
    rm -f "$SCRATCH/run/quorbix.csv"
    # Odd rounds run quorbix first, even rounds the peer.
    for side in quorbix peer; do
      if (( rep % 2 == 0 )); then side=$([[ $side == quorbix ]] && echo peer || echo quorbix); fi
      if [[ $side == quorbix ]]; then
        timed "$label SET" "$QUORBIX" "OU=QA$rep.O=NYC" '*' SET MEM GT 100 -s
        qset=$(min "$qset" "$SECONDS_TAKEN"); qset_kb=$(max "$qset_kb" "$PEAK_KB")
      else
        timed "$label ldapmodify" /usr/bin/ldapmodify "${ldap[@]}" -f "$dir/set-QB$rep.ldif"
        mod=$(min "$mod" "$SECONDS_TAKEN"); mod_kb=$(max "$mod_kb" "$PEAK_KB")
        # The same changes in one LDAP transaction (RFC 5805), to OU QC<n>.
        timed "$label ldapmodify txn" /usr/bin/ldapmodify "${ldap[@]}" -E txn=commit \
          -f "$dir/set-QC$rep.ldif"
        txn=$(min "$txn" "$SECONDS_TAKEN"); txn_kb=$(max "$txn_kb" "$PEAK_KB")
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
    # Both sides must have made the same change.
    for unit in "QA$rep" "QB$rep" "QC$rep"; do
      /usr/bin/ldapsearch "${ldap[@]}" -LLL -o ldif-wrap=no -b "ou=$unit,o=NYC" -s one \
        "$filter" appInventory | sed -e "s/,ou=$unit,o=NYC\$//" | sort >"$dir/check-$unit"
    done
    if ! cmp -s "$dir/check-QA$rep" "$dir/check-QB$rep" ||
       ! cmp -s "$dir/check-QA$rep" "$dir/check-QC$rep"; then
      say "FAILED: quorbix SET and ldapmodify left different streams (round $rep)"
      exit 1
    fi
  done
  unset QUORBIX_DIRECTORY QUORBIX_LDAP_TRANSACTIONS
  local r
  r=$(ratio "$qset" "$mod")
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
  row "ldapmodify ($label)" "$LDAP_OBJECTS" "$mod" "${WORST[$label ldapmodify]}" "$mod_kb"
  row "ldapmodify txn ($label)" "$LDAP_OBJECTS" "$txn" "${WORST[$label ldapmodify txn]}" \
    "$txn_kb"
  r=$(ratio "$qrpt" "$srch")
  row "LDAP $label RPT MEM" "$LDAP_OBJECTS" "$qrpt" "${WORST[$label RPT]}" "$qrpt_kb" \
    "ldapsearch" "$r" "<= 1.5" "$(met "$r" 1.5)"
  row "ldapsearch ($label)" "$LDAP_OBJECTS" "$srch" "${WORST[$label ldapsearch]}" "$srch_kb"
  row "ldapsearch paged ($label)" "$LDAP_OBJECTS" "$paged" "${WORST[$label ldapsearch paged]}" \
    "$paged_kb" "quorbix RPT" "$(ratio "$qrpt" "$paged")"
  kill "$SLAPD_PID" 2>/dev/null || true
  wait "$SLAPD_PID" 2>/dev/null || true
  SLAPD_PID=""
}

if ldap_available; then
  ldap_compare durable durable "$LDAP_DURABLE_ROUNDS"
  ldap_compare nosync nosync "$LDAP_NOSYNC_ROUNDS"
else
  LDAP_NOTE="LDAP comparison skipped: slapd, slapadd, ldapmodify, ldapsearch or core.schema missing"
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
  printf 'case\tobjects\tbest s\tworst s\tobjects/s\tus/object\tpeak MB\tcompared with\tratio\ttarget\tmet\n'
  printf '%s\n' "${ROWS[@]}"
} | column -t -s $'\t'
echo
[[ -n "${FLAT_ROW:-}" ]] && echo "$FLAT_ROW"
[[ -n "${PEAK_ROW:-}" ]] && echo "$PEAK_ROW"
[[ -n "$LDAP_NOTE" ]] && echo "$LDAP_NOTE"
exit 0
