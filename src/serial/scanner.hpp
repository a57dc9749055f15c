// The scanner of node and tree texts: one cursor over the bytes of a text, held whole or read in
// chunks, and the pieces of the format it cuts out. The core's readers (deserialize_node_,
// deserialize_tree_, Tree.deserialize) and the analysis of tree files both read through it, each
// with its own rules for what a text may hold; the format's separators are known here alone.
//
// Pieces are pulled one at a time. A piece is a view into the scanner's buffer: for a text held
// whole it stays valid as long as the text; for a text read in chunks, until the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorel {

// Where a scanner gets the bytes of a text that it does not hold whole.
class TextSource {
public:
    virtual ~TextSource() = default;
    // Reads up to `size` bytes into `into`; returns 0 only at the end of the text. May throw.
    virtual size_t read(char* into, size_t size) = 0;
};

class TextScanner {
public:
    static constexpr size_t kDefaultChunk = size_t{1} << 18;

    // A text held whole.
    explicit TextScanner(std::string_view text);
    // A text read from `source` in chunks of about `chunk` bytes; the buffer grows only for a
    // piece longer than that (a long extra record).
    explicit TextScanner(TextSource& source, size_t chunk = kDefaultChunk);
    TextScanner(const TextScanner&) = delete;
    TextScanner& operator=(const TextScanner&) = delete;

    // Whether the text is held whole, so that pieces stay valid as long as it does.
    bool holds_whole() const { return source_ == nullptr; }
    // The position of the next byte, from the start of the text.
    uint64_t offset() const { return base_ + pos_; }
    // Whether the text has no more bytes.
    bool at_end() { return pos_ == end_ && !fill(1); }
    // The next byte, or -1 at the end.
    int peek() { return at_end() ? -1 : static_cast<unsigned char>(data_[pos_]); }
    void skip_byte() { ++pos_; }  // after a peek that saw a byte

    // The bytes up to the first `stop`, which is consumed. When the text ends first, `found` is
    // false and the piece is everything left.
    std::string_view until(char stop, bool& found);
    // The next `count` code points of UTF-8 text, or everything left when fewer remain (then
    // `complete`, when given, is set false).
    std::string_view code_points(uint64_t count, bool* complete = nullptr);

    // Pieces of a node text's body (after its "*"):
    enum class Token : uint8_t {
        End,     // the text is over
        Open,    // "[": a node record begins
        Close,   // "]": the innermost record ends
        Dollar,  // "$": the fields of a record are complete; its extra record follows
        Bytes,   // a run of other bytes (the fields of a record, in a written text)
    };
    // The next piece; a run of Bytes is as long as it goes and lands in `bytes`.
    Token next(std::string_view& bytes);
    // After an Open: the fields up to the next "$", which is consumed, split at "," as
    // split_record_fields splits them, when nothing but field bytes come first (the records
    // of a written text): returns 1. Returns 0 when the text ends first and -1 when another
    // byte ends the fields, with nothing consumed.
    int record_fields(struct RecordFieldText& split);
    // Whether the next bytes are `expected`; they are consumed when they are.
    bool take(std::string_view expected);
    // Steps over the rest of the innermost record, its children included, up to and including
    // its "]" (or to the end of the text); a "$" opens an extra record, whose length says how
    // much to step over. Returns 1 after the "]", 0 when the text ends first, and -1 when an
    // extra record's length is not a valid one (the scanner is left after its "$"); adds the
    // records stepped over to `records`. When the text ends first, `left_open` (if given) gets
    // how many of the records stepped over were still open there.
    int skip_record(uint64_t& records, uint64_t* left_open = nullptr);

private:
    // Makes at least `need` bytes available from `pos_` if the text has them; returns whether
    // it does. Moves the buffer's content, so views handed out before become invalid.
    bool fill(size_t need);

    TextSource* source_ = nullptr;
    std::vector<char> buffer_;
    const char* data_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t base_ = 0;  // offset of data_[0] in the text
    size_t chunk_ = 0;
    bool exhausted_ = true;
};

// The fixed fields of a tree text before its extra record: the text up to the first ","
// ("t1^TID"), then tag, mode, count, depth, monotonic and zin_threshold, each ended by a ",".
struct TreeHeaderText {
    std::string first;
    std::string fields[6];
    int commas = 0;  // of the seven that end the fields; fewer when the text ends before them
};
// Reads the fixed fields (the scanner is left after the seventh ",").
TreeHeaderText scan_tree_header(TextScanner& scanner);

// The first field split at "^": the version (after the kind letter) and the tid, which ends at
// the next "^".
struct TreeHeadText {
    std::string_view version;
    std::string_view tid;
    bool has_caret = false;
};
TreeHeadText split_tree_head(std::string_view first);

// The fields of a node record (the bytes before its "$") split at ",": name, start, end and nid;
// anything after a fourth "," is ignored. `count` is how many of the four there are.
struct RecordFieldText {
    std::string_view part[4];
    int count = 0;
};
RecordFieldText split_record_fields(std::string_view fields);

}  // namespace vorel
