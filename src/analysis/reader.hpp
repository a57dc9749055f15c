// TreeReader: one pass over a tree text, in order, in memory that grows with the tree's depth and
// its distinct names, never with its activities.
//
// The text comes from the format's scanner (serial/scanner.hpp), held whole or read in chunks.
// The reader takes the header, then hands each node record to a visitor as it opens and as it
// closes, and each activity likewise. Names are interned; extra records are only located, never
// evaluated.
//
// Activities are the nodes with a finite start; other nodes (the virtual root, virtual nodes left
// in the tree, nodes without a start) stand for no activity and their children take their place.
// Every activity gets an effective interval that nests: a still-open activity (its end is
// missing or lies before its start) lasts until the latest end below it, and a child is clamped
// into its parent. Every aggregate and export is computed from these intervals, so they agree
// with each other. An activity's interval is known when it opens, except for a still-open one,
// whose end is known only when its record closes; clamping a child into such a parent needs only
// the bounds above it (the parent lasts at least as long as the child), so the child's own
// interval is known when it opens all the same.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serial/scanner.hpp"

namespace vorel::analysis {

using NameId = uint32_t;
inline constexpr uint32_t kNone = UINT32_MAX;
inline constexpr uint64_t kNoActivity = UINT64_MAX;

// A tree's names read as others (as met, after the worker-main mapping: the name it is read as).
using Renames = std::unordered_map<std::string, std::string>;

// Names met while reading, each stored once. A name of a worker process's main module
// ("__mp_main__:f") is the program's ("__main__:f"), so that the processes of one run agree;
// a name that the renames hold is read as the name they give it (names read as one name get
// one id).
class NameTable {
public:
    NameTable() : slots_(64, kNone), mask_(63) {}
    // Before any name is met.
    void rename(Renames renames) { renames_ = std::move(renames); }
    NameId intern(std::string_view name);
    std::string_view name(NameId id) const { return names_[id]; }
    // The id of a name as met; kNone when it was never met.
    NameId find(std::string_view name) const;
    size_t size() const { return names_.size(); }

private:
    // A name is looked up once per record: the hash reads its length and its first and last
    // eight bytes, which tell names apart well enough; equal hashes compare the names.
    static uint64_t hash(std::string_view name);
    size_t slot_of(std::string_view name, uint64_t hashed) const;
    void grow();
    NameId id_of_new(std::string_view met);

    std::deque<std::string> storage_;
    std::vector<std::string_view> names_;  // per name id
    // Per name as met: the name, its hash and its id.
    std::vector<std::string_view> keys_;
    std::vector<uint64_t> hashes_;
    std::vector<NameId> ids_;
    std::vector<uint32_t> slots_;  // open addressing over the names as met: an index, or kNone
    size_t mask_;
    Renames renames_;
    std::unordered_map<std::string_view, NameId> shown_;  // with renames: the ids by name
};

// A node record, as it opens (index, level, name, start, end, extra) and as it closes.
struct NodeRecord {
    uint64_t index = 0;  // pre-order among the records, 0 for the root
    uint32_t level = 0;  // records above it
    NameId name = kNone;
    double start = 0.0;
    double end = 0.0;
    std::string_view extra;  // the extra record's body, when it opens; empty for no entries
    // Whether it stands for an activity, and the activity's effective interval as it opens
    // (`finish` is NaN for a still-open activity whose end the reader does not know yet).
    bool activity = false;
    double begin = 0.0;
    double finish = 0.0;
    bool is_virtual() const;
};

struct Activity {
    uint64_t number = 0;            // pre-order among the activities, from 0
    uint64_t parent = kNoActivity;  // the enclosing activity's number
    uint64_t node = 0;              // its record's index
    uint32_t depth = 0;             // activities above it
    NameId name = kNone;
    double begin = 0.0;
    // The effective end; NaN when the activity opens still open (known when it closes).
    double finish = 0.0;
    double self = 0.0;          // span less the spans of the activities directly below; at close
    std::string_view extra;     // at open
    bool known_at_open = true;  // whether `finish` was known when it opened
    double span() const { return finish - begin; }
};

// The ends of the activities still open in a tree (their records' ends missing or before their
// starts), by record index, as a first pass found them.
using OpenEnds = std::unordered_map<uint64_t, double>;

// What a reader calls as it goes; visitors derive from this and hide what they need.
struct Visitor {
    // Returns whether to read the inside of the record; when not, its children are stepped
    // over unread (and the activities above it lose their figures).
    bool node_open(const NodeRecord&) { return true; }
    void node_close(const NodeRecord&) {}
    void activity_open(const Activity&) {}
    void activity_close(const Activity&) {}
};

class TreeReader {
public:
    // Reads the header. Throws std::invalid_argument naming the fault and its byte offset when
    // the text is not a tree text; never reads outside it. With `escaped_names`, the names are
    // those of a forest file's escaped tree text and are read back to what they were.
    TreeReader(TextScanner& scanner, bool escaped_names = false);

    // The tree text up to and including the "%" before the root's node text.
    const std::string& header() const { return header_; }
    const NameTable& names() const { return names_; }
    // Reads the names that `renames` holds as the names it gives them (see NameTable). Throws
    // std::logic_error once a record has been read.
    void rename(Renames renames);

