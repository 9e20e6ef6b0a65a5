/*
 * Turns the outcome of a repair into one Italian sentence for the operator and works out some of
 * the facts that sentence needs. OpeningCauses translates header flags into phrases of the kind
 * LossReport puts first, through `blame.opening`. NoteObjectsLeftOut and TallyLostAndFound query
 * the fresh database and write what they find into the shared Outcome; LossReport only reads it,
 * so both must have run before it for their findings to appear. NoteObjectsLeftOut in turn reads
 * the kept contents and the objects already reported, so those entries have to be in place first.
 */
#include "engine/repair/repair_report.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/sqlite/sqlite.h"
#include "platform/text.h"

namespace collegamenti::engine::repair {

// What kept SQLite from opening the file, as far as its header tells, for the operator.
std::vector<std::string> OpeningCauses(const HeaderFacts& header) {
  std::vector<std::string> causes;
  if (header.header_string_damaged || header.page_size_damaged || header.format_bytes_damaged) {
    causes.emplace_back("intestazione del file danneggiata");
  }
  if (header.reserved_bytes_mended) {
    causes.emplace_back(
        "l'intestazione indicava un numero di byte riservati in ogni pagina che non corrisponde alle pagine");
  }
  if (header.encoding_mended) {
    causes.emplace_back("l'intestazione indicava una codifica del testo diversa da quella dello schema");
  }
  if (header.page_count_past_end) {
    causes.emplace_back("il file è più corto di quanto dichiara la sua intestazione");
  }
  // The result is never empty: when no header flag explains the failure, the schema is named as
  // the cause.
  if (causes.empty()) {
    causes.emplace_back("schema del database illeggibile");
  }
  return causes;
}

// What the repaired file is known to lack or hold out of place, for the operator.
std::string LossReport(const Blame& blame, const Outcome& outcome, const std::string& kept) {
  std::vector<std::string> parts = blame.opening;
  // The phrase carries its own preposition, so it fits both after " e " when tables are damaged
  // too and directly after "pagine danneggiate " when only indexes are named.
  const std::string indexes = blame.damaged_indexes.empty()
                                  ? ""
                                  : (blame.damaged_indexes.size() == 1 ? "nell'indice " : "negli indici ") +
                                        QuotedList(blame.damaged_indexes);
  // At most one of these branches adds a phrase, from the most specific to the vaguest; the bare
  // "pagine danneggiate" is left for when no table, index, schema damage or opening cause can be
  // named.
  if (!blame.damaged_tables.empty()) {
    parts.push_back("pagine danneggiate in " + QuotedList(blame.damaged_tables) +
                    (indexes.empty() ? "" : " e " + indexes));
  } else if (!indexes.empty()) {
    parts.push_back("pagine danneggiate " + indexes);
  } else if (blame.schema_damaged) {
    parts.push_back("pagine danneggiate nello schema del database");
  } else if (!blame.only_indexes && blame.opening.empty()) {
    parts.push_back("pagine danneggiate");
  }
  // What the lost-and-found table holds: rows, then what is known not to be rows.
  const std::int64_t rows =
      outcome.lost_and_found_rows - outcome.lost_and_found_index_entries - outcome.lost_and_found_keyless;
  // With 10 entries in the table, 3 from indexes and 2 keyless, 5 are reported here as rows.
  // TallyLostAndFound stores its two counts only when their sum fits in the total, so its split
  // cannot make this negative.
  if (rows > 0) {
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga ritrovata fuori dalla sua tabella, in "
                               : " righe ritrovate fuori dalla loro tabella, in ") +
                    Quoted(outcome.lost_and_found));
  }
  if (const std::int64_t entries = outcome.lost_and_found_index_entries; entries > 0) {
    parts.push_back(std::to_string(entries) +
                    (entries == 1 ? " voce di indice ritrovata in " : " voci di indice ritrovate in ") +
                    Quoted(outcome.lost_and_found) +
                    " (non sono righe: gli indici sono ricostruiti dalle tabelle)");
  }
  if (const std::int64_t entries = outcome.lost_and_found_keyless; entries > 0) {
    parts.push_back(std::to_string(entries) +
                    (entries == 1 ? " voce senza rowid ritrovata in " : " voci senza rowid ritrovate in ") +
                    Quoted(outcome.lost_and_found) + " (di un indice o di una tabella WITHOUT ROWID)");
  }
  for (const auto& [side, rows] : outcome.set_aside) {
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga messa da parte in " : " righe messe da parte in ") + Quoted(side));
  }
  for (const auto& [side, rows] : outcome.damaged_aside) {
    parts.push_back(
        std::to_string(rows) +
        (rows == 1 ? " riga danneggiata messa da parte in " : " righe danneggiate messe da parte in ") +
        Quoted(side));
  }
  if (outcome.rows_not_written > 0) {
    const std::int64_t rows = outcome.rows_not_written;
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga letta ma non riscrivibile" : " righe lette ma non riscrivibili"));
  }
  if (!outcome.rebuilt.empty()) {
    parts.push_back("indice ricostruito dal contenuto per " + QuotedList(outcome.rebuilt));
  }
  if (!outcome.not_recreated.empty()) {
    std::string objects;
    for (const Outcome::LeftOut& object : outcome.not_recreated) {
      objects += (objects.empty() ? "" : ", ") + Quoted(object.name) + " (" + object.why + ")";
    }
    parts.push_back("oggetti non ricreati: " + objects);
  }
  for (const Outcome::ContentKept& content : outcome.content_kept) {
    // An exact count is given only when the content sits in a single table and `rows` is not
    // negative; 0 is a real count and prints "0 righe". Otherwise the wording promises no more
    // than what could be read.
    parts.push_back(content.tables.size() == 1 && content.rows >= 0
                        ? "il contenuto di " + Quoted(content.table) + " (" + std::to_string(content.rows) +
                              (content.rows == 1 ? " riga" : " righe") + ") è conservato in " +
                              Quoted(content.tables.front())
                        : "il contenuto di " + Quoted(content.table) +
                              " è conservato, come si è potuto leggere, in " + QuotedList(content.tables));
  }
  std::string text = "Database riparato: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : "; ") + parts[i];
  }
  return text + "; l'originale danneggiato è in " + Quoted(kept) + ".";
}

