The exit statuses that the README and the man page give, case by case, each against a real run. Every
case of either document's table must be run here (the last step), and every status_case must name a case
that both documents give for that status: a status, a case or a file name changed in one place fails.

  $ . "$COLLEGAMENTI_SOURCE/tests/docs/transcript.sh"

Status 0.

  $ fresh done
  $ status_case 0 "every table of the source linked" "echo locale.IDL | collegamenti gestione.mdb ALLEGALOCALE"
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  $ status_case 0 "a cancelled dialog" "echo | collegamenti gestione.mdb ALLEGALOCALE"
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  $ status_case 0 "a database compacted" "collegamenti gestione.mdb COMPATTA"
  $ status_case 0 "a repair that found the database sound" "collegamenti gestione.mdb RIPARA"
  $ add_clienti
  $ sqlite3 gestione.mdb "PRAGMA writable_schema = ON;
  >   UPDATE sqlite_schema SET sql = 'CREATE INDEX clienti_nome ON clienti(id)' WHERE name = 'clienti_nome';"
  $ status_case 0 "a repair that rebuilt only damaged indexes in place" "collegamenti gestione.mdb RIPARA"
  $ ls; sqlite3 gestione.mdb "PRAGMA integrity_check"
  gestione.mdb
  locale.IDL
  ok

Status 1.

  $ fresh failed
  $ status_case 1 "a dialog that could not be opened" "collegamenti gestione.mdb ALLEGALOCALE <&-"
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 32752: Impossibile aprire la finestra di selezione del file: lo standard input non \xc3\xa8 leggibile (Bad file descriptor). (esc)
  $ echo 'not a database' > rotto.IDL
  $ status_case 1 "a source that does not open" "echo rotto.IDL | collegamenti gestione.mdb ALLEGALOCALE"
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3343: Formato di database non riconosciuto: './failed/rotto.IDL'.
  $ mkdir cartella; echo 'not a database' > testo.mdb
  $ for database in mancante.mdb cartella testo.mdb; do
  >   status_case 1 "a database to compact or repair that is missing, a folder or not a database" "collegamenti $database COMPATTA"
  >   status_case 1 "a database to compact or repair that is missing, a folder or not a database" "collegamenti $database RIPARA"
  > done
  collegamenti: Errore 3024
  Impossibile trovare il file 'mancante.mdb'.
  collegamenti: Errore 3024
  Impossibile trovare il file 'mancante.mdb'.
  collegamenti: Errore 3044
  'cartella' \xc3\xa8 una cartella, non un file di database. (esc)
  collegamenti: Errore 3044
  'cartella' \xc3\xa8 una cartella, non un file di database. (esc)
  collegamenti: Errore 3343
  Formato di database non riconosciuto: 'testo.mdb'.
  collegamenti: Errore 3343
  Formato di database non riconosciuto: 'testo.mdb'.
  $ chmod a-w gestione.mdb
  $ status_case 1 "a read-only database to compact or repair" "collegamenti gestione.mdb COMPATTA"
  collegamenti: Errore 3051
  Impossibile compattare 'gestione.mdb': il file \xc3\xa8 di sola lettura o mancano le autorizzazioni per scriverlo. (esc)
  $ status_case 1 "a read-only database to compact or repair" "collegamenti gestione.mdb RIPARA"
  collegamenti: Errore 3051
  Impossibile riparare 'gestione.mdb': il file \xc3\xa8 di sola lettura o mancano le autorizzazioni per scriverlo. (esc)
  $ chmod u+w gestione.mdb
  $ "$COLLEGAMENTI_BIN_DIR/tests/hold_lock" gestione.mdb upkeep 3000 > held & until [ -s held ]; do sleep 0.05; done; cat held
  held
  $ status_case 1 "a database that another COMPATTA or RIPARA is at work on" "collegamenti gestione.mdb COMPATTA"
  collegamenti: Errore 3045
  Il database 'gestione.mdb' \xc3\xa8 in corso di compattazione o di riparazione da parte di un'altra esecuzione del programma. Non \xc3\xa8 stato modificato nulla; riprovare al termine. (esc)
  $ wait

Status 2.

  $ status_case 2 "a wrong argument count" "collegamenti gestione.mdb"
  $ status_case 2 "a wrong argument count" "collegamenti gestione.mdb RIPARA altro"
  $ status_case 2 "an unknown command word" "collegamenti gestione.mdb RIPARAMI"

