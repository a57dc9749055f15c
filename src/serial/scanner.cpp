/*
 * Cuts node and tree texts into pieces, over a text held whole in memory or over a source read in
 * chunks through one buffer. The reading methods look ahead from pos_ and call fill when the
 * buffered bytes run out. Since fill may move or reallocate the buffer, progress is kept as
 * lengths from pos_, never as pointers across a fill. The pieces are views of those bytes, so with
 * a source they last only until a later call refills the buffer. The free functions split a tree's
 * header and a record's field run.
 */
#include "serial/scanner.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "serial/numbers.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorel {

namespace {

// The bytes that end a run of field bytes in a node text's body.
struct StopBytes {
    bool stops[256] = {};
    constexpr StopBytes() {
        stops[static_cast<unsigned char>('[')] = true;
        stops[static_cast<unsigned char>(']')] = true;
        stops[static_cast<unsigned char>('$')] = true;
    }
};
constexpr StopBytes kStops;

// The cast keeps bytes from 0x80 up inside the table where plain char is signed.
bool is_stop(char c) { return kStops.stops[static_cast<unsigned char>(c)]; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

#if defined(__SSE2__)
// Bit i set where byte i of the 16 at `p` ends a run of field bytes.
int stop_mask(__m128i chunk) {
    const __m128i open = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('['));
    const __m128i close = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(']'));
    const __m128i dollar = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('$'));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(open, close), dollar));
}
#endif

// The first byte from `p` on that ends a run of field bytes, or `stop`. Field runs are tens of
// bytes long, so they are searched sixteen bytes at a time where the processor can.
const char* find_stop(const char* p, const char* const stop) {
#if defined(__SSE2__)
    // The bound keeps each load inside the range; the last 0 to 15 bytes go to the loop below.
    for (; stop - p >= 16; p += 16) {
        const int mask = stop_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0) {
            // The lowest set bit is the earliest stop: a lone '$' at byte 5 gives mask 0x20, hence
            // p + 5.
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    while (p < stop && !is_stop(*p)) {
        ++p;
    }
    return p;
}

// Like find_stop, noting where the first four "," are (from `base`) in `commas`.
const char* find_stop_and_commas(const char* const base, const char* p, const char* const stop,
                                 size_t* commas, int& count) {
#if defined(__SSE2__)
    for (; stop - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto stops = static_cast<unsigned>(stop_mask(chunk));
        auto found =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(','))));
        if (stops != 0) {
            // Drops the commas behind the first stop, which are not part of this run: a stop at
            // byte 5 leaves bits 0 to 4 (0x1F).
            found &= (1u << __builtin_ctz(stops)) - 1;
        }
        for (; found != 0 && count < 4; found &= found - 1) {
            commas[count++] = static_cast<size_t>(p - base) + __builtin_ctz(found);
        }
        if (stops != 0) {
            return p + __builtin_ctz(stops);
        }
    }
#endif
    for (; p < stop; ++p) {
        const char c = *p;
        if (c == ',') {
            if (count < 4) {
                commas[count++] = static_cast<size_t>(p - base);
            }
        } else if (is_stop(c)) {
            break;
        }
    }
    return p;
}

}  // namespace

// Views point straight into `text`, which must outlive them; exhausted_ set from the start keeps
// fill away from the unused buffer.
TextScanner::TextScanner(std::string_view text)
    : data_(text.data()), end_(text.size()), exhausted_(true) {}

// The source is kept by pointer and must outlive the scanner's reads.
TextScanner::TextScanner(TextSource& source, size_t chunk)
    : source_(&source), chunk_(std::max<size_t>(chunk, 64)), exhausted_(false) {
    buffer_.resize(chunk_);
    data_ = buffer_.data();
}

