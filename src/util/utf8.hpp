// UTF-8 validity, by Python's strict rules: no overlong forms, no surrogates, nothing above
// U+10FFFF. Names, ids and templates are UTF-8 bytes that Python must be able to decode.
#pragma once

#include <string_view>

namespace vorel {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vorel
