#!/usr/bin/env bash
# COMPATTA and RIPARA beside other programs' connections to the same database, in rollback and WAL mode,
# each case run many times: afterwards the file passes the integrity check, holds every row, and holds
# every commit that was reported done.
#   - a writer that waits on the run: the sqlite3 shell with a busy timeout, and this program's ALLEGALOCALE;
#   - a connection opened before the run and first used after it (idle after a read, in rollback mode);
#   - a writer without busy timeout that holds BEGIN IMMEDIATE for 2 s: its commit must go through;
#   - RIPARA beside the journals the TRUNCATE and PERSIST modes leave.
# Each kind of other program, action and journal mode is a part of its own (see `part` in support/e2e.sh):
# CTest parts: waiter-COMPATTA-DELETE waiter-COMPATTA-WAL waiter-RIPARA-DELETE waiter-RIPARA-WAL
# CTest parts: before-COMPATTA-DELETE before-COMPATTA-WAL before-RIPARA-DELETE before-RIPARA-WAL
# CTest parts: writer-COMPATTA-DELETE writer-COMPATTA-WAL writer-RIPARA-DELETE writer-RIPARA-WAL
# CTest parts: journals
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v python3 >/dev/null || { echo "python3 not installed"; exit 77; }
other="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/other_connection.py"
runs=$(repeats 20 4)

# Some 6 MB: the waiting writer comes at a random moment within the time an undisturbed run takes on it
# (`moment`), so it meets the run at work whatever the size; each case counts how many did.
base_rows=7000
make_base() {  # make_base FILE MODE DAMAGED: from a copy made once per kind
  rm -f "$1" "$1"-* "$1"~ "$1".danneggiato*
  local cached="$work/base-$2-$3.mdb"
  if [ ! -e "$cached" ]; then
    make_fresh "$cached" "$2" "$3"
    time_a_run "$cached" "$3"
  fi
  cp "$cached" "$1"
  # The modes that leave a journal behind leave it beside the copy too.
  if [ -e "$cached-journal" ]; then cp "$cached-journal" "$1-journal"; fi
}
make_fresh() {
  sqlite3 "$1" "PRAGMA journal_mode = $2;" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2 * $base_rows)
      INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.400c', 'x') FROM n;
    DELETE FROM Clienti WHERE id % 2 = 0;" >/dev/null
  if [ "$3" = damaged ]; then
    # A row that breaks the table's own definition: the repair recovers the file into a fresh one and
    # writes it back (the row is set aside).
    sqlite3 "$1" "PRAGMA journal_mode = $2;" "INSERT INTO Clienti VALUES (1000000, NULL, 'senza nome');
      PRAGMA writable_schema = ON;
      UPDATE sqlite_schema SET sql = 'CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, nota TEXT)'
        WHERE name = 'Clienti';" >/dev/null
  fi
}

# time_a_run CACHED DAMAGED: how long (in ms) the run of this kind takes undisturbed, the shortest of three,
# in CACHED.ms.
time_a_run() {
  local action=COMPATTA scratch="$work/tempo" start ms shortest=
  [ "$2" = damaged ] && action=RIPARA
  for _ in 1 2 3; do
    rm -rf "$scratch" && mkdir "$scratch" && cp "$1" "$scratch/g.mdb"
    if [ -e "$1-journal" ]; then cp "$1-journal" "$scratch/g.mdb-journal"; fi
    start=$(date +%s%N)
    "$bin" "$scratch/g.mdb" "$action" >/dev/null 2>&1
    ms=$((($(date +%s%N) - start) / 1000000))
    if [ -z "$shortest" ] || [ "$ms" -lt "$shortest" ]; then shortest=$ms; fi
  done
  echo "$shortest" >"$1.ms"
  rm -rf "$scratch"
}
# moment MODE DAMAGED: a random time, in seconds for sleep, within the undisturbed run of that kind.
moment() {
  local ms
  ms=$(($(cat "$work/base-$1-$2.mdb.ms") + 1))
  ms=$(((RANDOM * 32768 + RANDOM) % ms))
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}

