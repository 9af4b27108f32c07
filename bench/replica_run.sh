#!/usr/bin/env bash
# bench/replica_run.sh: quorbix SET through a replica (a consumer slapd that
# refers writes to its provider) against quorbix SET on the provider
# directly. A benchmark, not a test: it never fails on a figure, only on a
# broken run. Called at the end of bench/run.sh; runs alone as well.
#
#   bench/replica_run.sh
#
# Environment (all optional):
#   BUILD_DIR        build folder (default: build-bench in the source tree);
#                    configured here as a Release build when quorbix is missing
#   SCRATCH          folder for the two slapds (default: a new folder under
#                    /tmp, removed at the end)
#   REPLICA_OBJECTS  objects per run (default: 5000)
#   REPLICA_ROUNDS   rounds; the best time of each side counts (default: 3)
#
# Two slapds with back_mdb and dbnosync on loopback ports: the provider
# (syncprov) loaded with slapadd, and a consumer (syncrepl refreshAndPersist,
# updateref to the provider) that has caught up before anything is timed.
# Each round works on fresh OUs of its own (RA<n> through the consumer, RB<n>
# on the provider), identical at the start; the rounds alternate which side
# goes first. Both sides log in over ldap:// with the same password, so both
# pay the same binds; through the consumer quorbix searches and reads there
# and its modifies are referred to the provider (one referral, then every
# write goes straight there). Times are the wall clock of the whole process.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
OBJECTS=${REPLICA_OBJECTS:-5000}
ROUNDS=${REPLICA_ROUNDS:-3}
OWN_SCRATCH=0
if [[ -z "${SCRATCH:-}" ]]; then
  SCRATCH=$(mktemp -d /tmp/quorbix-replica-bench-XXXXXX)
  OWN_SCRATCH=1
fi
DIR=$SCRATCH/replica
mkdir -p "$DIR"
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $OWN_SCRATCH == 1 ]]; then rm -rf "$SCRATCH"; else rm -rf "$DIR"; fi
}
trap cleanup EXIT

say() { printf '%s\n' "$*" >&2; }

if [[ ! -x /usr/sbin/slapd || ! -x /usr/sbin/slapadd || ! -x /usr/bin/ldapsearch ||
      ! -f /etc/ldap/schema/core.schema ]]; then
  echo "replica comparison skipped: slapd, slapadd, ldapsearch or core.schema missing"
  exit 0
fi

if [[ ! -x $BUILD/driver/quorbix || ! -x $BUILD/bench/make_tree ]]; then
  say "== building (Release) in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUORBIX_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target quorbix make_tree >/dev/null
fi
QUORBIX=$BUILD/driver/quorbix
MAKE_TREE=$BUILD/bench/make_tree

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

ADMIN="cn=admin,o=NYC"
SECRET="Quorbix-bench-secret"
PROVIDER_PORT=$(free_port)
CONSUMER_PORT=$(free_port)
PROVIDER=ldap://127.0.0.1:$PROVIDER_PORT
CONSUMER=ldap://127.0.0.1:$CONSUMER_PORT

# config ROLE: slapd.conf of the provider or the consumer.
config() {
  local role=$1
  echo "include /etc/ldap/schema/core.schema"
  echo "include /etc/ldap/schema/cosine.schema"
  echo "include $ROOT/schema/quorbix.schema"
  echo "pidfile $DIR/$role/slapd.pid"
  echo "argsfile $DIR/$role/slapd.args"
  if [[ -f /usr/lib/ldap/back_mdb.so ]]; then
    echo "modulepath /usr/lib/ldap"
    echo "moduleload back_mdb"
    if [[ $role == provider ]]; then echo "moduleload syncprov"; fi
  fi
  echo "sizelimit unlimited"
  echo "authz-regexp \"gidNumber=$(id -g)\\\\+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth\" \"$ADMIN\""
  echo "access to * by * read"
  echo
  echo "database mdb"
  echo "suffix \"o=NYC\""
  echo "rootdn \"$ADMIN\""
  echo "rootpw $SECRET"
  echo "directory $DIR/$role/db"
  echo "maxsize 1073741824"
  echo "dbnosync"
  echo "index objectClass eq"
  echo "index entryCSN,entryUUID eq"
  if [[ $role == provider ]]; then
    echo "overlay syncprov"
  else
    echo "syncrepl rid=001 provider=$PROVIDER type=refreshAndPersist retry=\"1 +\"" \
      "searchbase=\"o=NYC\" bindmethod=simple binddn=\"$ADMIN\" credentials=$SECRET"
    echo "updateref $PROVIDER"
  fi
}

