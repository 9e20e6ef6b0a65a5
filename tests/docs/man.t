What the man page shows and states (as the build configured it), against the built program. Its EXAMPLES
are read from the page itself, printed and run, with /dati/ a folder of this transcript; its EXIT STATUS is
exit_status.t's.

  $ . "$COLLEGAMENTI_SOURCE/tests/docs/transcript.sh"
  $ documents blocks "$man_page" | grep -c '^--- block'
  4
  $ fresh man && mkdir dati && mv gestione.mdb locale.IDL dati/

Link every table of a local-data file, answering the prompt from a pipe; compact; repair; list the links.

  $ example "$man_page" 1
  printf '%s\n' /dati/locale.IDL | collegamenti /dati/gestione.mdb allegalocale
  --- its run:
    Selezionare il database da utilizzare.
    Archivi (*.IDL) - percorso del file (riga vuota per annullare): 
  $ example "$man_page" 2
  collegamenti /dati/gestione.mdb COMPATTA || echo "compattazione non riuscita: $?"
  --- its run:
  $ example "$man_page" 3
  collegamenti /dati/gestione.mdb RIPARA
  case $? in
    0) echo "sano, o indici ricostruiti" ;;
    4) echo "ricostruito; l'originale danneggiato \xc3\xa8 accanto" ;; (esc)
    *) echo "riparazione non riuscita" ;;
  esac
  --- its run:
    sano, o indici ricostruiti
  $ example "$man_page" 4
  sqlite3 /dati/gestione.mdb "SELECT name, connect FROM sys_tabledefs"
  --- its run:
    articoli|;DATABASE=./man/dati/locale.IDL
    clienti|;DATABASE=./man/dati/locale.IDL

The repair example's other two branches: a rebuilt database, and a repair that could not be done.

  $ cd dati && add_clienti && damage_page clienti && cd .. && example "$man_page" 3 | tail -n 2
    Database riparato: pagine danneggiate in 'clienti'; l'originale danneggiato \xc3\xa8 in './man/dati/gestione.mdb.danneggiato'. (esc)
    ricostruito; l'originale danneggiato \xc3\xa8 accanto (esc)
  $ chmod a-w dati/gestione.mdb && example "$man_page" 3 | tail -n 2; chmod u+w dati/gestione.mdb
    Impossibile riparare './man/dati/gestione.mdb': il file \xc3\xa8 di sola lettura o mancano le autorizzazioni per scriverlo. (esc)
    riparazione non riuscita

The version, as OPTIONS gives it.

  $ sed -n '/^\.B \\-\\-version/,/^\.TP/p' "$man_page" | grep -o 'collegamenti [0-9.]* (SQLite [0-9.]*)' > documented
  $ collegamenti --version | diff documented - && echo same
  same

FILES: a leftover database~ beside a database that RIPARA finds damaged is kept and named; the link's path
is absolute; a later repair's rows set aside go to tabella_righe_scartate_2.

  $ documents says "$man_page" 'that finds the database damaged keeps and names it too, since it may hold rows the database lost'
  that finds the database damaged keeps and names it too, since it may hold rows the database lost
  $ documents says "$man_page" "(the source's path as picked, made absolute when the answer was relative)"
  (the source's path as picked, made absolute when the answer was relative)
  $ documents says "$man_page" 'A later repair that sets rows of it aside again makes'
  A later repair that sets rows of it aside again makes
  $ grep -A1 '^A later repair that sets rows of it aside again makes' "$man_page"
  A later repair that sets rows of it aside again makes
  .IB tabella _righe_scartate_2 ,
  $ sqlite3 dati/gestione.mdb "SELECT connect FROM sys_tabledefs LIMIT 1" | relative
  ;DATABASE=./man/dati/locale.IDL
