#!/usr/bin/env bash
# The Debian package from ./x package: Debian's own checks (lintian --pedantic -I) find nothing beyond the
# placeholder address of a package made without DEBEMAIL; the program is hardened as Debian builds its own
# (read back with readelf); the change log is Debian's; then it is installed, used and removed with dpkg:
# `collegamenti --version`, a COMPATTA of a small file, and nothing of the package left afterwards.
#
#   bash tests/package/deb.sh DIST_FOLDER
#
# Needs root, dpkg, readelf and the sqlite3 shell; skips without them (support/skip.sh: 77, a failure in CI), or when
# collegamenti is already installed on this machine (that installation is not ours to remove). No standard
# input, no display.
set -u
exec </dev/null
# shellcheck source=../support/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"

dist=${1:?usage: deb.sh DIST_FOLDER}
for tool in dpkg dpkg-deb sqlite3 file gzip readelf; do
  command -v "$tool" >/dev/null || skip "deb.sh: $tool is not installed"
done
[ "$(id -u)" -eq 0 ] || skip "deb.sh: installing a package needs root"
if dpkg-query -W -f='${Status}' collegamenti 2>/dev/null | grep -q 'install ok installed'; then
  skip "deb.sh: collegamenti is already installed here"
fi
mapfile -t debs < <(find "$dist" -maxdepth 1 -name 'collegamenti_*.deb' | sort)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "deb.sh: expected one collegamenti_*.deb in $dist, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}

work=$(mktemp -d)
installed=0
cleanup() {
  [ "$installed" -eq 1 ] && dpkg --purge collegamenti >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION CONDITION...
  local description=$1
  shift
  if "$@"; then echo "ok   $description"; else echo "FAIL $description"; failures=$((failures + 1)); fi
}

version=$(dpkg-deb --field "$deb" Version)
depends=$(dpkg-deb --field "$deb" Depends)
# What the binary links, as dpkg-shlibdeps found it: the C and C++ runtimes only; SQLite is compiled in.
only_base_dependencies() {
  local dependency
  while read -r dependency; do
    case "${dependency%% *}" in
      libc6 | libgcc-s1 | libstdc++6) ;;
      *) echo "unexpected dependency: $dependency" >&2; return 1 ;;
    esac
  done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')
}
check "the package depends on the base system only ($depends)" only_base_dependencies
check "the package holds the program, the manual page, the licence and the change log" \
  bash -c 'listing=$(dpkg-deb -c "$1" | awk "{print \$6}")
    for path in ./usr/bin/collegamenti ./usr/share/man/man1/collegamenti.1.gz \
                ./usr/share/doc/collegamenti/copyright ./usr/share/doc/collegamenti/changelog.gz; do
      grep -qx -- "$path" <<<"$listing" || { echo "missing $path" >&2; exit 1; }
    done' _ "$deb"

check "it recommends a dialog helper ($(dpkg-deb --field "$deb" Recommends))" \
  test "$(dpkg-deb --field "$deb" Recommends)" = "zenity | kdialog"
check "its description lines are at most 80 characters" \
  bash -c '! dpkg-deb --field "$1" Description | awk "length > 80 { bad = 1 } END { exit !bad }"' _ "$deb"
if command -v lintian >/dev/null; then
  # Every tag, the informational and pedantic ones included; the placeholder address (no DEBEMAIL when the
  # package was made) is the one thing the package itself cannot mend.
  lintian --pedantic -I --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
  maintainer=$(dpkg-deb --field "$deb" Maintainer)
  unmendable='^$'
  [[ $maintainer == *"@invalid>" ]] && unmendable='^E: collegamenti: bogus-mail-host(-in-debian-changelog)? '
  problems=$(grep -E '^[EWIPXC]: ' "$work/lintian" | grep -Ev "$unmendable" || true)
  check "lintian --pedantic -I finds nothing${problems:+: $problems}" test -z "$problems"
elif [ "${CI:-}" = true ]; then
  check "lintian is installed (in CI a check that cannot run is a failure)" false
else
  echo "skip lintian is not installed"
fi

