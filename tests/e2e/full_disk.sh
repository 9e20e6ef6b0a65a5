#!/usr/bin/env bash
# A disk that fills during COMPATTA or RIPARA, on a real small volume (a tmpfs of 8 MiB, which needs root):
# at every fill level the database still opens for every program afterwards, as it was or with the work
# done, and nothing of the run is left beside it. The repair is of a file cut short through its index, whose
# repaired file is larger than what is left of it: its room is made before the database is marked.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
[ "$(id -u)" -eq 0 ] || skip "mounting a small volume needs root"
volume="$work/volume"
mkdir "$volume"
mount -t tmpfs -o size=8m tmpfs "$volume" 2>/dev/null || skip "a tmpfs cannot be mounted here"
trap 'umount "$volume" 2>/dev/null; end_helpers_and_remove_work' EXIT

db="$volume/g.db"
make_database() {
  rm -rf "${volume:?}"/*
  sqlite3 "$db" "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
      INSERT INTO t SELECT i, printf('%.300c', 'v') || i FROM n;
    CREATE INDEX tv ON t(v);
    DELETE FROM t WHERE id % 5 = 0;"
  [ "$1" = RIPARA ] && truncate -s 1100000 "$db"
  cp "$db" "$work/before"
}

for action in COMPATTA RIPARA; do
  told_full=0
  for fill in $(seq 7600 -200 400); do
    make_database "$action"
    head -c "${fill}000" /dev/zero >"$volume/riempimento" 2>/dev/null
    "$bin" "$db" "$action" >/dev/null 2>"$work/err"
    status=$?
    what="$action with ${fill} kB of the volume taken (status $status)"
    grep -qF "Spazio su disco insufficiente" "$work/err" && told_full=$((told_full + 1))
    check "$what: the database opens as one" [ "$(head -c 15 "$db" | tr -d '\0')" = "SQLite format 3" ]
    if cmp -s "$db" "$work/before"; then
      check "$what: a database left as it was is said to be" one_of "$status" 0 1
    else
      check "$what: a database written is sound" [ "$(sqlite3 "$db" 'PRAGMA integrity_check' 2>&1)" = ok ]
    fi
    check "$what: no copy or scratch file is left" \
      [ -z "$(ls "$volume" | grep -vxF -e g.db -e g.db.danneggiato -e riempimento)" ]
  done
  check "$action: some fill levels ran out of space ($told_full)" [ "$told_full" -gt 2 ]
done
finish
