// Cutting outside text to a byte budget.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmar::text {

// The longest prefix of text of at most n bytes that splits no UTF-8 character.
std::string_view CutUTF8(std::string_view text, std::size_t n);

}  // namespace velmar::text
