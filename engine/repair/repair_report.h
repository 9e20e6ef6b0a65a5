// What a repair tells the operator once the fresh file is made: what kept SQLite from opening the damaged
// file, which tables and indexes had damaged pages, how many rows went where (the rows found off their
// table told apart from the index entries found with them), which objects could not be made again and why,
// and where the damaged original is kept. It says only what is known. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/repair/fresh_writer.h"
#include "engine/repair/header_view.h"
#include "engine/repair/repair_diagnosis.h"

namespace collegamenti::engine::repair {

// What kept SQLite from opening the file (or made it misread every page), as far as its header tells, for
// the operator. Cannot fail.
std::vector<std::string> OpeningCauses(const HeaderFacts& header);

// Names, with why, the objects of the damaged file (`schema`) that the fresh file `fresh` lacks and that
// `outcome` does not name yet. Never throws: an object that cannot be looked up is passed over.
void NoteObjectsLeftOut(sqlite3* fresh, const std::vector<SchemaObject>& schema, Outcome& outcome);

// Tells apart, among the entries of the fresh file's lost-and-found table, those that are not rows of a
// table with row ids: entries of a b-tree that `schema` knows as an index, or, where the schema leaves it
// open, entries that may be an index's or a table's without row ids. Never throws: when the table cannot
// be read, every entry is left counted as a row.
void TallyLostAndFound(sqlite3* fresh, const std::vector<SchemaObject>& schema, Outcome& outcome);

// The report of a repair that could not bring everything back as it was: what is known to be missing or
// out of place, and where the damaged original (`kept`) is. Cannot fail.
std::string LossReport(const Blame& blame, const Outcome& outcome, const std::string& kept);

}  // namespace collegamenti::engine::repair
