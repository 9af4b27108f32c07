#!/usr/bin/env bash
# bench/slapd_txn_check.sh: does this machine's slapd survive LDAP
# transactions? quorbix sends its modifies in transactions only when
# QUORBIX_LDAP_TRANSACTIONS=use is set, because slapd 2.5.13 (Debian 12) was
# seen to crash in them; this script shows whether the installed slapd still
# does, without quorbix: plain ldapmodify -E txn=commit, one client, two
# modifies of different entries per transaction, nothing failing, while
# other processes keep the CPUs busy (the crash comes with load).
#
#   bench/slapd_txn_check.sh
#
# Environment (all optional):
#   TXN_ROUNDS        transactions per round (default: 300)
#   TXN_LOAD_ROUNDS   rounds, each with the CPUs kept busy (default: 3)
#
# Prints the slapd version, each round's outcome ("ok", or the transaction at
# which slapd ended) and a last line "slapd ended in N of M rounds". A check,
# not a test: it exits 0 either way, and 2 when slapd cannot be run here.
set -euo pipefail

ROUNDS=${TXN_ROUNDS:-300}
LOAD_ROUNDS=${TXN_LOAD_ROUNDS:-3}
DIR=$(mktemp -d /tmp/quorbix-txn-check-XXXXXX)
SLAPD_PID=""
HOGS=()

cleanup() {
  local pid
  for pid in "${HOGS[@]}" $SLAPD_PID; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

if [[ ! -x /usr/sbin/slapd || ! -x /usr/sbin/slapadd || ! -x /usr/bin/ldapmodify ||
      ! -f /etc/ldap/schema/core.schema ]]; then
  echo "slapd, slapadd, ldapmodify or core.schema missing" >&2
  exit 2
fi

SOCKET=$DIR/ldapi
URI="ldapi://${SOCKET//\//%2F}"
export LDAPNOINIT=1
LDAP=(-Y EXTERNAL -Q -H "$URI")
mkdir -p "$DIR/db"
{
  echo "include /etc/ldap/schema/core.schema"
  echo "pidfile $DIR/slapd.pid"
  if [[ -f /usr/lib/ldap/back_mdb.so ]]; then
    echo "modulepath /usr/lib/ldap"
    echo "moduleload back_mdb"
  fi
  echo "authz-regexp \"gidNumber=$(id -g)\\\\+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth\" \"cn=admin,o=T\""
  echo "database mdb"
  echo "suffix \"o=T\""
  echo "rootdn \"cn=admin,o=T\""
  echo "directory $DIR/db"
  echo "dbnosync"
} >"$DIR/slapd.conf"
{
  printf 'dn: o=T\nobjectClass: organization\no: T\n\n'
  for i in 1 2; do printf 'dn: cn=E%d,o=T\nobjectClass: device\ncn: E%d\n\n' "$i" "$i"; done
} >"$DIR/tree.ldif"
/usr/sbin/slapadd -q -f "$DIR/slapd.conf" -l "$DIR/tree.ldif"
{
  for i in 1 2; do
    printf 'dn: cn=E%d,o=T\nchangetype: modify\nreplace: description\ndescription: x\n\n' "$i"
  done
} >"$DIR/txn.ldif"

start_slapd() {
  /usr/sbin/slapd -f "$DIR/slapd.conf" -h "$URI" -d 0 >>"$DIR/slapd.log" 2>&1 &
  SLAPD_PID=$!
  local i
  for ((i = 0; i < 200; ++i)); do
    if /usr/bin/ldapsearch "${LDAP[@]}" -b "" -s base 1.1 >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "slapd did not start" >&2
  exit 2
}

echo "$(/usr/sbin/slapd -VV 2>&1 | head -1)"
ended=0
for ((round = 1; round <= LOAD_ROUNDS; ++round)); do
  [[ -n "$SLAPD_PID" ]] && kill -0 "$SLAPD_PID" 2>/dev/null || start_slapd
  HOGS=()
  for ((c = 0; c < $(nproc); ++c)); do
    (while :; do :; done) &
    HOGS+=($!)
  done
  outcome=ok
  for ((i = 1; i <= ROUNDS; ++i)); do
    if ! /usr/bin/ldapmodify "${LDAP[@]}" -E txn=commit -f "$DIR/txn.ldif" >/dev/null 2>&1; then
      if ! kill -0 "$SLAPD_PID" 2>/dev/null; then
        outcome="slapd ended at transaction $i"
        ended=$((ended + 1))
        wait "$SLAPD_PID" 2>/dev/null || true
        SLAPD_PID=""
        break
      fi
    fi
  done
  kill "${HOGS[@]}" 2>/dev/null || true
  wait "${HOGS[@]}" 2>/dev/null || true
  HOGS=()
  echo "round $round ($ROUNDS transactions under load): $outcome"
done
echo "slapd ended in $ended of $LOAD_ROUNDS rounds"
