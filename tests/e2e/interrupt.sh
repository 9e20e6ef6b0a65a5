#!/usr/bin/env bash
# COMPATTA and RIPARA stopped by SIGINT, SIGTERM or SIGHUP. Before the write-back begins the run ends with
# the database byte for byte as it was and nothing of its own left beside it; once the write-back has begun
# it finishes first (a second and third Ctrl-C included) and says so. Either way it ends with 128 + the
# signal and one message on standard error.
#
# The signals are sent at chosen points by strace (on entering the Nth call of a kind in one thread, counted
# in an undisturbed traced run: a write of the copy, the opening of a check, a sync, a write of the kept
# original or of the write-back) on a file of a few MB, where tracing costs little; and by a timer at
# several instants of a run on a file of some tens of MB, where whatever the instant, the message must say
# what the files show. On a terminal (script) the progress line is blanked before the message.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
# one_report_of_18 FILE: FILE holds one message, the final report of an interrupted run: "Errore 18" on the
# console's first line, the description on the second.
one_report_of_18() { [ "$(head -n 1 "$1")" = "collegamenti: Errore 18" ] && [ "$(grep -c . "$1")" -eq 2 ]; }
command -v strace >/dev/null || skip "strace not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
command -v timeout >/dev/null || skip "timeout not installed"
# A sanitizer build's leak check cannot run under ptrace.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# make_pair ROWS NAME : NAME.mdb, sound with free pages to compact away, and NAME-damaged.mdb, the same rows
# with one that breaks the table's own NOT NULL, which RIPARA must recover into a fresh file.
make_pair() {
  sqlite3 "$work/$2.mdb" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota BLOB);
    CREATE INDEX ClientiNome ON Clienti(nome);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
      INSERT INTO Clienti SELECT i, 'cliente ' || i, randomblob(400) FROM n;
    DELETE FROM Clienti WHERE id % 3 = 0;"
  cp "$work/$2.mdb" "$work/$2-damaged.mdb"
  sqlite3 "$work/$2-damaged.mdb" "INSERT INTO Clienti VALUES (900000, NULL, 'senza nome');
    PRAGMA writable_schema = ON;
    UPDATE sqlite_schema SET sql = 'CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, nota BLOB)'
      WHERE name = 'Clienti';"
}
make_pair 6000 small
make_pair 50000 large

summary() {
  sqlite3 "$1" "PRAGMA integrity_check; SELECT count(*), sum(id), sum(length(nota)) FROM Clienti;" 2>&1 |
    tr '\n' ' '
}
# What a finished COMPATTA holds: the same rows.
compacted_small=$(summary "$work/small.mdb")
compacted_large=$(summary "$work/large.mdb")
# A finished RIPARA holds every row of the damaged file but the one it set aside.
repaired_rows() { sqlite3 "$1" "SELECT count(*) + 1, sum(id) + 900000 FROM Clienti;" 2>&1 | tr '\n' ' '; }
damaged_rows() { sqlite3 "$1" "SELECT count(*), sum(id) FROM Clienti;" 2>&1 | tr '\n' ' '; }

dir="$work/run"
db="$dir/gestione.mdb"
source_file=""
# The run's own files: none may be left by a run, stopped or not (the kept original aside).
leftovers() {
  local path
  for path in "$db~" "$db~-journal" "$db~-wal" "$db-journal" "$db.riparazione" "$db.riparazione-journal" \
    "$db.danneggiato.parziale" "$db.collegamenti-lock"; do
    [ -e "$path" ] && echo "$path"
  done
}
prepare() {  # prepare SOURCE
  source_file=$1
  rm -rf "$dir" && mkdir "$dir" && cp "$source_file" "$db"
}