// Makes at least `need` bytes available from pos_ on, or returns false when the text ends first;
// the bytes already there stay readable either way. On a refill pos_ becomes 0, so pointers and
// views taken before are stale.
bool TextScanner::fill(size_t need) {
    if (end_ - pos_ >= need) {
        return true;
    }
    if (exhausted_) {
        return false;
    }
    // Keep the bytes not consumed yet at the front, then read behind them.
    const size_t kept = end_ - pos_;
    if (kept > 0 && pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    }
    base_ += pos_;
    pos_ = 0;
    end_ = kept;
    while (end_ < need && !exhausted_) {
        // Grows only when room is short. With a 64-byte chunk and buffer, pos_ 50 and end_ 64,
        // fill(15) moves 14 bytes to the front and reads into the 50 free ones without growing.
        if (buffer_.size() - end_ < chunk_ / 2 || buffer_.size() < need) {
            buffer_.resize(std::max(buffer_.size() * 2, need + chunk_));
        }
        data_ = buffer_.data();
        const size_t got = source_->read(buffer_.data() + end_, buffer_.size() - end_);
        if (got == 0) {
            exhausted_ = true;
        }
        end_ += got;
    }
    data_ = buffer_.data();
    return end_ - pos_ >= need;
}

// Returns the bytes before `stop` and consumes `stop` too. Without one, the whole rest is consumed
// and returned with `found` false.
std::string_view TextScanner::until(char stop, bool& found) {
    size_t searched = 0;  // bytes after pos_ known to hold no `stop`
    while (true) {
        const char* from = data_ + pos_ + searched;
        const void* hit = std::memchr(from, stop, end_ - pos_ - searched);
        if (hit != nullptr) {
            const size_t length =
                static_cast<size_t>(static_cast<const char*>(hit) - (data_ + pos_));
            const std::string_view piece(data_ + pos_, length);
            pos_ += length + 1;
            found = true;
            return piece;
        }
        searched = end_ - pos_;
        // Asking for one byte more than is buffered forces a read; `searched` then spares the old
        // bytes a second search.
        if (!fill(searched + 1)) {
            found = false;
            const std::string_view piece(data_ + pos_, end_ - pos_);
            pos_ = end_;
            return piece;
        }
    }
}

// Takes `count` characters, not bytes, matching the length the writer records. A text that ends
// early gives what there is, with `complete` false.
std::string_view TextScanner::code_points(uint64_t count, bool* complete) {
    size_t length = 0;  // bytes taken from pos_ on
    while (count > 0) {
        if (pos_ + length == end_ && !fill(length + 1)) {
            break;
        }
        ++length;  // the code point's first byte, then its continuation bytes
        // A character's end shows only at the next byte, so this may read one byte past the piece.
        // For "é," and a count of 1 it takes two bytes and leaves the comma.
        while ((pos_ + length < end_ || fill(length + 1)) &&
               is_continuation(data_[pos_ + length])) {
            ++length;
        }
        --count;
    }
    if (complete != nullptr) {
        *complete = count == 0;
    }
    const std::string_view piece(data_ + pos_, length);
    pos_ += length;
    return piece;
}

TextScanner::Token TextScanner::next(std::string_view& bytes) {
    if (pos_ == end_ && !fill(1)) {
        return Token::End;
    }
    const char c = data_[pos_];
    if (c == '[') {
        ++pos_;
        return Token::Open;
    }
    if (c == ']') {
        ++pos_;
        return Token::Close;
    }
    if (c == '$') {
        ++pos_;
        return Token::Dollar;
    }
    // The first byte is already known not to be a stop. The run goes on across refills, so it
    // comes back in one piece; commas are part of it.
    size_t length = 1;
    while (true) {
        const char* const stop = data_ + end_;
        const char* const p = find_stop(data_ + pos_ + length, stop);
        length = static_cast<size_t>(p - (data_ + pos_));
        if (p < stop || !fill(length + 1)) {
            break;
        }
    }
    bytes = std::string_view(data_ + pos_, length);
    pos_ += length;
    return Token::Bytes;
}

// Reads one record's fields up to its '$' in place. Returns 1 and consumes the '$', -1 if a
// bracket comes first or the run is empty, 0 if the text ends; in the last two cases nothing is
// consumed.
int TextScanner::record_fields(RecordFieldText& split) {
    size_t length = 0;
    size_t commas[4];  // where the first four "," are, from pos_
    int count = 0;
    while (true) {
        const char* const base = data_ + pos_;
        const char* const stop = data_ + end_;
        const char* const p = find_stop_and_commas(base, base + length, stop, commas, count);
        length = static_cast<size_t>(p - base);
        if (p < stop) {
            if (*p != '$' || length == 0) {
                return -1;
            }
            const std::string_view fields(base, length);
            size_t from = 0;
            // "a,0.5,1,7,x$" has commas at 1, 5, 7 and 9, giving "a", "0.5", "1" and "7"; the
            // fifth field is dropped. With fewer commas the last field runs to the '$'.
            split.count = std::min(count + 1, 4);
            for (int i = 0; i < split.count; ++i) {
                const size_t to = i < count ? commas[i] : length;
                split.part[i] = fields.substr(from, to - from);
                from = to + 1;
            }
            pos_ += length + 1;
            return 1;
        }
        if (!fill(length + 1)) {
            return 0;
        }
    }
}

