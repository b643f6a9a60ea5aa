#pragma once

#include <string_view>

namespace json {

// The representative of a character's orbit under Unicode simple case folding: the
// smallest code point of the orbit (so an ASCII letter folds to its upper case, and
// U+017F LONG S to 'S'). A character outside any orbit folds to itself.
char32_t FoldCase(char32_t c) noexcept;

// Whether two UTF-8 texts are equal once every character of both is folded. A byte
// that starts no well-formed sequence counts as one U+FFFD.
bool FoldEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace json
