#!/usr/bin/env bash
# A crash at every step of a real compaction and of a real repair: the binary is killed (SIGKILL, through
# strace's fault injection) on entering each file-system call that matters: each unlink, open, rename,
# truncate and sync, and the page writes of the write-back into the database (the last ones a run makes)
# with a sample of the others. Killing it on entering one call is killing it just after the call before.
# Afterwards the data must be whole: the database itself, or, while a write-back was cut short (the
# database's header string replaced by the mark), the copy beside it; and the next run must finish the
# work from that copy, say so, and leave the database whole with no copy beside it.
# Each action is a part of its own, COMPATTA's runs over a leftover temporary file another:
# CTest parts: COMPATTA COMPATTA-leftover RIPARA
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v strace >/dev/null || skip "strace not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
# A sanitizer build's leak check cannot run under ptrace.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
runs=0
marked_runs=0  # crashes that left a database carrying the mark: the write-back was reached
# How many crash points each part must at least try, and how many of them in a write-back: (more than)
# 20 and 4 for each part of COMPATTA, 20 and 2 for RIPARA, 60 and 10 for the whole.
least_runs=0
least_marked=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

base="$work/base.mdb"
sqlite3 "$base" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);
  CREATE INDEX ClientiNome ON Clienti(nome);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
    INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.300c', 'x') FROM n;
  DELETE FROM Clienti WHERE id % 3 = 0;"
# The same rows, with one that breaks the table's own NOT NULL: RIPARA must recover it into a fresh file.
damaged="$work/damaged.mdb"
cp "$base" "$damaged"
sqlite3 "$damaged" "INSERT INTO Clienti VALUES (5000, NULL, 'senza nome');
  PRAGMA writable_schema = ON;
  UPDATE sqlite_schema SET sql = 'CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, nota TEXT)'
    WHERE name = 'Clienti';"
summary() { sqlite3 "$1" "PRAGMA integrity_check; SELECT count(*), sum(id), sum(length(nota)) FROM Clienti;" 2>&1 | tr '\n' ' '; }
expected=$(summary "$base")

dir="$work/run"
db="$dir/gestione.mdb"
tmp="$db~"
fresh="$db.riparazione"
kept="$db.danneggiato"

whole() { [ -f "$1" ] && [ "$(summary "$1")" = "$expected" ]; }
# The mark starts with a zero byte, where a database starts with "SQLite format 3".
marked() { [ -f "$1" ] && [ "$(head -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 00 ]; }
same_as_damaged() { cmp -s "$1" "$damaged"; }

# compaction_survives WHEN : the database holds every row, or it carries the mark and the temporary file does.
compaction_survives() {
  if whole "$db"; then
    return
  elif [ ! -e "$db" ] || marked "$db"; then
    whole "$tmp" || fail "$1: the database is not whole and neither is the temporary file"
  else
    fail "$1: the database is there but not whole ($(summary "$db"))"
  fi
}

# repair_survives WHEN : the database is the damaged original or a sound repair with every row kept in it;
# or it carries the mark, the repaired copy beside it is whole, and so is the kept original.
repair_survives() {
  if same_as_damaged "$db"; then
    return
  elif marked "$db"; then
    whole "$fresh" || fail "$1: the database carries the mark and the repaired copy is not whole"
    same_as_damaged "$kept" || fail "$1: the database carries the mark and the original is not kept"
  elif whole "$db"; then
    same_as_damaged "$kept" || fail "$1: the database is repaired and the original is not kept"
  else
    fail "$1: the database is neither the original nor repaired ($(summary "$db"))"
  fi
}

calls=(unlink unlinkat openat rename renameat renameat2 fsync fdatasync ftruncate pwrite64)

# occurrences CALL TRACE : the occurrences of CALL to kill at: every one, or for the many page writes the
# first few, one in the middle and the last dozen (the write-back: the mark, the pages, page 1, the header).
occurrences() {
  local count
  count=$(grep -cE "^[0-9]+ +$1\(" "$2")
  if [ "$1" = pwrite64 ] && [ "$count" -gt 16 ]; then
    echo 1 2 3 $((count / 2)) $(seq $((count - 11)) "$count")
  elif [ "$count" -gt 0 ]; then
    seq 1 "$count"
  fi
}

for action in COMPATTA RIPARA; do
  leftovers=
  part "$action" && leftovers=no
  [ "$action" = COMPATTA ] && part "$action-leftover" && leftovers="$leftovers yes"
  [ -n "$leftovers" ] || continue
  for _ in $leftovers; do
    least_runs=$((least_runs + 20))
    least_marked=$((least_marked + 4))
    [ "$action" = RIPARA ] && least_marked=$((least_marked - 2))
  done
  source_file=$base
  [ "$action" = RIPARA ] && source_file=$damaged
  # One undisturbed run, traced, to count the calls of each kind.
  rm -rf "$dir" && mkdir "$dir" && cp "$source_file" "$db"
  trace_list=$(IFS=,; echo "${calls[*]}")
  strace -f -qq -o "$work/trace" -e trace="$trace_list" "$bin" "$db" "$action" 2>/dev/null
  status=$?
  if [ "$action" = COMPATTA ]; then
    [ $status -eq 0 ] && whole "$db" && [ ! -e "$tmp" ] || fail "the undisturbed COMPATTA did not compact"
  else
    [ $status -eq 4 ] && whole "$db" && same_as_damaged "$kept" && [ ! -e "$fresh" ] ||
      fail "the undisturbed RIPARA did not repair"
  fi

  for call in "${calls[@]}"; do
    for when in $(occurrences "$call" "$work/trace"); do
      for leftover in $leftovers; do
        what="$action killed on entering $call #$when (leftover: $leftover)"
        rm -rf "$dir" && mkdir "$dir" && cp "$source_file" "$db"
        [ "$leftover" = yes ] && printf 'resti di una compattazione precedente' >"$tmp"
        # In a subshell, so the shell does not announce the kill.
        (strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$when" \
          "$bin" "$db" "$action"; :) >/dev/null 2>&1
        runs=$((runs + 1))
        if [ "$action" = COMPATTA ]; then
          compaction_survives "$what"
        else
          repair_survives "$what"
        fi
        # Running it again after the crash: it finishes the job, or leaves the one whole copy alone and
        # names it.
        was_marked=no
        marked "$db" && was_marked=yes
        # Inside the write-back: marked, or the header back but the trailer not yet cut away.
        if [ "$was_marked" = yes ] || tail -c 8 "$db" 2>/dev/null | grep -qF cwb-copy; then
          marked_runs=$((marked_runs + 1))
        fi
        "$bin" "$db" "$action" >/dev/null 2>"$work/err"
        if [ "$action" = COMPATTA ]; then
          whole "$db" || fail "run again after $what: the database is not whole ($(summary "$db"))"
          [ -e "$tmp" ] && fail "run again after $what: the temporary file is still there"
        else
          repair_survives "run again after $what"
          marked "$db" && fail "run again after $what: the database still carries the mark"
          [ -e "$fresh" ] && fail "run again after $what: the repaired copy is still there"
        fi
        if [ "$was_marked" = yes ] && ! grep -qF "è stata portata a termine ora" "$work/err"; then
          fail "run again after $what: the operator is not told that the work was finished: $(cat "$work/err")"
        fi
      done
    done
  done
done

echo "$runs crashed runs, $marked_runs of them in the middle of a write-back"
[ "$runs" -gt "$least_runs" ] || fail "too few crash points were tried"
[ "$marked_runs" -gt "$least_marked" ] || fail "too few crashes in the middle of a write-back"
finish
