What the README shows and states, against the built program. Its example blocks are read from the README
itself: each is printed (so that a changed block changes this transcript) and, where it can run here, run.
A statement is quoted with `documents says`, which fails when the README no longer says it.

  $ . "$COLLEGAMENTI_SOURCE/tests/docs/transcript.sh"
  $ documents blocks "$readme" | grep -c '^--- block'
  5

Quick start: ./x demo, then the program on the sample, answered with esempio/locale.IDL.

  $ echo esempio/locale.IDL | example "$readme" 1
  ./x demo                                       # installs what is missing, builds, shows the program at work
  ./x run -- esempio/gestione.mdb ALLEGALOCALE   # then the program on the sample: answer esempio/locale.IDL
  ./x test                                       # installs more (below), builds, runs every test
  --- its run:
    The sample in ./esempio:
      gestione.mdb, the management database (155648 bytes)
      locale.IDL, a local-data file with the tables clienti, articoli, listini
    
    Before:
      links (sys_tabledefs):
        (none)
      local tables: clienti, impostazioni
      integrity: ok
    
    1. ALLEGALOCALE: the operator picks locale.IDL; each of its tables is linked into gestione.mdb,
       the local clienti replaced by a link of the same name.
    
    $ printf '%s\n' './esempio/locale.IDL' | collegamenti gestione.mdb ALLEGALOCALE
    Selezionare il database da utilizzare.
    Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
      (answered: ./esempio/locale.IDL)
      exit status: 0
      size of gestione.mdb: 155648 bytes before, 163840 after
      links (sys_tabledefs):
        articoli -> ;DATABASE=./esempio/locale.IDL  [articoli]
        clienti -> ;DATABASE=./esempio/locale.IDL  [clienti]
        listini -> ;DATABASE=./esempio/locale.IDL  [listini]
      local tables: impostazioni
      integrity: ok
    
    2. COMPATTA: gestione.mdb rewritten through gestione.mdb~ without the space the old clienti left.
    
    $ collegamenti gestione.mdb COMPATTA
      exit status: 0
      size of gestione.mdb: 163840 bytes before, 20480 after
      links (sys_tabledefs):
        articoli -> ;DATABASE=./esempio/locale.IDL  [articoli]
        clienti -> ;DATABASE=./esempio/locale.IDL  [clienti]
        listini -> ;DATABASE=./esempio/locale.IDL  [listini]
      local tables: impostazioni
      integrity: ok
    
    3. RIPARA: a sound database is left as it is.
    
    $ collegamenti gestione.mdb RIPARA
      exit status: 0
      size of gestione.mdb: 20480 bytes before, 20480 after
      links (sys_tabledefs):
        articoli -> ;DATABASE=./esempio/locale.IDL  [articoli]
        clienti -> ;DATABASE=./esempio/locale.IDL  [clienti]
        listini -> ;DATABASE=./esempio/locale.IDL  [listini]
      local tables: impostazioni
      integrity: ok
    
    The sample stays in ./esempio; look at its links with
      sqlite3 './esempio'/gestione.mdb 'SELECT name, connect, source_table FROM sys_tabledefs'
    Selezionare il database da utilizzare.
    Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
    (./x test: not run here)
  $ printf '%s\n' './esempio/locale.IDL' | collegamenti gestione.mdb ALLEGALOCALE
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3024: Impossibile trovare il file 'gestione.mdb'.
  Tabelle non collegate (3 su 3): 'articoli', 'clienti', 'listini'.
  [3]
  $ collegamenti gestione.mdb COMPATTA
  collegamenti: Errore 3024
  Impossibile trovare il file 'gestione.mdb'.
  [1]
  $ collegamenti gestione.mdb RIPARA
  collegamenti: Errore 3024
  Impossibile trovare il file 'gestione.mdb'.
  [1]
  $ printf '%s\n' './esempio/locale.IDL' | collegamenti gestione.mdb ALLEGALOCALE
  Selezionare il database da utilizzare.
  Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  collegamenti: Errore 3024: Impossibile trovare il file 'gestione.mdb'.
  Tabelle non collegate (3 su 3): 'articoli', 'clienti', 'listini'.
  [3]
  $ collegamenti gestione.mdb COMPATTA
  collegamenti: Errore 3024
  Impossibile trovare il file 'gestione.mdb'.
  [1]
  $ collegamenti gestione.mdb RIPARA
  collegamenti: Errore 3024
  Impossibile trovare il file 'gestione.mdb'.
  [1]

