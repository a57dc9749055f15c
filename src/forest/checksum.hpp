// CRC-32C (Castagnoli), the checksum of forest file records: the SSE 4.2 instruction where the
// processor has it (several bytes per cycle), a table otherwise. Same results either way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel::forest {

// Continues the checksum `crc` (0 to start) over `size` bytes.
uint32_t crc32c(const void* data, size_t size, uint32_t crc = 0);

}  // namespace vorel::forest
