// Short random identifiers handed out from a batch-filled cache: a date prefix followed by
// sixteen characters of [a-zA-Z0-9]. All randomness is paid for in one fill per batch, so a call
// between fills only copies bytes.
#pragma once

#include <cstddef>

namespace vorel {

// Longest identifier: a four-digit date prefix ("1225") plus the random part.
constexpr size_t kUuidMaxLength = 20;

// Writes the next identifier into `out` (room for kUuidMaxLength bytes, no terminator) and
// returns its length. Refills the cache on the first call and after every full batch.
// Not thread-safe: callers are serialised by the interpreter lock.
size_t next_uuid(char* out);

}  // namespace vorel