Files: the links of the sample, as the README lists them.

  $ cd esempio && example "$readme" 2 && cd ..
  sqlite3 gestione.mdb "SELECT name, connect, source_table FROM sys_tabledefs"
  --- its run:
    articoli|;DATABASE=./esempio/locale.IDL|articoli
    clienti|;DATABASE=./esempio/locale.IDL|clienti
    listini|;DATABASE=./esempio/locale.IDL|listini

Without a display: the prompt answered from a pipe.

  $ fresh display && mkdir dati && mv locale.IDL dati/
  $ example "$readme" 3; sqlite3 gestione.mdb "SELECT name, connect FROM sys_tabledefs" | relative
  printf '%s\n' /dati/locale.IDL | collegamenti gestione.mdb allegalocale
  --- its run:
    Selezionare il database da utilizzare.
    Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  articoli|;DATABASE=./display/dati/locale.IDL
  clienti|;DATABASE=./display/dati/locale.IDL

The desktop's screenshots and the Windows build: e2e_desktop and ./x test-windows run those.

  $ documents block "$readme" 4
  COLLEGAMENTI_SCREENSHOTS=docs bash tests/e2e/desktop.sh build/collegamenti
  $ documents block "$readme" 5
  ./x windows        # build-windows/collegamenti.exe: one file, no DLL to ship beside it
  ./x test-windows   # the unit tests and end-to-end runs under Wine, on a virtual display of their own

An empty management database, made as the README says, takes links.

  $ documents says "$readme" 'Make an empty management database with `sqlite3 gestione.mdb "PRAGMA user_version = 0; VACUUM;"`'
  Make an empty management database with `sqlite3 gestione.mdb "PRAGMA user_version = 0; VACUUM;"`
  $ fresh empty && rm gestione.mdb && sqlite3 gestione.mdb "PRAGMA user_version = 0; VACUUM;"
  $ echo locale.IDL | collegamenti gestione.mdb ALLEGALOCALE 2>/dev/null; echo $?; sqlite3 gestione.mdb "SELECT name, source_table FROM sys_tabledefs"
  0
  articoli|articoli
  clienti|clienti

--version, as the README gives it.

  $ grep -o 'e.g. `collegamenti [0-9.]* (SQLite [0-9.]*)`' "$readme" | sed 's/^e.g. `//; s/`$//' > documented
  $ collegamenti --version | diff documented - && echo same
  same