db="$work/gestione.mdb"
rows() { sqlite3 "$db" "SELECT count(*) FROM Clienti WHERE id <> 900001 AND nome IS NOT NULL" 2>&1; }
has_other_row() { [ "$(sqlite3 "$db" "SELECT count(*) FROM Clienti WHERE id = 900001" 2>&1)" = 1 ]; }
sound() { [ "$(sqlite3 "$db" "PRAGMA integrity_check" 2>&1)" = ok ]; }
problems=0
problem() { echo "  $*"; problems=$((problems + 1)); }

# expect_whole WHAT COMMITTED : sound, every row of the base there, and the other row iff its commit was
# reported done.
expect_whole() {
  sound || problem "$1: integrity_check fails: $(sqlite3 "$db" "PRAGMA integrity_check" 2>&1 | head -3)"
  [ "$(rows)" = "$base_rows" ] || problem "$1: $(rows) rows of $base_rows"
  if [ "$2" = yes ] && ! has_other_row; then problem "$1: a commit reported done is missing"; fi
}

# 1. A writer that waits on the run: how many of them came while the run was still at work is counted.
sqlite3 "$work/fonte.IDL" "CREATE TABLE Uno(x); CREATE TABLE Due(x);"
for action in COMPATTA RIPARA; do
  for mode in DELETE WAL; do
    part "waiter-$action-$mode" || continue
    for waiter in shell attach; do
      problems=0
      committed_runs=0
      met_runs=0
      # Runs go on past the planned ones while none has been met at work (a short run on a busy machine
      # can end before its random moment comes), up to three times as many.
      for ((run = 0; run < runs || (met_runs == 0 && run < 3 * runs); run++)); do
        damaged=sound
        [ "$action" = RIPARA ] && damaged=damaged
        make_base "$db" "$mode" "$damaged"
        "$bin" "$db" "$action" >/dev/null 2>"$work/err" &
        upkeep=$!
        sleep "$(moment "$mode" "$damaged")"
        # Still at work when the other program comes (its lock is only waited on while it is)?
        kill -0 "$upkeep" 2>/dev/null && met_runs=$((met_runs + 1))
        if [ "$waiter" = shell ]; then
          sqlite3 -cmd ".timeout 5000" "$db" \
            "INSERT INTO Clienti(id, nome) VALUES (900001, 'altro programma');" >/dev/null 2>&1
          waited=$?
        else
          printf '%s\n' "$work/fonte.IDL" | "$bin" "$db" ALLEGALOCALE >/dev/null 2>&1
          waited=$?
        fi
        wait "$upkeep"
        committed=no
        [ "$waited" -eq 0 ] && committed=yes && committed_runs=$((committed_runs + 1))
        if [ "$waiter" = attach ]; then
          expect_whole "run $run" no
          linked=$(sqlite3 "$db" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL" 2>/dev/null)
          [ "$committed" = no ] || [ "$linked" = 2 ] || problem "run $run: the attach reported done, $linked linked"
        else
          expect_whole "run $run" "$committed"
        fi
      done
      check "$action, $mode, a waiting $waiter: $run runs whole ($met_runs met the run, which takes $(cat "$work/base-$mode-$damaged.mdb.ms") ms undisturbed; $committed_runs commits done)" \
        test "$problems" -eq 0
      check "$action, $mode, a waiting $waiter: the run was met at work" test "$met_runs" -gt 0
    done
  done
done

# 2. A connection opened before the run and first used after it; in rollback mode also one that read the
# file before (it holds no lock between its transactions). In WAL mode a reader keeps a lock while it is
# open: the run must then be refused and change nothing.
for action in COMPATTA RIPARA; do
  for mode in DELETE WAL; do
    part "before-$action-$mode" || continue
    for use in opened read; do
      problems=0
      for ((run = 0; run < runs / 2; run++)); do
        damaged=sound
        [ "$action" = RIPARA ] && damaged=damaged
        make_base "$db" "$mode" "$damaged"
        cp "$db" "$work/before"
        rm -f "$work/ready" "$work/go" "$work/result"
        python3 "$other" "$db" "$use" "$work/ready" "$work/go" "$work/result" &
        helper=$!
        for ((i = 0; i < 500; i++)); do [ -e "$work/ready" ] && break; sleep 0.01; done
        "$bin" "$db" "$action" >/dev/null 2>"$work/err"
        status=$?
        touch "$work/go"
        wait "$helper"
        result=$(cat "$work/result")
        if [ "$mode:$use" = WAL:read ]; then
          [ "$status" = 1 ] && grep -q "Errore 3045" "$work/err" || problem "run $run: a reader's file was not refused"
          [ "$result" = ok ] || problem "run $run: the reader's own commit failed: $result"
          [ ! -e "$db~" ] && [ ! -e "$db.danneggiato" ] || problem "run $run: the refused run left a file"
          has_other_row || problem "run $run: the reader's commit is missing"
          continue
        fi
        [ "$result" = ok ] || problem "run $run: the connection opened before failed: $result"
        committed=no
        [ "$result" = ok ] && committed=yes
        expect_whole "run $run (exit $status)" "$committed"
        if [ "$committed" = yes ] && [ "$(sqlite3 "$db" "SELECT count(*) FROM Clienti WHERE nota = 'cambiata'")" = 0 ]; then
          problem "run $run: the connection's update is missing"
        fi
      done
      check "$action, $mode, a connection $use before and used after: $((runs / 2)) runs whole" test "$problems" -eq 0
    done
  done
done

# 3. A writer without busy timeout that holds BEGIN IMMEDIATE with an insert for 2 s, then commits: the run
# waits holding no lock, so the commit goes through; the run then does its work or is refused.
for action in COMPATTA RIPARA; do
  for mode in DELETE WAL; do
    part "writer-$action-$mode" || continue
    problems=0
    for ((run = 0; run < 3; run++)); do
      damaged=sound
      [ "$action" = RIPARA ] && damaged=damaged
      make_base "$db" "$mode" "$damaged"
      rm -f "$work/ready" "$work/go" "$work/result"
      python3 "$other" "$db" writer "$work/ready" "$work/go" "$work/result" &
      helper=$!
      for ((i = 0; i < 500; i++)); do [ -e "$work/ready" ] && break; sleep 0.01; done
      "$bin" "$db" "$action" >/dev/null 2>"$work/err"
      status=$?
      wait "$helper"
      result=$(cat "$work/result")
      [ "$result" = ok ] || problem "run $run: the writer's commit failed: $result"
      [ "$status" = 0 ] || [ "$action" = RIPARA ] || problem "run $run: COMPATTA did not wait the writer out: $(cat "$work/err")"
      expect_whole "run $run" yes
    done
    check "$action, $mode, a writer without busy timeout commits" test "$problems" -eq 0
  done
done

# 4. RIPARA of a damaged file last written in the TRUNCATE and PERSIST modes, its journal beside it.
for mode in TRUNCATE PERSIST; do
  part journals || break
  make_base "$db" "$mode" damaged
  cp "$db" "$work/before"
  [ -e "$db-journal" ] || echo "  (no journal left in $mode mode)"
  "$bin" "$db" RIPARA >/dev/null 2>"$work/err"
  status=$?
  check "RIPARA beside a $mode journal repairs ($(tr '\n' ' ' <"$work/err"))" \
    grep -q "Errore 3049" "$work/err"
  check "RIPARA beside a $mode journal keeps every row" test "$(rows)" = "$base_rows"
  check "RIPARA beside a $mode journal keeps the original" cmp -s "$db.danneggiato" "$work/before"
done
finish