export LDAPNOINIT=1
ldapi() { echo "ldapi://${DIR//\//%2F}%2F$1%2Fldapi"; }
csn() {
  /usr/bin/ldapsearch -Y EXTERNAL -Q -H "$(ldapi "$1")" -LLL -s base -b o=NYC contextCSN 2>/dev/null |
    grep contextCSN || true
}

units=()
for ((round = 1; round <= ROUNDS; ++round)); do units+=("RA$round" "RB$round"); done
say "== replica: $OBJECTS objects, $ROUNDS rounds"
for role in provider consumer; do
  mkdir -p "$DIR/$role/db"
  config "$role" >"$DIR/$role/slapd.conf"
done
"$MAKE_TREE" ldif "$OBJECTS" "${units[@]}" >"$DIR/tree.ldif"
/usr/sbin/slapadd -q -f "$DIR/provider/slapd.conf" -l "$DIR/tree.ldif" 2>"$DIR/slapadd.err"
for role in provider consumer; do
  port=$PROVIDER_PORT
  [[ $role == consumer ]] && port=$CONSUMER_PORT
  /usr/sbin/slapd -f "$DIR/$role/slapd.conf" -h "ldap://127.0.0.1:$port/ $(ldapi $role)" -d 0 \
    >"$DIR/$role/slapd.log" 2>&1 &
  PIDS+=($!)
  for ((i = 0; i < 600; ++i)); do
    if /usr/bin/ldapsearch -Y EXTERNAL -Q -H "$(ldapi $role)" -b "" -s base 1.1 >/dev/null 2>&1; then
      break
    fi
    sleep 0.05
  done
done
# The consumer's refresh of the whole tree is over before anything is timed.
for ((i = 0; i < 1200; ++i)); do
  p=$(csn provider)
  if [[ -n "$p" && "$p" == "$(csn consumer)" ]]; then break; fi
  sleep 0.1
done
if [[ "$(csn provider)" != "$(csn consumer)" ]]; then
  say "FAILED: the consumer did not catch up"
  exit 1
fi

mkdir -p "$DIR/run"
best_consumer="" best_provider=""
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
run_set() {  # URI OU: prints the seconds taken
  local start end
  start=$(date +%s%N)
  if ! (cd "$DIR/run" && printf '%s\n%s\n' "$ADMIN" "$SECRET" |
          QUORBIX_DIRECTORY=$1 "$QUORBIX" "OU=$2.O=NYC" '*' SET MEM GT 100 -s \
            >"$DIR/run/out" 2>"$DIR/run/err"); then
    say "FAILED: quorbix SET through $1 on $2"
    tail -5 "$DIR/run/err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  if ! grep -q "changed: $OBJECTS, unchanged: 0, failed: 0" "$DIR/run/err"; then
    say "FAILED: quorbix SET through $1 on $2: $(tail -2 "$DIR/run/err")"
    exit 1
  fi
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }'
}
for ((round = 1; round <= ROUNDS; ++round)); do
  for side in consumer provider; do
    if ((round % 2 == 0)); then side=$([[ $side == consumer ]] && echo provider || echo consumer); fi
    if [[ $side == consumer ]]; then
      s=$(run_set "$CONSUMER" "RA$round")
      grep -q "refers writes to" "$DIR/run/err" || { say "FAILED: no referral followed"; exit 1; }
      best_consumer=$(min "$best_consumer" "$s")
    else
      s=$(run_set "$PROVIDER" "RB$round")
      best_provider=$(min "$best_provider" "$s")
    fi
    say "   round $round, $side: $s s"
  done
done

ratio=$(awk -v a="$best_consumer" -v b="$best_provider" 'BEGIN { printf "%.2f", a / b }')
echo "Replicated directory (dbnosync provider and consumer, login over ldap://), best of $ROUNDS:"
{
  printf 'case\tobjects\tbest s\tus/object\tcompared with\tratio\n'
  printf 'LDAP SET MEM through the consumer\t%s\t%s\t%s\tSET on the provider\t%s\n' "$OBJECTS" \
    "$best_consumer" "$(awk -v s="$best_consumer" -v n="$OBJECTS" 'BEGIN { printf "%.1f", s * 1e6 / n }')" \
    "$ratio"
  printf 'LDAP SET MEM on the provider\t%s\t%s\t%s\t-\t-\n' "$OBJECTS" "$best_provider" \
    "$(awk -v s="$best_provider" -v n="$OBJECTS" 'BEGIN { printf "%.1f", s * 1e6 / n }')"
} | column -t -s $'\t'