# outcome ACTION SIZE SIGNAL STATUS : checks what a stopped run left against what it said.
outcome() {
  local action=$1 size=$2 signal=$3 status=$4 what="$1 ($2) $5" err
  err=$(cat "$work/err")
  local expected_status
  expected_status=$((128 + $(kill -l "$signal")))
  local left
  left=$(leftovers)
  check "$what: nothing of the run is left (${left:-none})" [ -z "$left" ]
  if grep -qF "Operazione interrotta: il database '$db' è rimasto com'era." "$work/err"; then
    stopped_before=$((stopped_before + 1))
    check "$what: status $expected_status (got $status)" [ "$status" -eq "$expected_status" ]
    check "$what: the database is byte for byte as it was" cmp -s "$db" "$source_file"
    check "$what: no original kept" [ ! -e "$db.danneggiato" ]
    check "$what: one message, the final report of record 18" one_report_of_18 "$work/err"
    last_outcome=before
    return
  fi
  if grep -qF "Operazione interrotta dopo il completamento" "$work/err"; then
    stopped_after=$((stopped_after + 1))
    check "$what: status $expected_status (got $status)" [ "$status" -eq "$expected_status" ]
    last_outcome=after
  else
    # The run ended before the signal, or the signal came after the action was over (its default effect).
    check "$what: finished undisturbed or killed after its end (status $status: $err)" \
      one_of "$status" 0 4 "$expected_status"
    last_outcome=finished
  fi
  if [ "$action" = COMPATTA ]; then
    local expected_summary="compacted_$size"
    check "$what: the database is compacted and whole" [ "$(summary "$db")" = "${!expected_summary}" ]
  else
    check "$what: the database is repaired, every row but the one set aside" \
      [ "$(repaired_rows "$db")" = "$(damaged_rows "$source_file")" ]
    check "$what: the repaired database passes the check" [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ]
    check "$what: the original is kept" cmp -s "$db.danneggiato" "$source_file"
  fi
}

stopped_before=0
stopped_after=0
last_outcome=""

# occurrence TRACE TID_KIND CALL PATTERN [WHICH] : the number, among the calls CALL of the thread (main: the
# first thread; other: any other), of the first (or WHICH: middle, last) call whose line matches PATTERN.
occurrence() {
  awk -v kind="$2" -v call="$3" -v pattern="$4" -v which="${5:-first}" '
    NR == 1 { main = $1 }
    ($1 == main) != (kind == "main") { next }
    $2 ~ ("^" call "\\(") {
      seen[$1]++
      if (index($0, pattern) > 0) { hits[++n] = seen[$1] }
    }
    END {
      if (n == 0) { print 0; exit }
      if (which == "first") print hits[1]
      else if (which == "last") print hits[n]
      else if (which == "quarter") print hits[int((n + 3) / 4)]
      else print hits[int((n + 1) / 2)]
    }' "$1"
}

# One undisturbed traced run of each action on the small pair, to count the calls.
for action in COMPATTA RIPARA; do
  if [ "$action" = COMPATTA ]; then prepare "$work/small.mdb"; else prepare "$work/small-damaged.mdb"; fi
  strace -f -qq -y -o "$work/trace-$action" -e trace=openat,pread64,pwrite64,fsync \
    "$bin" "$db" "$action" 2>/dev/null
