// The program's entry point: picks the platform backend, creates the engine and runs FormLoad once.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app/form_load.h"
#include "engine/engine.h"
#include "engine/version.h"
#include "platform/file_system.h"
#include "platform/information.h"
#include "platform/select.h"

namespace {

constexpr const char* kUsage =
    "Uso: collegamenti DATABASE COMANDO\n"
    "\n"
    "Manutenzione del database di gestione DATABASE e dei file di dati collegati.\n"
    "\n"
    "Comandi (maiuscole o minuscole):\n"
    "  ALLEGAEFFETTIVO  collega tutte le tabelle di un archivio .IDC scelto dall'operatore\n"
    "  ALLEGALOCALE     collega tutte le tabelle di un archivio .IDL scelto dall'operatore\n"
    "  ALLEGAEXPORT     collega tutte le tabelle di un database di esportazione .IDE\n"
    "  RIPARA           ripara DATABASE sul posto\n"
    "  COMPATTA         compatta DATABASE sul posto, tramite il file temporaneo DATABASE~\n"
    "\n"
    "Stato di uscita: 0 eseguito, 1 errore (mostrato in un messaggio),\n"
    "2 argomenti o comando non validi (nessun messaggio),\n"
    "3 alcune tabelle non collegate (elencate in un messaggio),\n"
#ifdef _WIN32
    // A GUI program has no console of its own, so no Ctrl-C or console event reaches it: no 128 + signal.
    "4 RIPARA ha ricostruito il database e conservato l'originale come DATABASE.danneggiato.\n";
#else
    "4 RIPARA ha ricostruito il database e conservato l'originale come DATABASE.danneggiato,\n"
    "128 + il segnale (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP) operazione interrotta: un collegamento\n"
    "si ferma tra una tabella e l'altra; COMPATTA o RIPARA prima della riscrittura lasciano il\n"
    "database com'era, dopo la completano.\n";
#endif

// --help and --version, the only one-argument runs that print anything: the exit status when one was
// handled (0, or 1 when the text could be written nowhere), -1 otherwise.
int HandleInformationOption(int argc, char** argv) {
  if (argc != 2) {
    return -1;
  }
  std::string text;
  if (std::strcmp(argv[1], "--help") == 0) {
    text = kUsage;
  } else if (std::strcmp(argv[1], "--version") == 0) {
    // The program's version and the SQLite it carries, which decides what files it reads and writes.
    text = std::string("collegamenti ") + COLLEGAMENTI_VERSION + " (SQLite " +
           collegamenti::engine::SqliteVersion() + ")\n";
  } else {
    return -1;
  }
  return collegamenti::platform::WriteInformation(text) ? collegamenti::app::kExitDone
                                                        : collegamenti::app::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = HandleInformationOption(argc, argv); status >= 0) {
    return status;
  }
  try {
    // The one file system of the process, handed to every room that touches files.
    collegamenti::platform::FileSystem& files = collegamenti::platform::SystemFileSystem();
    auto platform = collegamenti::platform::CreatePlatform(files, argc, argv);
    collegamenti::engine::DBEngine engine(files, collegamenti::engine::DatabaseLayer::System());
    return collegamenti::app::FormLoad(*platform, engine);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "collegamenti: %s\n", failure.what());
    return collegamenti::app::kExitFailure;
  }
}
