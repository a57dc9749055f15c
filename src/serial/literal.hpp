// A native reader for the dictionary texts that Python's str() prints.
#pragma once

#include <string_view>

#include "core/extra.hpp"

namespace vorel {

// Reads `text` when it is a dictionary display made only of what repr() writes for the literal
// types: dicts, lists, tuples, sets (set() included), str, bytes, int, float (inf and nan
// included), complex, True, False and None, separated by single-line white space. The result equals
// what ast.literal_eval (with inf and nan read as floats) gives for the same text. For any other
// text, or when anything goes wrong, it returns an empty handle and leaves no Python error set, so
// that the caller can take the general road through the interpreter.
Extra read_printed_dict(std::string_view text);

// Whether `text` may be a literal at all: false when it holds a name that no literal holds
// (only True, False, None, inf, nan and set may appear), found by one scan of its tokens, in
// which case `name` is set to it. A text that passes may still not be one.
bool may_be_literal(std::string_view text, std::string_view& name);

}  // namespace vorel
