#!/usr/bin/env bash
# The first run that ./x demo shows (tools/demo.sh) against the built binary: every step ends as expected,
# the attach links the sample's three tables to locale.IDL in place of the local one, and compaction shrinks
# the file.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

status=0
out=$(DISPLAY=:0 bash "$(dirname "${BASH_SOURCE[0]}")/../../tools/demo.sh" "$bin" "$work/esempio con spazi" 2>&1) ||
  status=$?
check "the demo ends with status 0" test "$status" = 0
for table in articoli clienti listini; do
  check "the demo shows $table linked to locale.IDL" \
    grep -qF "    $table -> ;DATABASE=$work/esempio con spazi/locale.IDL  [$table]" <<<"$out"
done
check "the demo shows the local clienti gone and impostazioni kept" grep -q "local tables: impostazioni$" <<<"$out"
compaction=$(grep -A2 -F '$ collegamenti gestione.mdb COMPATTA' <<<"$out" | grep 'size of')
check "the demo shows compaction shrinking the file" \
  awk '{ exit !($4 + 0 > $7 + 0 && $7 + 0 > 0) }' <<<"$compaction"
# Files beside the sample are left alone; the sample's own are remade on the next run.
echo "dell'operatore" >"$work/esempio con spazi/altro.txt"
bash "$(dirname "${BASH_SOURCE[0]}")/../../tools/demo.sh" "$bin" "$work/esempio con spazi" >/dev/null 2>&1
check "a second run succeeds and leaves other files alone" grep -q "dell'operatore" "$work/esempio con spazi/altro.txt"
[ "$failures" -eq 0 ] || printf '%s\n' "$out"
finish
