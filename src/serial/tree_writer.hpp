// The one writer of the node and tree texts.
//
// Every text of the format is written forward, in one pass, through a TreeWriter: the core's
// serializer, the recorder's streaming writer and the forest's escaped texts. It knows the
// pieces of the format (the tree's fields, extra records, node records and their number forms)
// and nothing of where they come from; checks of the fields (a name that would not read back)
// are the callers'. The text gathers in a buffer that the caller takes whole, or that is handed
// to a `deliver` function in chunks as it fills.
//
//   tree text:    t1^TID,TAG,MODE,COUNT,DEPTH,MONOTONIC,ZIN_THRESHOLD,EXTRA%n1*RECORD
//   node text:    n1*RECORD  (nothing after the "*" for no node)
//   record:       [NAME,START,END,NID$EXTRA CHILDREN... ]
//   extra record: CHARS#BODY, CHARS the body's length in characters; "0#" when empty
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "serial/numbers.hpp"

namespace vorel {

class TreeWriter {
public:
    // The text gathers in the buffer (see `text`, `take`).
    TreeWriter() = default;
    // The text goes to `deliver` in chunks of at least `chunk` bytes (the rest at `flush`).
    // `deliver` may throw: the writer then stops where it was.
    explicit TreeWriter(std::function<void(std::string_view)> deliver, size_t chunk = kDefaultChunk)
        : deliver_(std::move(deliver)), chunk_(chunk) {
        out_.reserve(chunk_ + chunk_ / 4);
    }
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    // "t1^TID,TAG,MODE,COUNT,DEPTH,MONOTONIC,ZIN_THRESHOLD," : the tree's fields up to its extra
    // record.
    void tree_fields(std::string_view tid, std::string_view tag, int32_t mode, int32_t count,
                     uint32_t depth, bool monotonic, double zin_threshold);
    // "%n1*": between the tree's extra record and its root's record.
    void root_follows() { put("%n1*"); }
    // "n1*": the head of a node text.
    void node_text() { put("n1*"); }

    // "[NAME,START,END,NID$": a record up to its extra record.
    void open(std::string_view name, double start, double end, uint32_t nid);
    // The same with start and end in nanoseconds, written as the seconds they make (the double
    // nearest to ns / 1e9), as `open` writes that double.
    void open_ns(std::string_view name, int64_t start_ns, int64_t end_ns, uint32_t nid);
    // "CHARS#BODY", `chars` the number of characters (not bytes) of the body.
    void extra(std::string_view body, size_t chars);
    // "0#": an empty extra record.
    void no_extra() { put("0#"); }
    // "]" `count` times: closes records.
    void close(size_t count = 1);

    // Bytes as they are, for pieces written by other means (already checked or escaped).
    void put(std::string_view bytes) {
        out_.append(bytes);
        spill();
    }
    // The buffer, to append to in place; call `spill` after.
    std::string& buffer() { return out_; }
    // Delivers a chunk when enough has gathered (only with `deliver`).
    void spill() {
        if (deliver_ && out_.size() >= chunk_) {
            flush();
        }
    }
    // Delivers what has gathered (only with `deliver`).
    void flush();

    // Bytes written to the buffer and not delivered.
    size_t size() const { return out_.size(); }
    const std::string& text() const { return out_; }
    std::string take() { return std::exchange(out_, std::string()); }

    static constexpr size_t kDefaultChunk = size_t(1) << 18;

private:
    std::function<void(std::string_view)> deliver_;
    size_t chunk_ = kDefaultChunk;
    std::string out_;
};

// Python's repr() of seconds_of_ns(ns) (ns / 1e9 as a double) at `out`, at most 32 bytes;
// returns where it ends.
char* put_seconds_of_ns(char* out, int64_t ns);

}  // namespace vorel