Status 3.

  $ fresh partly
  $ status_case 3 "the management database itself picked as the source" "echo gestione.mdb | collegamenti gestione.mdb ALLEGALOCALE"
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3078: Impossibile collegare la tabella 'impostazioni': il collegamento riporta alla tabella stessa in './partly/gestione.mdb'.
  Tabelle non collegate (1 su 1): 'impostazioni'.
  $ mkdir cartella; echo 'not a database' > testo.mdb
  $ for database in mancante.mdb cartella testo.mdb; do
  >   status_case 3 "a management database that is missing, a folder or not a database (then no table is linked, after the dialog)" "echo locale.IDL | collegamenti $database ALLEGALOCALE"
  > done
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3024: Impossibile trovare il file 'mancante.mdb'.
  Tabelle non collegate (2 su 2): 'articoli', 'clienti'.
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3044: 'cartella' \xc3\xa8 una cartella, non un file di database. (esc)
  Tabelle non collegate (2 su 2): 'articoli', 'clienti'.
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3343: Formato di database non riconosciuto: 'testo.mdb'.
  Tabelle non collegate (2 su 2): 'articoli', 'clienti'.

Status 4.

  $ fresh damaged-table
  $ add_clienti
  $ damage_page clienti
  $ status_case 4 "a damaged table page" "collegamenti gestione.mdb RIPARA"
  collegamenti: Errore 3049
  Database riparato: pagine danneggiate in 'clienti'; l'originale danneggiato \xc3\xa8 in 'gestione.mdb.danneggiato'. (esc)
  $ ls; sqlite3 gestione.mdb "PRAGMA integrity_check"
  gestione.mdb
  gestione.mdb.danneggiato
  locale.IDL
  ok
  $ damage_page clienti
  $ status_case 4 "a second repair of the same database, which keeps database.danneggiato-2" "collegamenti gestione.mdb RIPARA"
  collegamenti: Errore 3049
  Database riparato: pagine danneggiate in 'clienti'; l'originale danneggiato \xc3\xa8 in 'gestione.mdb.danneggiato-2'. (esc)
  $ ls
  gestione.mdb
  gestione.mdb.danneggiato
  gestione.mdb.danneggiato-2
  locale.IDL
  $ fresh damaged-index
  $ add_clienti
  $ damage_page clienti_nome
  $ status_case 4 "an index page that no longer reads as one" "collegamenti gestione.mdb RIPARA"
  collegamenti: Database 'gestione.mdb' riparato: tutte le righe sono state recuperate. L'originale danneggiato \xc3\xa8 conservato in 'gestione.mdb.danneggiato'; si pu\xc3\xb2 eliminare quando non serve pi\xc3\xb9. (esc)
  $ ls
  gestione.mdb
  gestione.mdb.danneggiato
  locale.IDL

Statuses 130, 143 and 129: a COMPATTA or RIPARA stopped while it waits out another program's lock. The
program is started by a shell with job control, so that SIGINT is not ignored in it.

  $ fresh stopped
  $ stop() {
  >   python3 -c "import sqlite3, time; c = sqlite3.connect('gestione.mdb', isolation_level=None)
  > c.execute('BEGIN EXCLUSIVE'); print('held', flush=True); time.sleep(30)" > other & local holder=$!
  >   until [ -s other ]; do sleep 0.05; done
  >   set -m; collegamenti gestione.mdb "$2" & local run=$!; set +m
  >   until ls -l "/proc/$run/fd" 2>/dev/null | grep -q gestione.mdb; do sleep 0.05; done
  >   sleep 0.5; kill "-$1" "$run"; wait "$run"; local status=$?
  >   kill "$holder"; wait "$holder" 2>/dev/null; rm other; return "$status"
  > }
  $ status_case 130 "by SIGINT (Ctrl-C)" "$(declare -f stop); stop INT COMPATTA"
  collegamenti: Errore 18
  Operazione interrotta: il database 'gestione.mdb' \xc3\xa8 rimasto com'era. (esc)
  $ status_case 143 "by SIGTERM" "$(declare -f stop); stop TERM RIPARA"
  collegamenti: Errore 18
  Operazione interrotta: il database 'gestione.mdb' \xc3\xa8 rimasto com'era. (esc)
  $ status_case 129 "by SIGHUP" "$(declare -f stop); stop HUP COMPATTA"
  collegamenti: Errore 18
  Operazione interrotta: il database 'gestione.mdb' \xc3\xa8 rimasto com'era. (esc)

No case of either document is left without a run.

  $ uncovered
