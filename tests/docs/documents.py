#!/usr/bin/env python3
"""Reads what the README and the man page state, for the transcripts in this folder to check.

  documents.py blocks FILE        the example blocks of FILE, each after a line "--- block N"
  documents.py block FILE N       example block N (from 1) alone
  documents.py statuses FILE      the exit-status table of FILE, one "STATUS: CLAUSE" line per clause
  documents.py headlines FILE     the same table, one "STATUS: HEADLINE" line per status
  documents.py says FILE PHRASE   prints PHRASE when FILE says it (line breaks and markup aside), and
                                  otherwise says that it does not and exits 1

FILE is README.md (Markdown: the fenced ```sh blocks, the table after "| status | when |") or a man page
(roff: the .EX/.EE blocks, the .TP entries under .SH "EXIT STATUS"). A status's text reads
"HEADLINE: CLAUSE; CLAUSE; ..." in both: each clause is one case that a transcript runs. Clauses come out
in one plain form whatever the markup (no backticks, angle brackets or font changes, spaces folded), so
that the two documents can be compared with each other and with the cases.
"""
import re
import sys


def read(path):
    with open(path, encoding="utf-8") as document:
        return document.read().splitlines()


def is_man_page(lines):
    return any(line.startswith(".TH ") for line in lines)


# The few roff escapes the man page's examples use, and the font changes of its running text.
ROFF_ESCAPES = [("\\e", "\\"), ("\\(`e", "è"), ("\\(aq", "'"), ("\\-", "-"), ("\\(dq", '"')]


def unroff(text):
    for escape, character in ROFF_ESCAPES:
        text = text.replace(escape, character)
    return re.sub(r"\\f[BIPR]", "", text)


def blocks(path):
    lines = read(path)
    found, current = [], None
    if is_man_page(lines):
        for line in lines:
            if line == ".EX":
                current = []
            elif line == ".EE":
                found.append(current)
                current = None
            elif current is not None:
                current.append(unroff(line))
    else:
        for line in lines:
            if current is None and line == "```sh":
                current = []
            elif current is not None and line == "```":
                found.append(current)
                current = None
            elif current is not None:
                current.append(line)
    return found


def plain(text):
    """One form for a clause of either document: no markup, spaces folded."""
    text = unroff(text)
    # A line ".B WORD" of the man page stands for WORD.
    text = re.sub(r"(^| )\.B ", r"\1", text)
    text = text.replace("`", "").replace("<", "").replace(">", "")
    return " ".join(text.split())


def split_status(status, text):
    """(HEADLINE, [CLAUSE...]) of a status's text."""
    headline, colon, rest = text.partition(": ")
    if not colon:
        sys.exit(f"documents.py: the text of status {status} has no 'HEADLINE: CLAUSE; ...' form: {text}")
    return headline, [clause.strip().rstrip(".") for clause in rest.split("; ") if clause.strip()]


def readme_statuses(lines):
    rows, inside = [], False
    for line in lines:
        if line.strip() == "| status | when |":
            inside = True
            continue
        if inside and line.startswith("|---"):
            continue
        if inside and line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            rows.append((cells[0].strip("`"), plain(cells[1])))
        elif inside:
            break
    return rows


def man_statuses(lines):
    rows, inside, status, text = [], False, None, []
    for line in lines + [".SH END"]:
        if line.startswith(".SH "):
            if inside and status is not None:
                rows.append((status, plain(" ".join(text))))
            inside = line == ".SH EXIT STATUS"
            status = None
            continue
        if not inside:
            continue
        if line in (".TP", ".PP"):
            if status:
                rows.append((status, plain(" ".join(text))))
            status, text = ("", []) if line == ".TP" else (None, [])
        elif status == "":
            status = plain(line.removeprefix(".B ").removeprefix(".BR "))
        elif status is not None:
            text.append(line)
    return rows


def statuses(path):
    """[(STATUS, HEADLINE, [CLAUSE...])] of the document's exit-status table."""
    lines = read(path)
    rows = man_statuses(lines) if is_man_page(lines) else readme_statuses(lines)
    if not rows:
        sys.exit(f"documents.py: no exit-status table in {path}")
    return [(status, *split_status(status, text)) for status, text in rows]


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "blocks":
        for number, block in enumerate(blocks(arguments[1]), start=1):
            print(f"--- block {number}")
            print("\n".join(block))
    elif len(arguments) == 3 and arguments[0] == "block":
        found = blocks(arguments[1])
        number = int(arguments[2])
        if not 1 <= number <= len(found):
            sys.exit(f"documents.py: {arguments[1]} has {len(found)} example blocks, not {number}")
        print("\n".join(found[number - 1]))
    elif len(arguments) == 2 and arguments[0] == "statuses":
        for status, _, clauses in statuses(arguments[1]):
            for clause in clauses:
                print(f"{status}: {clause}")
    elif len(arguments) == 2 and arguments[0] == "headlines":
        for status, headline, _ in statuses(arguments[1]):
            print(f"{status}: {headline}")
    elif len(arguments) == 3 and arguments[0] == "says":
        text = " ".join(read(arguments[1]))
        if plain(arguments[2]) not in plain(text):
            sys.exit(f"{arguments[1].rsplit('/', 1)[-1]} does not say: {arguments[2]}")
        print(arguments[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
