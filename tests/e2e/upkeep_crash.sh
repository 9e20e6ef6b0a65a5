#!/usr/bin/env bash
# A crash at every step of a real compaction: the binary is killed (SIGKILL, through strace's fault
# injection) on entering each file-system call that matters: each unlink, open, link, rename, copy and
# sync, and a sample of the page writes. Killing it on entering one call is killing it just after the call before.
# Afterwards a whole copy of the data must be there, as the database or, when the database is gone, as the
# temporary file; and running COMPATTA again must never lose it.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v strace >/dev/null || skip "strace not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
# A sanitizer build's leak check cannot run under ptrace.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
runs=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

base="$work/base.mdb"
sqlite3 "$base" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);
  CREATE INDEX ClientiNome ON Clienti(nome);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
    INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.300c', 'x') FROM n;
  DELETE FROM Clienti WHERE id % 3 = 0;"
summary() { sqlite3 "$1" "PRAGMA integrity_check; SELECT count(*), sum(id), sum(length(nota)) FROM Clienti;" 2>&1 | tr '\n' ' '; }
expected=$(summary "$base")

dir="$work/run"
db="$dir/gestione.mdb"
tmp="$db~"

# whole FILE : FILE exists and holds every row, sound.
whole() { [ -f "$1" ] && [ "$(summary "$1")" = "$expected" ]; }

# data_survives WHEN : the database, or failing that the temporary file, holds every row.
data_survives() {
  if [ -e "$db" ]; then
    whole "$db" || fail "$1: the database is there but not whole ($(summary "$db"))"
  else
    whole "$tmp" || fail "$1: the database is gone and the temporary file is not whole"
  fi
}

calls=(unlink unlinkat openat link linkat rename renameat renameat2 fsync fdatasync copy_file_range ftruncate
  pwrite64)

# Two sweeps: as the folder allows (the compacted copy put in place by a hard link), and with every link
# refused as on a file system without links (strace makes linkat fail with EXDEV), so that the staged copy
# that takes over is killed at every step too.
for links in allowed refused; do
  refuse=()
  [ "$links" = refused ] && refuse=(-e inject=linkat:error=EXDEV)

  # One undisturbed run, traced, to count the calls of each kind.
  rm -rf "$dir" && mkdir "$dir" && cp "$base" "$db"
  trace_list=$(IFS=,; echo "${calls[*]}")
  strace -f -qq -o "$work/trace" -e trace="$trace_list" "${refuse[@]}" "$bin" "$db" COMPATTA
  [ $? -eq 0 ] && whole "$db" && [ ! -e "$tmp" ] || fail "links $links: the undisturbed run did not compact"
  if [ "$links" = allowed ]; then
    grep -qE "^[0-9]+ +linkat?\(" "$work/trace" || fail "the undisturbed run made no link"
  else
    grep -qE "^[0-9]+ +(rename|renameat2?)\(" "$work/trace" || fail "links refused: the run made no staged copy"
  fi

  for call in "${calls[@]}"; do
    # With links refused, the link is where nothing happens; it is not killed at again.
    [ "$links" = refused ] && [ "$call" = linkat ] && continue
    count=$(grep -cE "^[0-9]+ +$call\(" "$work/trace")
    [ "$count" -gt 0 ] || continue
    occurrences=$(seq 1 "$count")
    if [ "$call" = pwrite64 ] && [ "$count" -gt 8 ]; then
      # The page writes all go to the temporary file: the first few, one in the middle and the last few.
      occurrences="1 2 3 $((count / 2)) $((count - 2)) $((count - 1)) $count"
    fi
    for when in $occurrences; do
      for leftover in no yes; do
        what="links $links, killed on entering $call #$when (leftover: $leftover)"
        rm -rf "$dir" && mkdir "$dir" && cp "$base" "$db"
        [ "$leftover" = yes ] && printf 'resti di una compattazione precedente' >"$tmp"
        # In a subshell, so the shell does not announce the kill.
        (strace -f -qq -o /dev/null -e trace="$call,linkat" -e inject="$call:signal=KILL:when=$when" \
          "${refuse[@]}" "$bin" "$db" COMPATTA; :) >/dev/null 2>&1
        runs=$((runs + 1))
        data_survives "$what"
        # Running it again after the crash: it finishes the job, or leaves the one whole copy alone.
        "$bin" "$db" COMPATTA >/dev/null 2>"$work/err"
        data_survives "run again after $what"
        if [ -e "$db" ] && whole "$db" && [ -e "$tmp" ]; then
          fail "run again after $what: the temporary file is still there"
        fi
      done
    done
  done
done

echo "$runs crashed runs"
[ "$runs" -gt 40 ] || fail "too few crash points were tried"
finish
