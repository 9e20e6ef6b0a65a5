#!/usr/bin/env bash
# A write-back killed midway is finished by the next run of any word through any name of the file: the
# binary is killed (SIGKILL, through strace's fault injection) on entering each of the last writes and
# syncs of a COMPATTA or a RIPARA of `R/x.db`; then COMPATTA, RIPARA or an attach is run through `L/h.db`, a
# hard link to the same file in another folder, where no copy stands beside it. The database must come
# out whole and open to any program, the copy the killed run made must be gone, and the operator told.
# CTest parts: COMPATTA RIPARA
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v strace >/dev/null || skip "strace not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

base="$work/base.db"
sqlite3 "$base" "CREATE TABLE t1(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t1v ON t1(v);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)
    INSERT INTO t1 SELECT i, printf('%.200c', 'a') || i FROM n;
  CREATE TABLE t2(id INTEGER PRIMARY KEY, w TEXT);
  INSERT INTO t2 SELECT id, v FROM t1 WHERE id % 3 = 0;
  DELETE FROM t1 WHERE id % 2 = 0;"
# The same rows, with one that breaks its table's own NOT NULL: RIPARA recovers it into a fresh file.
damaged="$work/damaged.db"
cp "$base" "$damaged"
sqlite3 "$damaged" "INSERT INTO t2 VALUES (100000, NULL);
  PRAGMA writable_schema = ON;
  UPDATE sqlite_schema SET sql = 'CREATE TABLE t2(id INTEGER PRIMARY KEY, w TEXT NOT NULL)' WHERE name = 't2';"
rows() { sqlite3 "$1" "PRAGMA integrity_check; SELECT count(*), sum(id) FROM t1; SELECT count(*) FROM t2;" 2>&1 | tr '\n' ' '; }
expected=$(rows "$base")
source_file="$work/locale.IDL"
sqlite3 "$source_file" "CREATE TABLE Articoli(id INTEGER PRIMARY KEY)"

db="$work/R/x.db"
other="$work/L/h.db"
# The last writes, syncs and cuts of a whole run, where its write-back lies: the 12 last of each.
for action in COMPATTA RIPARA; do
  part "$action" || continue
  start=$base
  [ "$action" = RIPARA ] && start=$damaged
  rm -rf "$work/R" "$work/L" && mkdir "$work/R" "$work/L" && cp "$start" "$db" && ln "$db" "$other"
  strace -f -qq -o "$work/trace" -e trace=pwrite64,fdatasync,fsync,ftruncate "$bin" "$db" "$action" >/dev/null 2>&1
  points=()
  for call in pwrite64 fdatasync fsync ftruncate; do
    count=$(grep -cE "^[0-9]+ +$call\(" "$work/trace")
    first=$((count > 12 ? count - 11 : 1))
    for when in $(seq "$first" "$count"); do points+=("$call:$when"); done
  done
  marked_runs=0
  for point in "${points[@]}"; do
    for word in COMPATTA RIPARA ALLEGALOCALE; do
      what="$action killed on entering $point, then $word through the other name"
      rm -rf "$work/R" "$work/L" && mkdir "$work/R" "$work/L" && cp "$start" "$db" && ln "$db" "$other"
      (strace -f -qq -o /dev/null -e trace="${point%%:*}" -e inject="${point%%:*}:signal=KILL:when=${point#*:}" \
        "$bin" "$db" "$action"; :) >/dev/null 2>&1
      # The mark starts with a zero byte, where a database starts with "SQLite format 3".
      was_marked=no
      [ "$(head -c 1 "$db" | od -An -tx1 | tr -d ' ')" = 00 ] && was_marked=yes && marked_runs=$((marked_runs + 1))
      # A kill before the mark left the database as it was, and the other run does its own work on it:
      # what that leaves is the crash sweep's business (upkeep_crash.sh).
      # A kill after the header was back but before the file was cut left the trailer naming the copy.
      trailer=no
      [ "$was_marked" = no ] && tail -c 8 "$db" | grep -qF 'cwb-copy' && trailer=yes
      [ "$was_marked" = yes ] || [ "$trailer" = yes ] || continue
      printf '%s\n' "$source_file" | "$bin" "$other" "$word" >/dev/null 2>"$work/err"
      status=$?
      check "$what: status $status" one_of "$status" 0 3
      check "$what: the database is whole" [ "$(rows "$db")" = "$expected" ]
      check "$what: no copy is left" [ ! -e "$db~" ]
      check "$what: no repaired copy is left" [ ! -e "$db.riparazione" ]
      if [ "$was_marked" = yes ]; then
        check "$what: the operator is told" grep -qF "è stata portata a termine ora" "$work/err"
      fi
      if [ "$action" = RIPARA ]; then
        check "$what: the damaged original is kept" cmp -s "$db.danneggiato" "$damaged"
      fi
    done
  done
  check "$action: some kills fell inside the write-back ($marked_runs)" [ "$marked_runs" -gt 3 ]
done
finish
