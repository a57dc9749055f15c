// Matching of names against the include and exclude patterns of a recording.
#pragma once

namespace vorel::tracer {

// fnmatch-style matching of a whole name: * any run, ? one character, [set] and [!set].
bool glob_match(const char* pattern, const char* text);

}  // namespace vorel::tracer
