#!/usr/bin/env bash
# An attach of a source with many tables stopped by SIGINT or SIGTERM: the linking stops between two
# tables, the table at work is committed or rolled back whole, and the run ends with 128 + the signal and
# one message saying how many tables were linked. Nothing is left beside the database (no journal), the
# database passes SQLite's integrity check, the tables linked are the first ones of the source in its
# order, and the others are as they were (a local table of the same name keeps its rows).
#
# The signals come from strace, on entering the Nth opening of a file (each table opens the database, its
# journal and the source: the signal meets a table at work), and from a timer half a second into the run.
set -u
work_base=/dev/shm
[ -d "$work_base" ] && [ -w "$work_base" ] || work_base=${TMPDIR:-/tmp}
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v strace >/dev/null || skip "strace not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
command -v timeout >/dev/null || skip "timeout not installed"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

tables=3000
source_file=$work/fonte.IDL
{
  echo "BEGIN;"
  for ((i = 0; i < tables; i++)); do printf 'CREATE TABLE t%04d(x);\n' "$i"; done
  echo "COMMIT;"
} | sqlite3 "$source_file"
dir=$work/run
db=$dir/gestione.mdb
last=$(printf 't%04d' $((tables - 1)))

prepare() {
  rm -rf "$dir" && mkdir "$dir"
  sqlite3 "$db" "CREATE TABLE $last(v); INSERT INTO $last VALUES ('locale');"
}

# outcome SIGNAL STATUS WHAT: what a stopped attach left, against what it said.
outcome() {
  local signal=$1 status=$2 what=$3
  local expected=$((128 + $(kill -l "$signal")))
  check "$what: status $expected (got $status)" [ "$status" -eq "$expected" ]
  local left
  left=$(find "$dir" -mindepth 1 ! -name gestione.mdb | tr '\n' ' ')
  check "$what: nothing beside the database (${left:-nothing})" [ -z "$left" ]
  check "$what: the database passes the integrity check" [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ]
  local linked first_missing
  linked=$(sqlite3 "$db" "SELECT count(*) FROM sys_tabledefs WHERE connect = ';DATABASE=$source_file'")
  # The linked tables are t0000 .. t(linked - 1), and only they.
  first_missing=$(sqlite3 "$db" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL AND
                                   CAST(substr(name, 2) AS INTEGER) >= $linked")
  check "$what: stopped part way ($linked of $tables tables linked)" [ "$linked" -gt 0 -a "$linked" -lt "$tables" ]
  check "$what: the tables linked are the first ones, each whole" [ "$first_missing" = 0 ]
  check "$what: the local table not reached keeps its rows" [ "$(sqlite3 "$db" "SELECT v FROM $last")" = locale ]
  check "$what: one message says how many tables were linked ($(tr '\n' ' ' <"$work/err"))" \
    grep -qF "Errore 18: Operazione interrotta: sono state collegate $linked tabelle; per le altre il database '$db' è rimasto com'era." "$work/err"
}

for point in "INT 40" "TERM 40" "INT 400"; do
  read -r signal nth <<<"$point"
  prepare
  printf '%s\n' "$source_file" |
    strace -qq -o /dev/null -e trace=openat -e inject="openat:signal=$signal:when=$((nth * 2))" \
      "$bin" "$db" ALLEGALOCALE >/dev/null 2>"$work/err"
  status=$?
  outcome "$signal" "$status" "SIG$signal at an opening of a file, near table $nth"
done

# A signal at an instant strace does not choose: whatever it hits, the database is whole.
prepare
printf '%s\n' "$source_file" | timeout --preserve-status -s INT 0.5 "$bin" "$db" ALLEGALOCALE >/dev/null 2>"$work/err"
outcome INT $? "SIGINT half a second into the run"

finish
