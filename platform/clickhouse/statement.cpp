#include "platform/clickhouse/statement.h"

#include <cstddef>

namespace clickhouse {

namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isIdentChar(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t pos = 0;

    bool atEnd() const noexcept { return pos >= text_.size(); }
    char peek() const noexcept { return atEnd() ? '\0' : text_[pos]; }

    // Skips blanks; whether there were any.
    bool blanks() noexcept {
        const std::size_t start = pos;
        while (!atEnd() && isBlank(text_[pos])) ++pos;
        return pos != start;
    }

    // A keyword in any case, as a whole word.
    bool keyword(std::string_view word) noexcept {
        if (text_.size() - pos < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (lower(text_[pos + i]) != lower(word[i])) return false;
        }
        if (pos + word.size() < text_.size() && isIdentChar(text_[pos + word.size()])) return false;
        pos += word.size();
        return true;
    }

    // Whether the keyword comes next, without moving past it.
    bool atKeyword(std::string_view word) noexcept {
        const std::size_t start = pos;
        const bool found = keyword(word);
        pos = start;
        return found;
    }

    bool identifier() noexcept {
        const std::size_t start = pos;
        while (isIdentChar(peek())) ++pos;
        return pos != start;
    }

    // A quoted name or literal: `...`, "..." or '...', with backslash escapes and a
    // doubled quote inside.
    bool quoted() noexcept {
        const char quote = peek();
        ++pos;
        while (!atEnd()) {
            const char c = text_[pos++];
            if (c == '\\') {
                if (atEnd()) return false;
                ++pos;
            } else if (c == quote) {
                if (peek() != quote) return true;
                ++pos;
            }
        }
        return false;
    }

    // A table name, maybe qualified by its database, each part plain or quoted. A dot
    // with no part after it ends the name there, and `danglingDot` says so.
    bool tableName(bool& danglingDot) noexcept {
        const std::size_t start = pos;
        danglingDot = false;
        for (;;) {
            const char c = peek();
            if (c == '`' || c == '"') {
                if (!quoted()) return false;
            } else if (!identifier()) {
                danglingDot = pos != start;
                return danglingDot;
            }
            if (peek() != '.') return true;
            ++pos;
        }
    }

    // A parenthesised list, nested parentheses and quotes included.
    bool parenthesised() noexcept {
        unsigned depth = 0;
        while (!atEnd()) {
            const char c = peek();
            if (c == '`' || c == '"' || c == '\'') {
                if (!quoted()) return false;
                continue;
            }
            ++pos;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return true;
        }
        return false;
    }

    std::string_view slice(std::size_t from) const noexcept { return text_.substr(from, pos - from); }

private:
    std::string_view text_;
};

// After the name and the list: [FORMAT format | VALUES] [;] and the end.
bool onlyFormatOrValues(Scanner& scan) noexcept {
    if (scan.keyword("FORMAT")) {
        if (!scan.blanks() || !scan.identifier()) return false;
    } else {
        scan.keyword("VALUES");
    }
    scan.blanks();
    if (scan.peek() == ';') {
        ++scan.pos;
        scan.blanks();
    }
    return scan.atEnd();
}

}  // namespace

std::optional<InsertParts> ParseInsert(std::string_view text) {
    Scanner scan(text);
    scan.blanks();
    if (!(scan.keyword("INSERT") && scan.blanks() && scan.keyword("INTO") && scan.blanks())) return std::nullopt;
    InsertParts parts;
    bool plain = true;
    const std::size_t beforeTable = scan.pos;
    if (scan.keyword("TABLE") && scan.blanks()) {
        // "INSERT INTO TABLE FUNCTION ..." writes to a table function, not a table.
        if (scan.atKeyword("FUNCTION")) plain = false;
    } else {
        scan.pos = beforeTable;
    }
    const std::size_t tableStart = scan.pos;
    bool danglingDot = false;
    if (!scan.tableName(danglingDot)) return std::nullopt;
    parts.table = scan.slice(tableStart);
    if (danglingDot) plain = false;
    scan.blanks();
    if (scan.peek() == '(') {
        const std::size_t listStart = scan.pos;
        if (scan.parenthesised()) {
            parts.columnList = scan.slice(listStart);
            scan.blanks();
        } else {
            plain = false;
        }
    }
    parts.rowsFollow = plain && onlyFormatOrValues(scan);
    return parts;
}

std::string_view TrimStatementEnd(std::string_view text) noexcept {
    while (!text.empty() && (isBlank(text.back()) || text.back() == ';')) text.remove_suffix(1);
    return text;
}

}  // namespace clickhouse