# The program as Debian hardens its own, read from the shipped binary: a position-independent executable,
# relocations read-only after start (RELRO) with every symbol bound at once (BIND_NOW), the stack protector
# and the checked (_FORTIFY_SOURCE) variants of the C library's calls; no compiler version strings.
dpkg-deb -x "$deb" "$work/contents"
binary=$work/contents/usr/bin/collegamenti
check "the program is a position-independent executable" \
  bash -c 'readelf -hW "$1" | grep -Eq "Type: +DYN" && readelf -dW "$1" | grep -q "FLAGS_1.*PIE"' _ "$binary"
check "its relocations are read-only after start (GNU_RELRO)" bash -c 'readelf -lW "$1" | grep -q GNU_RELRO' _ "$binary"
check "every symbol is bound at start (BIND_NOW)" bash -c 'readelf -dW "$1" | grep -Eq "\(FLAGS\).*BIND_NOW"' _ "$binary"
check "it is built with the stack protector (__stack_chk_fail)" \
  bash -c 'readelf -sW --dyn-syms "$1" | grep -q " __stack_chk_fail@"' _ "$binary"
check "it calls the C library's checked functions (_FORTIFY_SOURCE)" \
  bash -c 'readelf -sW --dyn-syms "$1" | grep -Eq " __[a-z_]+_chk@"' _ "$binary"
check "it carries no .comment section" bash -c '! readelf -SW "$1" | grep -q " \.comment "' _ "$binary"

check "dpkg installs the package" dpkg -i "$deb"
installed=1
mapfile -t files < <(dpkg -L collegamenti | while read -r path; do [ -d "$path" ] || echo "$path"; done)
check "the program is stripped" bash -c 'file -b /usr/bin/collegamenti | grep -q ", stripped"'
check "the manual page is gzipped and names version $version" \
  bash -c 'gzip -dc /usr/share/man/man1/collegamenti.1.gz | grep -qF "\"collegamenti $1\""' _ "$version"
changelog=$(gzip -dc /usr/share/doc/collegamenti/changelog.gz)
check "the change log is Debian's, its newest entry version $version" \
  grep -Eqx "collegamenti \($version\) unstable; urgency=medium" <<<"$(head -n 1 <<<"$changelog")"
check "the copyright file is machine-readable and names SQLite" \
  bash -c 'grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$1" &&
           grep -q "^License: public-domain" "$1" && grep -q "SQLite 3\." "$1"' _ /usr/share/doc/collegamenti/copyright
out=$(/usr/bin/collegamenti --version </dev/null)
check "collegamenti --version names version $version and SQLite ($out)" \
  grep -Eqx "collegamenti $version \(SQLite 3\.[0-9]+\.[0-9]+\)" <<<"$out"

# A COMPATTA of a small file: the rows are kept and the space of the deleted ones is given back.
db=$work/gestione.mdb
sqlite3 "$db" "CREATE TABLE clienti(id INTEGER PRIMARY KEY, nota TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
    INSERT INTO clienti SELECT i, printf('%.200c', 'x') FROM n;
  DELETE FROM clienti WHERE id > 10;"
before=$(stat -c %s "$db")
status=0
env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/collegamenti "$db" COMPATTA </dev/null >"$work/out" 2>&1 || status=$?
check "the installed collegamenti compacts a file (status $status, $(cat "$work/out"))" test "$status" = 0
after=$(stat -c %s "$db")
check "the compacted file is smaller ($before -> $after bytes)" test "$after" -lt "$before"
rows=$(sqlite3 "$db" 'PRAGMA integrity_check; SELECT count(*) FROM clienti')
check "the compacted file is sound and keeps its rows" test "$rows" = $'ok\n10'
check "no temporary file is left" test ! -e "$db~"

check "dpkg removes the package" dpkg --purge collegamenti
installed=0
left=()
for path in "${files[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
check "nothing of the package is left (${left[*]:-})" test "${#left[@]}" -eq 0
check "dpkg no longer knows the package" bash -c '! dpkg-query -W collegamenti >/dev/null 2>&1'

echo "$failures failed"
[ "$failures" -eq 0 ]