    // Figures of what was read so far, final once `done()`. Records stepped over unread count
    // among the nodes (so that a record has the same index in every pass), not the others.
    uint64_t nodes() const { return nodes_; }
    uint64_t activities() const { return activities_; }
    uint32_t depth() const { return depth_; }  // levels, the root's included
    bool done() const { return done_; }
    // Whether the text ended inside records (a recording that did not finish writing): the
    // records still open close where the text ends.
    bool cut() const { return cut_; }
    // How many activities were still open where the text ended (once `cut()`).
    uint64_t open_at_cut() const { return open_at_cut_; }
    uint64_t offset() const { return scanner_.offset(); }
    // The ends of the still-open activities, from a first pass over the same text: with them,
    // every activity's end is known when it opens. The table must outlive the reader.
    void know_open_ends(const OpenEnds* ends) { open_ends_ = ends; }

    // Reads up to the next opening or closing of a record and tells `visitor`; false once the
    // root's record has closed (anything after it is not read).
    template <class V>
    bool step(V& visitor);
    template <class V>
    void run(V& visitor) {
        while (step(visitor)) {
        }
    }

private:
    struct OpenNode {
        NodeRecord record;
        uint32_t activity;  // its slot in open_activities_, or kNone
    };
    struct OpenActivity {
        Activity activity;
        double raw;        // latest end at or below it (what an open activity lasts until)
        double cap;        // the bound of its children's intervals
        double remaining;  // self time so far: its span (or 0 for an open one) less children
        bool open;         // its record's end is missing or before its start
    };

    void read_header();
    // Reads a record's fields and extra record after its "["; fills `record` but level/index.
    // False when the text ends inside them (the record is left out).
    bool read_record(NodeRecord& record);
    [[noreturn]] void fail(const std::string& what, uint64_t offset) const;
    void open_activity(const NodeRecord& record, uint32_t& slot);
    void close_activity(Activity& closed);
    // The text ends here, inside the records still open.
    void mark_cut() {
        if (!cut_) {
            cut_ = true;
            open_at_cut_ = open_activities_.size();
        }
    }

    TextScanner& scanner_;
    bool escaped_;
    std::string header_;
    NameTable names_;
    std::vector<OpenNode> open_;
    OpenNode pending_{};  // the record being read
    std::vector<OpenActivity> open_activities_;
    std::string unescaped_;
    const OpenEnds* open_ends_ = nullptr;
    uint64_t nodes_ = 0;
    uint64_t activities_ = 0;
    uint32_t depth_ = 0;
    bool done_ = false;
    bool cut_ = false;
    uint64_t open_at_cut_ = 0;
    bool started_ = false;
};

template <class V>
bool TreeReader::step(V& visitor) {
    if (done_) {
        return false;
    }
    bool opening = !started_;  // the root's "[" was read with the header
    if (started_) {
        const uint64_t at = scanner_.offset();
        std::string_view bytes;
        switch (cut_ ? TextScanner::Token::End : scanner_.next(bytes)) {
            case TextScanner::Token::Open:
                opening = true;
                break;
            case TextScanner::Token::Close:
                break;
            case TextScanner::Token::End:
                mark_cut();  // the records still open end with the text
                break;
            case TextScanner::Token::Dollar:
                fail("unexpected '$' between node records", at);
            case TextScanner::Token::Bytes: {
                // The line end after a text that was cut short is not part of it.
                const char first = bytes.front();  // the view ends with the next read
                const bool line_end = bytes.find_first_not_of("\r\n") == std::string_view::npos;
                if (!line_end || !scanner_.at_end()) {
                    fail(std::string("unexpected '") + first + "' between node records", at);
                }
                mark_cut();
                break;
            }
        }
    }
    started_ = true;
    if (opening && !read_record(pending_.record)) {
        mark_cut();  // the text ends inside this record, which is left out
        opening = false;
        if (open_.empty()) {
            fail("the node text holds no whole node record", scanner_.offset());
        }
    }
    if (opening) {
        OpenNode entry = pending_;
        NodeRecord& record = entry.record;
        record.index = nodes_++;
        record.level = static_cast<uint32_t>(open_.size());
        if (record.level + 1 > depth_) {
            depth_ = record.level + 1;
        }
        entry.activity = kNone;
        open_activity(record, entry.activity);
        if (entry.activity != kNone) {
            const Activity& activity = open_activities_[entry.activity].activity;
            record.activity = true;
            record.begin = activity.begin;
            record.finish = activity.finish;
        }
        const bool inside = visitor.node_open(record);
        if (entry.activity != kNone) {
            visitor.activity_open(open_activities_[entry.activity].activity);
        }
        open_.push_back(entry);
        if (inside) {
            return true;
        }
        uint64_t inside_open = 0;
        const int skipped = scanner_.skip_record(nodes_, &inside_open);
        if (skipped < 0) {
            fail("an extra record has no valid length", scanner_.offset());
        }
        if (skipped == 0 && !cut_) {
            mark_cut();
            open_at_cut_ += inside_open;  // records inside it, activities but for a virtual one
        }
    }
    // The innermost open record ends.
    OpenNode closing = open_.back();
    open_.pop_back();
    if (closing.activity != kNone) {
        Activity& activity = open_activities_[closing.activity].activity;
        close_activity(activity);
        visitor.activity_close(activity);
        open_activities_.pop_back();
    }
    closing.record.extra = std::string_view();
    visitor.node_close(closing.record);
    done_ = open_.empty();  // once the root's record is complete, nothing more is read
    return true;
}

}  // namespace vorel::analysis