done
tc="$work/trace-COMPATTA"
tr="$work/trace-RIPARA"
# The points: ACTION SIGNAL THREAD CALL OCCURRENCE(+STEP) DESCRIPTION. Each signal comes on entering the call.
copy_write=$(occurrence "$tc" main pwrite64 "<$db~>" middle)
check_open=$(occurrence "$tc" main openat "\"$db~\", O_RDONLY|O_NOFOLLOW")
# The copy's folder is synced beside its check, by the thread that syncs the copy.
folder_sync=$(occurrence "$tc" other fsync "<$dir>")
mark_write=$(occurrence "$tc" main pwrite64 "<$db>")
back_write=$(occurrence "$tc" main pwrite64 "<$db>" middle)
damaged_read=$(occurrence "$tr" main pread64 "<$db>" quarter)
fresh_write=$(occurrence "$tr" other pwrite64 "<$db.riparazione>" middle)
fresh_check=$(occurrence "$tr" main openat "\"$db.riparazione\", O_RDONLY|O_NOFOLLOW")
# The copy of the original is made by a thread of its own while the recovery runs; the signal comes at
# that thread's call, or at the same call of the writing thread if that comes first: before, either way.
kept_write=$(occurrence "$tr" other pwrite64 "<$db.danneggiato.parziale>" middle)
repair_back=$(occurrence "$tr" main pwrite64 "<$db>" middle)
points=(
  "COMPATTA INT main pwrite64 $copy_write during_the_copy before"
  "COMPATTA TERM main pwrite64 $copy_write during_the_copy_by_SIGTERM before"
  "COMPATTA INT main openat $check_open at_the_check_of_the_copy before"
  "COMPATTA HUP other fsync $folder_sync at_the_last_sync_before_the_write-back before"
  "COMPATTA INT main pwrite64 $mark_write at_the_mark after"
  "COMPATTA INT main pwrite64 $back_write+1 during_the_write-back_at_every_write after"
  "RIPARA INT main pread64 $damaged_read during_the_check before"
  "RIPARA INT other pwrite64 $fresh_write during_the_recovery before"
  "RIPARA TERM main openat $fresh_check at_the_check_of_the_repaired_file before"
  "RIPARA INT other pwrite64 $kept_write while_keeping_the_original before"
  "RIPARA INT main pwrite64 $repair_back+1 during_the_write-back_at_every_write after"
)
for point in "${points[@]}"; do
  read -r action signal thread call when description expected <<<"$point"
  description=${description//_/ }
  check "the trace has a call for: $action $description" [ "${when%+*}" -gt 0 ]
  [ "${when%+*}" -gt 0 ] || continue
  if [ "$action" = COMPATTA ]; then prepare "$work/small.mdb"; else prepare "$work/small-damaged.mdb"; fi
  # strace counts each thread's calls on its own; -f follows the repair's writing thread, when the point is
  # one of its calls (the main thread's calls of that kind are then also counted, but come later).
  follow=()
  [ "$thread" = other ] && follow=(-f)
  strace "${follow[@]}" -qq -o /dev/null -e trace="$call" -e inject="$call:signal=$signal:when=$when" \
    "$bin" "$db" "$action" >/dev/null 2>"$work/err"
  status=$?
  outcome "$action" small "$signal" "$status" "SIG$signal $description"
  check "$action $description: stopped $expected the write-back (it was: $last_outcome)" \
    [ "$last_outcome" = "$expected" ]
done

timed_before=0
# A timer at several instants of a run on the large files: whatever it hits, the message and the files agree.
for action in COMPATTA RIPARA; do
  if [ "$action" = COMPATTA ]; then source_large="$work/large.mdb"; else source_large="$work/large-damaged.mdb"; fi
  prepare "$source_large"
  started=$(date +%s%N)
  "$bin" "$db" "$action" >/dev/null 2>&1
  took=$((($(date +%s%N) - started) / 1000000))
  for share in 20 50 80; do
    delay=$((took * share / 100))
    prepare "$source_large"
    timeout --preserve-status -s INT "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))" \
      "$bin" "$db" "$action" >/dev/null 2>"$work/err"
    status=$?
    outcome "$action" large INT "$status" "SIGINT at $delay of $took ms"
    echo "     ($action at $share %: $last_outcome)"
    [ "$last_outcome" = before ] && timed_before=$((timed_before + 1))
  done
done
check "some timed runs stopped before the write-back" [ "$timed_before" -gt 0 ]

# On a terminal: the progress line is blanked before the message, which stands alone on its line.
if command -v script >/dev/null; then
  prepare "$work/small.mdb"
  script -qec "strace -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=INT:when=$copy_write \
    '$bin' '$db' COMPATTA" "$work/typescript" >/dev/null 2>&1
  status=$?
  check "on a terminal: status 130 (got $status)" [ "$status" -eq 130 ]
  # What the terminal shows of the message's line: what follows the last carriage return before it.
  line=$(tr '\r' '\n' <"$work/typescript" | grep -a 'Operazione interrotta')
  check "on a terminal: the progress was shown" grep -qa "Compattazione" "$work/typescript"
  check "on a terminal: the message starts a clean line ($line)" \
    grep -qaE '^[^[:alnum:]]*(collegamenti: )?Operazione interrotta' <<<"$line"
  check "on a terminal: the progress line was blanked" grep -qaP '\r {10,}\r' "$work/typescript"
fi

echo "$stopped_before runs stopped before the write-back, $stopped_after after it"
finish
