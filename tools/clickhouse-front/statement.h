#pragma once

// The one kind of statement the front serves: an INSERT whose rows the client sends as
// Native blocks after it.

#include <optional>
#include <string>
#include <string_view>

namespace front {

struct InsertStatement {
    std::string table;       // as written: maybe database-qualified, maybe quoted
    std::string columnList;  // the parenthesised list as written, or empty
};

// "INSERT INTO [TABLE] name [(columns)] [FORMAT format | VALUES]", keywords in any case,
// blanks around the parts, an optional ';' at the end and nothing else. Anything else
// (inline data, SETTINGS, SELECT, comments, another statement) is not served: nullopt.
std::optional<InsertStatement> ParseInsert(std::string_view text);

}  // namespace front
