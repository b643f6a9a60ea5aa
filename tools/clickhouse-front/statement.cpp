/*
 * Accepts only INSERT statements whose rows follow as blocks, and returns owned strings, so the
 * result does not depend on the caller's text.
 */
#include "tools/clickhouse-front/statement.h"

#include "platform/clickhouse/statement.h"

namespace front {

std::optional<InsertStatement> ParseInsert(std::string_view text) {
    const std::optional<clickhouse::InsertParts> parts = clickhouse::ParseInsert(text);
    if (!parts || !parts->rowsFollow) return std::nullopt;
    return InsertStatement{std::string(parts->table), std::string(parts->columnList)};
}

}  // namespace front