// Names, with why, the objects of the damaged file that the fresh one lacks and that nothing reported yet.
void NoteObjectsLeftOut(sqlite3* fresh, const std::vector<SchemaObject>& schema, Outcome& outcome) {
  for (const SchemaObject& object : schema) {
    // Objects without SQL, such as the indexes SQLite makes for UNIQUE constraints, have no
    // definition to run again, so their absence is not reported.
    if (object.sql.empty() || InternalName(object.name)) {
      continue;
    }
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(fresh, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1", -1, &lookup, nullptr);
    // The owner finalizes the statement on every `continue` below.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(lookup, sqlite3_finalize);
    sqlite3_bind_text(lookup, 1, object.name.c_str(), -1, SQLITE_TRANSIENT);
    // Only SQLITE_DONE proves the name absent. SQLITE_ROW means the object exists, and an error
    // tells nothing, so neither is reported as a loss.
    if (lookup == nullptr || sqlite3_step(lookup) != SQLITE_DONE) {
      continue;
    }
    bool reported = false;
    for (const Outcome::LeftOut& known : outcome.not_recreated) {
      reported = reported || known.name == object.name;
    }
    // The tables of a virtual table whose content was kept went with it on purpose.
    for (const Outcome::ContentKept& content : outcome.content_kept) {
      // For a kept table "docs", an object named "docs_content" counts as already accounted for.
      reported = reported || StartsWith(object.name, content.table + "_");
    }
    if (reported) {
      continue;
    }
    // Why: what SQLite says of the definition on an empty in-memory database, where it is only parsed.
    std::string why = "la definizione salvata nel file non è valida";
    sqlite3* scratch = nullptr;
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* parsed = nullptr;
      // The statement is prepared but not stepped, so the definition is checked without creating
      // anything.
      if (sqlite3_prepare_v2(scratch, object.sql.c_str(), -1, &parsed, nullptr) != SQLITE_OK) {
        // The message belongs to the scratch connection, so it is copied into `why` before that
        // connection is closed.
        why += std::string(" (") + sqlite3_errmsg(scratch) + ")";
      }
      sqlite3_finalize(parsed);
    }
    // Closing comes after the finalize, because sqlite3_close refuses a connection that still has
    // statements. It also runs when the open failed, since SQLite usually hands back a handle even
    // then.
    sqlite3_close(scratch);
    outcome.not_recreated.push_back({object.name, why});
  }
}

