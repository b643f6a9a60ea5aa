/*
 * Pins down which INSERT texts ParseInsert accepts and which it turns away. Accepted are plain
 * inserts whose rows arrive separately as blocks; a statement with inline data, settings, a SELECT
 * or a second statement gives no result. The two tables of cases are the place to add a new form.
 */
#include "tools/clickhouse-front/statement.h"

#include <gtest/gtest.h>

namespace front {
namespace {

TEST(ParseInsert, TakesTheInsertsWhoseRowsFollowAsBlocks) {
    struct Case {
        const char* name;
        const char* text;
        const char* table;
        const char* columns;
    };
    // The expected table and column list are the statement's own text: quotes, the qualifying
    // database and parentheses stay, and a missing list is an empty string.
    const Case cases[] = {
        {"the service's own statement", "INSERT INTO endpoints FORMAT Native", "endpoints", ""},
        {"no clause at all", "INSERT INTO endpoints", "endpoints", ""},
        {"VALUES without values", "INSERT INTO endpoints VALUES", "endpoints", ""},
        {"keywords in any case, blanks around", "  insert\tinto endpoints  format native ;\n", "endpoints", ""},
        {"qualified and quoted names", "INSERT INTO `quorvane`.\"end points\" FORMAT Native", "`quorvane`.\"end points\"", ""},
        {"TABLE keyword", "INSERT INTO TABLE endpoints FORMAT Native", "endpoints", ""},
        {"a column list kept as written", "INSERT INTO endpoints (service, `time stamp`) FORMAT Native", "endpoints",
         "(service, `time stamp`)"},
        {"a column list without a blank before it", "INSERT INTO endpoints(a,b)", "endpoints", "(a,b)"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, since the assertions are the same for each.
        SCOPED_TRACE(c.name);
        const std::optional<InsertStatement> statement = ParseInsert(c.text);
        ASSERT_TRUE(statement.has_value());
        EXPECT_EQ(statement->table, c.table);
        EXPECT_EQ(statement->columnList, c.columns);
    }
}

TEST(ParseInsert, RefusesEverythingElse) {
    // Several entries are one step from an accepted form: "FORMAT" without a name, VALUES followed
    // by a tuple, or a column list that is never closed.
    const char* cases[] = {
        "SELECT 1",
        "INSERT endpoints FORMAT Native",
        "INSERT INTO endpoints VALUES (1, 'a')",
        "INSERT INTO endpoints FORMAT Native 1\t2",
        "INSERT INTO endpoints SETTINGS async_insert = 1 FORMAT Native",
        "INSERT INTO endpoints (a, b FORMAT Native",
        "INSERT INTO TABLE FUNCTION remote('h', db.t) FORMAT Native",
        "INSERT INTO endpoints FORMAT",
        "INSERT INTO `unterminated FORMAT Native",
        "INSERT INTO endpoints; DROP TABLE endpoints",
        "INSERT INTO endpoints SELECT * FROM other",
        "",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(ParseInsert(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace front