// On a mismatch or a short text nothing is consumed, so another reading can be tried.
bool TextScanner::take(std::string_view expected) {
    if (!fill(expected.size()) ||
        std::memcmp(data_ + pos_, expected.data(), expected.size()) != 0) {
        return false;
    }
    pos_ += expected.size();
    return true;
}

// Skips to the ']' matching a '[' consumed before the call, hence `open` starts at 1. Adds the
// nested records to `records`; returns 1 when closed, 0 at the end of the text, -1 for an
// unreadable extra length. `left_open` leaves out the starting record.
int TextScanner::skip_record(uint64_t& records, uint64_t* left_open) {
    uint64_t open = 1;
    while (true) {
        if (pos_ == end_ && !fill(1)) {
            if (left_open != nullptr) {
                *left_open = open - 1;
            }
            return 0;
        }
        const char* const stop = data_ + end_;
        const char* const p = find_stop(data_ + pos_, stop);
        pos_ = static_cast<size_t>(p - data_);
        // All buffered bytes are consumed here, so the next fill has none to keep and a long run
        // does not grow the buffer.
        if (p == stop) {
            continue;
        }
        ++pos_;
        if (*p == '[') {
            ++open;
            ++records;
        } else if (*p == ']') {
            if (--open == 0) {
                return 1;
            }
        } else {
            bool found = false;
            const std::string_view digits = until('#', found);
            int32_t length = -1;
            try {
                length = found ? parse_int32(digits) : -1;
            } catch (const std::exception&) {
            }
            if (length < 0) {
                return -1;
            }
            // Skipped by length, since brackets and '$' inside a printed dictionary must not count
            // as structure.
            code_points(static_cast<uint64_t>(length));
        }
    }
}

// Leaves the scanner behind the last comma read, at the extra record's length. The fields are
// copied to strings because later reads may overwrite the buffer.
TreeHeaderText scan_tree_header(TextScanner& scanner) {
    TreeHeaderText header;
    bool found = false;
    header.first = scanner.until(',', found);
    if (!found) {
        return header;
    }
    header.commas = 1;
    for (std::string& field : header.fields) {
        field = scanner.until(',', found);
        if (!found) {
            break;
        }
        // A field cut off by the end of the text is stored but not counted, so read_tree_text_into
        // can refuse a header with fewer than seven commas.
        ++header.commas;
    }
    return header;
}

TreeHeadText split_tree_head(std::string_view first) {
    TreeHeadText head;
    const size_t caret = first.find('^');
    // Skips the kind letter: "t1^a" has its caret at 2, so one character, "1", is the version. The
    // min keeps substr from throwing on an empty text.
    head.version =
        first.substr(std::min<size_t>(1, first.size()),
                     caret == std::string_view::npos ? std::string_view::npos : caret - 1);
    if (caret != std::string_view::npos) {
        head.has_caret = true;
        const std::string_view rest = first.substr(caret + 1);
        // The tid ends at a second '^' if there is one; what follows it is ignored.
        head.tid = rest.substr(0, rest.find('^'));
    }
    return head;
}

// Splits a run already gathered by the same rules as record_fields. The count is at least 1, as an
// empty run gives one empty field; "a,0.5" gives 2, which assign_fields rejects.
RecordFieldText split_record_fields(std::string_view fields) {
    RecordFieldText split;
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = fields.find(',', from);
        split.count = i + 1;
        if (comma == std::string_view::npos) {
            split.part[i] = fields.substr(from);
            break;
        }
        split.part[i] = fields.substr(from, comma - from);
        from = comma + 1;
    }
    return split;
}

}  // namespace vorel
