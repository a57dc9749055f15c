// Compressed output: gzip and zstd, for the native writers.
//
// Neither library is linked in. gzip comes from the zlib that the interpreter's own `zlib`
// module uses, and zstd from the shared object of the zstd module the interpreter has (the
// standard library's `_zstd` from Python 3.14 on, the `backports.zstd` package before): their
// functions are looked up in those objects when the first encoder is made, and checked (the
// library's version). Where that fails, an encoder goes through the modules' Python API instead,
// taking the interpreter's lock for each piece of work.
//
// A file is one or more pieces (gzip members, zstd frames); the reader sees the concatenation of
// their contents, so a writer may end a piece whenever what it wrote so far must be readable,
// and pieces of different encoders may be copied one after the other.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorel {

enum class Codec { plain, gzip, zstd };

// The codec of an output named `path`: gzip for ".gz", zstd for ".zst", else plain.
Codec codec_for_name(std::string_view path);

class Encoder {
public:
    virtual ~Encoder() = default;
    // Compresses `data`, appending what comes out (possibly nothing yet) to `out`.
    virtual void write(std::string_view data, std::string& out) = 0;
    // Ends the current piece: `out` then holds whole pieces only. Writing may go on after it
    // with a new piece.
    virtual void end_piece(std::string& out) = 0;
    // Whether the encoder works without the interpreter (its methods may run on any thread
    // without the GIL); otherwise they take the GIL themselves.
    virtual bool native() const = 0;
};

// An encoder for `codec` (not plain). The GIL must be held. Throws std::runtime_error naming
// what is missing when the codec cannot be had at all. Levels: gzip 1-9, zstd 1-19.
std::unique_ptr<Encoder> make_encoder(Codec codec, int level);

// Whether the functions of the library of `codec` were found in the process (GIL held; looks
// for them on the first call). Only for tests and diagnostics: encoders fall back by themselves.
bool codec_is_native(Codec codec);

}  // namespace vorel
