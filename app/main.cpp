// The program's entry point: picks the platform backend, creates the engine and runs FormLoad once.
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/form_load.h"
#include "engine/engine.h"
#include "platform/select.h"

namespace {

#ifndef _WIN32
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
    "Stato di uscita: 0 eseguito, 1 errore (mostrato, o finestra di selezione non apribile),\n"
    "2 argomenti o comando non validi,\n"
    "3 alcune tabelle non collegate.\n";

// --help and --version, the only one-argument runs that print anything. True when one was handled.
bool HandleInformationOption(int argc, char** argv) {
  if (argc != 2) {
    return false;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("collegamenti %s (SQLite %s)\n", COLLEGAMENTI_VERSION, collegamenti::engine::SqliteVersion());
    return true;
  }
  return false;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  if (HandleInformationOption(argc, argv)) {
    return 0;
  }
#endif
  try {
    auto platform = collegamenti::platform::CreatePlatform(argc, argv);
    collegamenti::engine::DBEngine engine;
    return collegamenti::app::FormLoad(*platform, engine);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "collegamenti: %s\n", failure.what());
    return collegamenti::app::kExitFailure;
  }
}