// Groups the entries that have no id by root page and assigns each group as a whole: first by the
// schema object owning that root, then by which kinds of index b-tree the schema contains.
void TallyLostAndFound(sqlite3* fresh, const std::vector<SchemaObject>& schema, Outcome& outcome) {
  // Both counts are cleared first, so every early exit leaves the entries counted as rows.
  outcome.lost_and_found_index_entries = 0;
  outcome.lost_and_found_keyless = 0;
  if (outcome.lost_and_found.empty() || outcome.lost_and_found_rows == 0) {
    return;
  }
  // An entry without a row id comes from an index b-tree: an index's, or a table's without row ids. Its
  // root tells which when the schema knows that root; otherwise the schema may still leave only one kind.
  bool any_index = false;
  bool any_without_row_id = false;
  for (const SchemaObject& object : schema) {
    any_index = any_index || (object.type == "index" && object.root_page > 0);
    any_without_row_id = any_without_row_id ||
                         (object.type == "table" && object.root_page > 0 &&
                          platform::LowerCaseAscii(object.sql).find("without rowid") != std::string::npos);
  }
  sqlite3_stmt* kinds = nullptr;
  // A table name cannot be a bound parameter, hence the quoted identifier. If the prepare fails,
  // `kinds` stays null, the loop is skipped and both counts remain zero.
  sqlite3_prepare_v2(fresh,
                     ("SELECT rootpgno, count(*) FROM main." + QuoteIdentifier(outcome.lost_and_found) +
                      " WHERE id IS NULL GROUP BY rootpgno")
                         .c_str(),
                     -1, &kinds, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(kinds, sqlite3_finalize);
  std::int64_t entries = 0;
  std::int64_t keyless = 0;
  while (kinds != nullptr && sqlite3_step(kinds) == SQLITE_ROW) {
    const std::int64_t root = sqlite3_column_int64(kinds, 0);
    const std::int64_t count = sqlite3_column_int64(kinds, 1);
    const SchemaObject* known = nullptr;
    for (const SchemaObject& object : schema) {
      // A NULL root reads as 0, and views, triggers and virtual tables also have root page 0;
      // without `root > 0` such a group would be matched to one of them.
      if (object.root_page == root && root > 0) {
        known = &object;
      }
    }
    if (known != nullptr) {
      // A group whose root belongs to a table adds nothing here, so its entries stay among the
      // rows.
      entries += known->type == "index" ? count : 0;
    } else if (!schema.empty() && !any_without_row_id) {
      entries += count;
    } else if (schema.empty() || any_index) {
      keyless += count;
    }
  }
  // The split is stored only if it fits the recorded total: 4 index entries and 3 keyless against
  // a total of 6 would leave both counts at zero.
  if (entries + keyless <= outcome.lost_and_found_rows) {
    outcome.lost_and_found_index_entries = entries;
    outcome.lost_and_found_keyless = keyless;
  }
}

}  // namespace collegamenti::engine::repair
