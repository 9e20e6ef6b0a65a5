#!/usr/bin/env python3
"""Another program's connection to a database, for the end-to-end tests of COMPATTA and RIPARA beside it.

  other_connection.py DB MODE READY GO RESULT

MODE is one of
  opened   open the database and read nothing until GO exists, then insert a row and commit
  read     the same, but read every row first (and hold no transaction while waiting)
  writer   with no busy timeout: BEGIN IMMEDIATE, insert a row, create READY, hold the transaction 2 s,
           then COMMIT and close
It creates READY once it is set up, and writes to RESULT "ok" when its commit reported success, or the
error it met. The row it inserts is (id 900001, 'altro programma') in table Clienti.
"""
import os
import sqlite3
import sys
import time

db, mode, ready, go, result = sys.argv[1:6]
outcome = "not run"
try:
    connection = sqlite3.connect(db, timeout=0 if mode == "writer" else 5, isolation_level=None)
    if mode == "writer":
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("INSERT INTO Clienti(id, nome) VALUES (900001, 'altro programma')")
        open(ready, "w").close()
        time.sleep(2)
        connection.execute("COMMIT")
    else:
        if mode == "read":
            connection.execute("SELECT count(*), sum(length(nota)) FROM Clienti").fetchall()
        open(ready, "w").close()
        while not os.path.exists(go):
            time.sleep(0.01)
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("INSERT INTO Clienti(id, nome) VALUES (900001, 'altro programma')")
        connection.execute("UPDATE Clienti SET nota = 'cambiata' WHERE id % 7 = 0")
        connection.execute("COMMIT")
    connection.close()
    outcome = "ok"
except Exception as error:  # the test reads what happened
    outcome = "error: %s" % error
    if not os.path.exists(ready):
        open(ready, "w").close()
with open(result, "w") as out:
    out.write(outcome + "\n")
