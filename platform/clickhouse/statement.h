#pragma once

// The parts of an INSERT statement's text that the native protocol cares about: the
// table the rows go to and the column list they fill. The client rewrites its
// statement from them; a server side tells from them whether the rows follow as
// blocks.

#include <optional>
#include <string_view>

namespace clickhouse {

// Views into the text that was parsed.
struct InsertParts {
    std::string_view table;       // as written: maybe database-qualified, maybe quoted
    std::string_view columnList;  // the parenthesised list as written, or empty
    // The text is exactly "INSERT INTO [TABLE] name [(columns)] [FORMAT format | VALUES]"
    // with an optional ';' at the end: no inline data, no SETTINGS, no table function,
    // a well-formed name and list, and nothing after them.
    bool rowsFollow = false;
};

// Reads "INSERT INTO [TABLE]" and a table name, keywords in any case, blanks between
// the parts; nullopt when the text does not begin so. The column list is taken when
// it is closed. A name that ends in a dot is kept as written; after "TABLE FUNCTION"
// the name read is the word FUNCTION. Either way, and whatever comes after the name and
// the list, only rowsFollow tells.
std::optional<InsertParts> ParseInsert(std::string_view text);

// The text without the blanks and semicolons at its end, so that a clause can be
// appended to it.
std::string_view TrimStatementEnd(std::string_view text) noexcept;

}  // namespace clickhouse