Linking: a definition of the same name is replaced by a link to the source, whose path is made absolute
when the answer was relative.

  $ documents says "$readme" 'is replaced by a link to the source (`";DATABASE="` and the source'"'"'s path as picked, made absolute when the answer was relative'
  is replaced by a link to the source (`";DATABASE="` and the source's path as picked, made absolute when the answer was relative
  $ fresh linking && sqlite3 locale.IDL "CREATE TABLE impostazioni(x)"
  $ echo locale.IDL | collegamenti gestione.mdb ALLEGALOCALE 2>/dev/null; sqlite3 gestione.mdb "SELECT name, connect FROM sys_tabledefs; SELECT count(*) FROM sqlite_schema WHERE name = 'impostazioni'" | relative
  articoli|;DATABASE=./linking/locale.IDL
  clienti|;DATABASE=./linking/locale.IDL
  impostazioni|;DATABASE=./linking/locale.IDL
  0

Compaction and repair write their result back into the database's own file: the file stays the same one
(a hard link to it still names it).

  $ documents says "$readme" "and then writes that copy back into the database's own file, which keeps its place"
  and then writes that copy back into the database's own file, which keeps its place
  $ documents says "$readme" "into a fresh file, which is then written back into the original's own file"
  into a fresh file, which is then written back into the original's own file
  $ fresh in-place && add_clienti && ln gestione.mdb altro-nome.mdb
  $ collegamenti gestione.mdb COMPATTA && [ gestione.mdb -ef altro-nome.mdb ] && echo same file
  same file
  $ damage_page clienti; collegamenti gestione.mdb RIPARA 2>/dev/null; echo $?; [ gestione.mdb -ef altro-nome.mdb ] && echo same file
  4
  same file

Rows that break their table's definition are set aside; a later repair that sets rows aside again makes a
table of its own. The report then names no table: the check blames none.

  $ documents says "$readme" 'set aside in `<table>_righe_scartate`, then `<table>_righe_scartate_2` and so on'
  set aside in `<table>_righe_scartate`, then `<table>_righe_scartate_2` and so on
  $ documents says "$readme" 'otherwise, a row that breaks its table'"'"'s definition included, it says only "pagine danneggiate"'
  otherwise, a row that breaks its table's definition included, it says only "pagine danneggiate"
  $ fresh set-aside && sqlite3 gestione.mdb "CREATE TABLE conti(id INTEGER PRIMARY KEY, nome TEXT)"
  $ break_conti() {
  >   sqlite3 gestione.mdb "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE conti(id INTEGER PRIMARY KEY, nome TEXT)' WHERE name = 'conti';"
  >   sqlite3 gestione.mdb "INSERT INTO conti VALUES ($1, NULL)"
  >   sqlite3 gestione.mdb "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE conti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL)' WHERE name = 'conti';"
  > }
  $ break_conti 1; collegamenti gestione.mdb RIPARA; echo $?
  collegamenti: Errore 3049
  Database riparato: pagine danneggiate; 1 riga messa da parte in 'conti_righe_scartate'; l'originale danneggiato \xc3\xa8 in 'gestione.mdb.danneggiato'. (esc)
  4
  $ break_conti 2; collegamenti gestione.mdb RIPARA; echo $?
  collegamenti: Errore 3049
  Database riparato: pagine danneggiate; 1 riga messa da parte in 'conti_righe_scartate_2'; l'originale danneggiato \xc3\xa8 in 'gestione.mdb.danneggiato-2'. (esc)
  4
  $ sqlite3 gestione.mdb "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name; SELECT * FROM conti_righe_scartate_2"
  conti
  conti_righe_scartate
  conti_righe_scartate_2
  impostazioni
  |2|

A leftover <database>~ beside a database that is missing or does not open is kept and named by both
words, and by a RIPARA that finds the database damaged.

  $ documents says "$readme" 'A leftover `<database>~` is kept, and named in the message, whenever the database itself is missing or does not open'
  A leftover `<database>~` is kept, and named in the message, whenever the database itself is missing or does not open
  $ documents says "$readme" 'a `RIPARA` that finds the database damaged keeps it too, and names it'
  a `RIPARA` that finds the database damaged keeps it too, and names it
  $ fresh leftover && cp gestione.mdb 'mancante.mdb~' && echo 'not a database' > testo.mdb && cp gestione.mdb 'testo.mdb~'
  $ for word in COMPATTA RIPARA; do collegamenti mancante.mdb $word; collegamenti testo.mdb $word; done; ls
  collegamenti: Errore 3024
  Impossibile trovare il file 'mancante.mdb'. La copia compattata \xc3\xa8 in 'mancante.mdb~'. (esc)
  collegamenti: Errore 3343
  Formato di database non riconosciuto: 'testo.mdb'. La copia compattata \xc3\xa8 in 'testo.mdb~'. (esc)
  collegamenti: Errore 3024
  Impossibile trovare il file 'mancante.mdb'.
  \xc3\x88 stato conservato il file 'mancante.mdb~', rimasto da una compattazione precedente: pu\xc3\xb2 contenere dati. (esc)
  collegamenti: Errore 3343
  Formato di database non riconosciuto: 'testo.mdb'.
  \xc3\x88 stato conservato il file 'testo.mdb~', rimasto da una compattazione precedente: pu\xc3\xb2 contenere dati. (esc)
  gestione.mdb
  locale.IDL
  mancante.mdb~
  testo.mdb
  testo.mdb~
  $ add_clienti && damage_page clienti && cp testo.mdb~ gestione.mdb~
  $ collegamenti gestione.mdb RIPARA; ls gestione.mdb~
  collegamenti: Errore 3049
  Database riparato: pagine danneggiate in 'clienti'; l'originale danneggiato \xc3\xa8 in 'gestione.mdb.danneggiato'. (esc)
  \xc3\x88 stato conservato il file 'gestione.mdb~', rimasto da una compattazione precedente: pu\xc3\xb2 contenere dati. (esc)
  gestione.mdb~
