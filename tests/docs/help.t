collegamenti --help and --version: what they print, whole, and their status; any other one-argument run
is silent, as the documents say.

  $ . "$COLLEGAMENTI_SOURCE/tests/docs/transcript.sh"
  $ collegamenti --help
  Uso: collegamenti DATABASE COMANDO
  
  Manutenzione del database di gestione DATABASE e dei file di dati collegati.
  
  Comandi (maiuscole o minuscole):
    ALLEGAEFFETTIVO  collega tutte le tabelle di un archivio .IDC scelto dall'operatore
    ALLEGALOCALE     collega tutte le tabelle di un archivio .IDL scelto dall'operatore
    ALLEGAEXPORT     collega tutte le tabelle di un database di esportazione .IDE
    RIPARA           ripara DATABASE sul posto
    COMPATTA         compatta DATABASE sul posto, tramite il file temporaneo DATABASE~
  
  Stato di uscita: 0 eseguito, 1 errore (mostrato in un messaggio),
  2 argomenti o comando non validi (nessun messaggio),
  3 alcune tabelle non collegate (elencate in un messaggio),
  4 RIPARA ha ricostruito il database e conservato l'originale come DATABASE.danneggiato,
  128 + il segnale (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP) operazione interrotta: un collegamento
  si ferma tra una tabella e l'altra; COMPATTA o RIPARA prima della riscrittura lasciano il
  database com'era, dopo la completano.
  $ collegamenti --help > /dev/full
  [1]
  $ collegamenti --version | sed 's/^collegamenti [0-9]*\.[0-9]*\.[0-9]* (SQLite 3\.[0-9]*\.[0-9]*)$/collegamenti X.Y.Z (SQLite 3.A.B)/'
  collegamenti X.Y.Z (SQLite 3.A.B)
  $ collegamenti -h; collegamenti --aiuto; collegamenti ''
  [2]
  $ documents says "$readme" '`collegamenti --help` and `--version` print usage and version'
  `collegamenti --help` and `--version` print usage and version
