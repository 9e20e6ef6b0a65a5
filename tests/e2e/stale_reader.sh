#!/usr/bin/env bash
# Another program's connection that read the database before a RIPARA or a COMPATTA and stayed idle,
# holding no lock: after the run it must read the right rows and write into the right b-trees. The
# database has `Clienti` (3,000 rows of 200 bytes, root page 2) and `altro` (500 rows, its root far behind)
# and one more table made and dropped, so that the schema cookie of the original and of the repair's fresh
# file can meet; for RIPARA 600 random bytes fall on one leaf of `Clienti`. The peer is Python's sqlite3.
# CTest parts: DELETE TRUNCATE PERSIST
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v python3 >/dev/null || skip "python3 not installed"

peer="$work/peer.py"
cat >"$peer" <<'PY'
import os, sqlite3, sys, time
db, ready, go, result = sys.argv[1:5]
connection = sqlite3.connect(db, timeout=5, isolation_level=None)
before = connection.execute("SELECT count(*) FROM altro").fetchone()[0]
open(ready, "w").close()
while not os.path.exists(go):
    time.sleep(0.01)
try:
    after = connection.execute("SELECT count(*) FROM altro").fetchone()[0]
    value = connection.execute("SELECT v FROM altro WHERE id = 250").fetchone()[0]
    connection.execute("INSERT INTO altro(v) VALUES ('dopo')")
    check = connection.execute("PRAGMA integrity_check").fetchone()[0]
    outcome = "%d %d %s %s" % (before, after, value, check)
except Exception as error:
    outcome = "error: %s" % error
with open(result, "w") as out:
    out.write(outcome)
PY

# run MODE ACTION COOKIE: one run beside an idle peer; COOKIE 0 leaves the schema cookie as the statements
# left it, another value sets it first, so that it meets the fresh file's own, whatever that is.
run() {
  local mode=$1 action=$2 cookie=$3
  local db="$work/$mode-$action-$cookie.db"
  sqlite3 "$db" "PRAGMA journal_mode = $mode;
    CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO Clienti SELECT i, printf('%.200c', 'c') FROM n;
    CREATE TABLE altro(id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
      INSERT INTO altro SELECT i, 'altro ' || i FROM n;
    CREATE TABLE x(a); DROP TABLE x;" >/dev/null
  [ "$cookie" -ne 0 ] && sqlite3 "$db" "PRAGMA schema_version = $cookie"
  if [ "$action" = RIPARA ]; then
    leaf=$(sqlite3 "$db" "SELECT pageno FROM dbstat WHERE name = 'Clienti' AND pagetype = 'leaf' LIMIT 1 OFFSET 40")
    python3 -c "
import random, sys
random.seed(7)
with open(sys.argv[1], 'r+b') as f:
  f.seek((int(sys.argv[2]) - 1) * 4096 + 1500)
  f.write(bytes(random.randrange(256) for _ in range(600)))" "$db" "$leaf"
  fi
  rm -f "$work/ready" "$work/go" "$work/result"
  python3 "$peer" "$db" "$work/ready" "$work/go" "$work/result" &
  pids+=($!)
  for _ in $(seq 500); do [ -e "$work/ready" ] && break; sleep 0.01; done
  "$bin" "$db" "$action" >/dev/null 2>"$work/err"
  status=$?
  touch "$work/go"
  wait "${pids[-1]}"
  expected_status=0
  [ "$action" = RIPARA ] && expected_status=4
  check "$mode $action cookie $cookie: status $expected_status (got $status: $(cat "$work/err"))" [ "$status" -eq "$expected_status" ]
  check "$mode $action cookie $cookie: the idle connection reads and writes the right tree ($(cat "$work/result"))" \
    [ "$(cat "$work/result")" = "500 500 altro 250 ok" ]
  check "$mode $action cookie $cookie: the file passes the check" [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ]
  check "$mode $action cookie $cookie: every row of altro, and the new one" [ "$(sqlite3 "$db" 'SELECT count(*) FROM altro')" = 501 ]
}

for mode in DELETE TRUNCATE PERSIST; do
  part "$mode" || continue
  run "$mode" RIPARA 0
  run "$mode" COMPATTA 0
  if [ "$mode" = DELETE ]; then
    for cookie in 1 2 3 4 5 6 7 8 9 10; do run "$mode" RIPARA "$cookie"; done
  fi
done
finish
