/*
 * Turns a tree text into a copied header, interned names and nested activity intervals.
 * Constructing a reader consumes everything up to the root record's "["; step() then has
 * read_record() parse a record, open_activity() push its interval and close_activity() settle the
 * finish and self time before the entry is popped. The activity stack carries the bounds down to
 * children, and the latest ends and spent time back up to parents. Views from the scanner last
 * only until it reads on, so names are copied into the NameTable and header pieces into header_.
 */
#include "analysis/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "serial/numbers.hpp"
#include "util/field_escapes.hpp"
#include "util/utf8.hpp"

namespace vorel::analysis {

namespace {

constexpr std::string_view kWorkerMain = "__mp_main__:";
constexpr std::string_view kMain = "__main__:";

// A double holds each of these exactly; 1e22 is the last power of ten for which that is true.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A float in plain decimal form, as Python writes most ("962.706638251", "-0.5", "1e-07"),
// read exactly where that takes one rounding: the digits fit in a double's mantissa and the
// power of ten is exact. False for anything else, left to the general reader.
bool read_plain_float(const char* p, const char* const stop, double& value) {
    const bool negative = p < stop && *p == '-';
    p += negative;
    uint64_t mantissa = 0;
    int significant = 0;
    int exponent = 0;
    const char* const digits = p;
    for (; p < stop && *p >= '0' && *p <= '9'; ++p) {
        // Leading zeros are not counted as significant, so "0.00012" gives mantissa 12 and
        // exponent -5. Stopping at 18 digits keeps the mantissa far from overflowing 64 bits.
        if (mantissa != 0 || *p != '0') {
            if (++significant > 18) {
                return false;
            }
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
        }
    }
    if (p == digits) {
        return false;
    }
    if (p < stop && *p == '.') {
        for (++p; p < stop && *p >= '0' && *p <= '9'; ++p) {
            if (mantissa != 0 || *p != '0') {
                if (++significant > 18) {
                    return false;
                }
                mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            }
            // Zeros after the point lower the exponent too, even while the mantissa is still 0.
            --exponent;
        }
    }
    if (p < stop && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool minus = p < stop && *p == '-';
        p += p < stop && (*p == '-' || *p == '+');
        int power = 0;
        const char* const first = p;
        // At most four exponent digits are taken, so `power` cannot overflow; a fifth leaves p
        // short of `stop` and the check below refuses the field.
        for (; p < stop && *p >= '0' && *p <= '9' && p - first < 4; ++p) {
            power = power * 10 + (*p - '0');
        }
        if (p == first) {
            return false;
        }
        exponent += minus ? -power : power;
    }
    // Both operands are exact within these limits, so the single multiplication or division below
    // is the only rounding. "962.706638251" becomes 962706638251 / 1e9, and "1e-07" becomes 1 /
    // 1e7.
    if (p != stop || mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
        return false;
    }
    const double magnitude = exponent < 0 ? static_cast<double>(mantissa) / kPowersOfTen[-exponent]
                                          : static_cast<double>(mantissa) * kPowersOfTen[exponent];
    // The sign is applied to the double, not the integer, so "-0.0" keeps its negative zero.
    value = negative ? -magnitude : magnitude;
    return true;
}

// A float field as the writer puts it, or as the tree reader reads it (spaces, a sign, junk
// after the number) when it is not; the reader's complaint when it cannot be read.
const char* read_float(std::string_view field, double& value) {
    const char* const stop = field.data() + field.size();
    if (read_plain_float(field.data(), stop, value)) {
        return nullptr;
    }
    const auto result = std::from_chars(field.data(), stop, value);
    // A number followed by anything else counts as unread here; parse_double then decides and
    // overwrites the partial value.
    if (result.ec == std::errc() && result.ptr == stop) {
        return nullptr;
    }
    try {
        value = parse_double(field);
    } catch (const std::out_of_range&) {
        return "stod argument out of range";
    } catch (const std::exception&) {
        return "invalid stod argument";
    }
    return nullptr;
}

}  // namespace

// Each accepted pair has an infinite start, so a virtual node never opens an activity. A pair of
// two negative infinities, or one with a NaN, is not virtual.
bool NodeRecord::is_virtual() const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return (start == inf && end == inf) || (start == -inf && end == inf) ||
           (start == inf && end == -inf);
}

uint64_t NameTable::hash(std::string_view name) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    const size_t size = name.size();
    uint64_t h = (size + 1) * kMultiplier;
    // From 8 to 15 bytes the two reads overlap, which is harmless and avoids a separate tail case.
    // Shorter names are folded byte by byte, because an 8-byte read would run past their end.
    if (size >= 8) {
        uint64_t first = 0;
        uint64_t last = 0;
        std::memcpy(&first, name.data(), 8);
        std::memcpy(&last, name.data() + size - 8, 8);
        h = (h ^ first) * kMultiplier;
        h = (h ^ last) * kMultiplier;
    } else {
        for (const char c : name) {
            h = (h ^ static_cast<unsigned char>(c)) * kMultiplier;
        }
    }
    // Multiplication carries bits only upwards while slots are picked from the low bits, so the
    // high bits are folded back down.
    return h ^ (h >> 29);
}

// Linear probing that returns either the name's slot or the empty slot where it belongs. It ends
// because intern() keeps at least half the slots empty, and the first empty slot settles a miss
// because names are never removed. The mask works as a modulus only while the slot count is a
// power of two: 64, then doubled.
size_t NameTable::slot_of(std::string_view name, uint64_t hashed) const {
    for (size_t slot = hashed & mask_;; slot = (slot + 1) & mask_) {
        const uint32_t key = slots_[slot];
        if (key == kNone || (hashes_[key] == hashed && keys_[key] == name)) {
            return slot;
        }
    }
}

// Rebuilds only the slots, from the stored hashes; key indexes and name ids stay as they are. The
// keys are already distinct, so a free slot is enough and no names are compared.
void NameTable::grow() {
    std::vector<uint32_t> slots(slots_.size() * 2, kNone);
    slots_.swap(slots);
    mask_ = slots_.size() - 1;
    for (uint32_t key = 0; key < keys_.size(); ++key) {
        size_t slot = hashes_[key] & mask_;
        while (slots_[slot] != kNone) {
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = key;
    }
}

// Without renames each new name gets the next id. With them, ids belong to the shown name: if "a"
// is renamed to "b", meeting "a" and then "b" gives both the same id. The views kept here point
// into storage_ or renames_, so renames_ must not change once names have been met.
NameId NameTable::id_of_new(std::string_view met) {
    if (renames_.empty()) {
        names_.push_back(met);
        return static_cast<NameId>(names_.size() - 1);
    }
    const auto renamed = renames_.find(std::string(met));
    const std::string_view shown = renamed == renames_.end() ? met : renamed->second;
    const auto [entry, added] = shown_.try_emplace(shown, static_cast<NameId>(names_.size()));
    if (added) {
        names_.push_back(shown);
    }
    return entry->second;
}

NameId NameTable::intern(std::string_view name) {
    // Declared outside the branch because `name` may view it until the name is copied into
    // storage_.
    std::string mapped;
    // The strict comparison leaves a bare prefix with nothing after it unmapped.
    if (name.size() > kWorkerMain.size() && name.substr(0, kWorkerMain.size()) == kWorkerMain) {
        mapped.reserve(name.size());
        mapped.assign(kMain);
        mapped.append(name.substr(kWorkerMain.size()));
        name = mapped;
    }
    const uint64_t hashed = hash(name);
    const size_t slot = slot_of(name, hashed);
    if (slots_[slot] != kNone) {
        return ids_[slots_[slot]];
    }
    // Key indexes share their type with kNone, which marks an empty slot, so an index must never
    // reach it.
    if (keys_.size() >= kNone - 1) {
        throw std::length_error("too many distinct names");
    }
    // Checked only when a name is first met, and before anything is stored, so a refused name
    // leaves the table unchanged.
    if (!is_valid_utf8(name)) {
        throw std::invalid_argument("a name is not UTF-8 text");
    }
    // A deque does not move its strings when it grows at the end, so the views held in keys_,
    // names_ and shown_ stay valid.
    const std::string_view key = storage_.emplace_back(name);
    const NameId id = id_of_new(key);
    slots_[slot] = static_cast<uint32_t>(keys_.size());
    keys_.push_back(key);
    hashes_.push_back(hashed);
    ids_.push_back(id);
    // Grows once more than half full: the 33rd name takes 64 slots to 128. This comes last because
    // `slot` means nothing in the new table.
    if (2 * keys_.size() > slots_.size()) {
        grow();
    }
    return id;
}

// Looks the name up exactly as given: the worker prefix is not mapped here, and a renamed name is
// found by the name it was met under, not by the one shown.
NameId NameTable::find(std::string_view name) const {
    const uint32_t key = slots_[slot_of(name, hash(name))];
    return key == kNone ? kNone : ids_[key];
}

TreeReader::TreeReader(TextScanner& scanner, bool escaped_names)
    : scanner_(scanner), escaped_(escaped_names) {
    read_header();
}

void TreeReader::rename(Renames renames) {
    // Ids already handed out cannot be merged afterwards, so renames are accepted only before the
    // first step().
    if (started_) {
        throw std::logic_error("a tree's names are renamed before its records are read");
    }
    names_.rename(std::move(renames));
}

void TreeReader::fail(const std::string& what, uint64_t offset) const {
    throw std::invalid_argument(what + " (at byte " + std::to_string(offset) + ")");
}

namespace {

// A number field read as the tree reader reads it; its failure names the field.
template <typename Parse>
auto read_number(std::string_view field, const char* what, Parse parse, std::string& error) {
    try {
        return parse(field);
    } catch (const std::exception& failure) {
        // `error` is written only on failure and never cleared, so callers pass it in empty and
        // test it before using the zero returned below.
        error = std::string(what) + ": " + failure.what();
        return decltype(parse(field)){};
    }
}

}  // namespace

void TreeReader::read_header() {
    if (scanner_.at_end()) {
        fail("the text is empty", 0);
    }
    if (scanner_.peek() != 't') {
        fail("a tree text starts with 't'", 0);
    }
    // Seven fixed fields: "t1^tid", tag, mode, count, depth, monotonic, zin_threshold.
    const TreeHeaderText fixed = scan_tree_header(scanner_);
    if (fixed.commas < 7) {
        fail("the tree header has fewer than seven commas", scanner_.offset());
    }
    const TreeHeadText head = split_tree_head(fixed.first);
    if (!head.has_caret) {
        fail("the tree header has no '^'", 0);
    }
    std::string error;
    // A failed parse returns 0 and so lands here as well; `error` then tells an unreadable version
    // from a wrong one. Offset 1 is just past the 't'.
    if (read_number(head.version, "tree text version", parse_int32, error) != 1 || !error.empty()) {
        fail(error.empty() ? "the tree text version is not 1" : error, 1);
    }
    // Starts at the tag, and each turn adds one field and its comma. In "t1^0,a,..." it is 5 here
    // and 7 when the mode is read. The numbers are only checked; header_ keeps their text.
    uint64_t at = fixed.first.size() + 1;
    const char* const what[] = {"mode", "count", "depth", "monotonic"};
    for (int field = 0; field < 4; ++field) {
        at += fixed.fields[field].size() + 1;
        read_number(fixed.fields[field + 1], what[field], parse_uint32, error);
        if (!error.empty()) {
            fail(error, at);
        }
    }
    at += fixed.fields[4].size() + 1;
    read_number(fixed.fields[5], "zin_threshold", parse_double, error);
    if (!error.empty()) {
        fail(error, at);
    }
    header_ = fixed.first;
    for (const std::string& field : fixed.fields) {
        header_ += ',';
        header_ += field;
    }
    header_ += ',';

    // The tree's extra record, then "%".
    at = scanner_.offset();
    bool found = false;
    const std::string_view digits = scanner_.until('#', found);
    if (!found) {
        fail("the extra record of the tree has no '#'", at);
    }
    header_ += digits;
    header_ += '#';
    const int32_t length = read_number(digits, "extra record length", parse_int32, error);
    if (!error.empty()) {
        fail(error, at);
    }
    // Tested before the cast below, which would turn -1 into an enormous count.
    if (length < 0) {
        fail("the extra record of the tree has a negative length", at);
    }
    header_ += scanner_.code_points(static_cast<uint64_t>(length));
    if (scanner_.peek() != '%') {
        fail("the tree's extra record is not followed by '%'", scanner_.offset());
    }
    scanner_.skip_byte();
    header_ += '%';
    if (!is_valid_utf8(header_)) {
        fail("the tree header is not UTF-8 text", 0);
    }

    // The root's node text: kind letter, version, "*", then the first record.
    at = scanner_.offset();
    const std::string_view node_head = scanner_.until('*', found);
    // The empty case must be caught here, since substr(1) throws on an empty view.
    if (!found || node_head.empty()) {
        fail("the tree holds no node text", at);
    }
    if (read_number(node_head.substr(1), "node text version", parse_int32, error) != 1 ||
        !error.empty()) {
        fail(error.empty() ? "the node text version is not 1" : error, at + 1);
    }
    if (scanner_.peek() != '[') {
        fail("the node text holds no node record", scanner_.offset());
    }
    // Takes the root's "[", which is why the first step() goes straight to read_record() without
    // asking for a token.
    scanner_.skip_byte();
}

bool TreeReader::read_record(NodeRecord& record) {
    const uint64_t at = scanner_.offset();
    RecordFieldText split;
    const int fields = scanner_.record_fields(split);
    // Zero means the text ended inside the fields, which is a cut and not an error; a negative
    // result means they are malformed.
    if (fields == 0) {
        return false;
    }
    if (fields < 0) {
        if (scanner_.peek() == '$') {
            fail("a node record has fewer than four fields", at);
        }
        fail("a node record's fields do not end with '$'", at);
    }
    if (split.count < 4) {
        fail("a node record has fewer than four fields", at);
    }
    const std::string_view name = split.part[0];
    // Offsets are built from the raw field sizes, before unescaping, so they point into the text
    // as it stands.
    const uint64_t start_at = at + name.size() + 1;
    if (const char* fault = read_float(split.part[1], record.start)) {
        fail(std::string("start: ") + fault, start_at);
    }
    if (const char* fault = read_float(split.part[2], record.end)) {
        fail(std::string("end: ") + fault, start_at + split.part[1].size() + 1);
    }
    const std::string_view nid = split.part[3];
    // Up to nine digits always fit in 32 bits, so only other forms need the full parse. The value
    // itself is not kept.
    const bool plain =
        !nid.empty() && nid.size() < 10 &&
        std::all_of(nid.begin(), nid.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!plain) {
        std::string error;
        read_number(nid, "nid", parse_uint32, error);
        if (!error.empty()) {
            fail(error, start_at + split.part[1].size() + split.part[2].size() + 2);
        }
    }
    // intern() reports a bad name without its position, so the error is raised again with the
    // record's offset.
    try {
        if (escaped_ && name.find('%') != std::string_view::npos) {
            unescaped_ = unescape_field(name);
            record.name = names_.intern(unescaped_);
        } else {
            record.name = names_.intern(name);
        }
    } catch (const std::invalid_argument& error) {
        fail(error.what(), at);
    }
    // The fields' bytes may move once the scanner reads on: everything was taken from them.
    if (scanner_.take("0#")) {
        record.extra = std::string_view();
        return true;
    }
    const uint64_t extra_at = scanner_.offset();
    bool found = false;
    const std::string_view digits = scanner_.until('#', found);
    if (!found) {
        // Digits alone, or nothing at all, may be a length cut short, so the record is dropped;
        // any other byte makes it a fault.
        if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
            return false;  // the text ends inside the record's length
        }
        fail("the extra record of a node has no '#'", extra_at);
    }
    std::string error;
    const int32_t length = read_number(digits, "extra record length", parse_int32, error);
    if (!error.empty()) {
        fail(error, extra_at);
    }
    if (length < 0) {
        fail("the extra record of a node has a negative length", extra_at);
    }
    bool complete = true;
    // This view lasts only until the scanner reads on, so visitors can use it only while the
    // record opens.
    record.extra = scanner_.code_points(static_cast<uint64_t>(length), &complete);
    if (!complete) {
        return false;  // the text ends inside the dictionary
    }
    if (!is_valid_utf8(record.extra)) {
        fail("an extra record is not UTF-8 text", extra_at);
    }
    return true;
}

void TreeReader::open_activity(const NodeRecord& record, uint32_t& slot) {
    // No entry is pushed for a NaN or infinite start, so the children find the next activity up at
    // the top of the stack.
    if (!std::isfinite(record.start)) {
        slot = kNone;
        return;
    }
    OpenActivity entry;
    Activity& activity = entry.activity;
    // Points into the vector, so it must not be used after the push_back at the end, which may
    // move the entries.
    const OpenActivity* up = open_activities_.empty() ? nullptr : &open_activities_.back();
    activity.number = activities_++;
    activity.parent = up != nullptr ? up->activity.number : kNoActivity;
    activity.node = record.index;
    activity.depth = up != nullptr ? up->activity.depth + 1 : 0;
    activity.name = record.name;
    activity.extra = record.extra;
    const bool closed = std::isfinite(record.end) && record.end >= record.start;
    // The closest known upper bound: a closed parent's finish, or the cap an open parent took from
    // above, infinite if there is none.
    const double cap = up != nullptr ? up->cap : std::numeric_limits<double>::infinity();
    activity.begin = record.start;
    if (up != nullptr) {
        // Within a parent of 10 to 20, a start of 5 becomes 10 and a start of 25 becomes 20.
        activity.begin = std::min(std::max(activity.begin, up->activity.begin), cap);
    }
    activity.known_at_open = closed;
    entry.open = !closed;
    if (closed) {
        // Since begin never exceeds the cap, lowering the finish to the cap cannot put it before
        // begin. A record of 25 to 30 in a parent of 10 to 20 becomes an empty interval at 20.
        activity.finish = std::max(record.end, activity.begin);
        if (up != nullptr) {
            activity.finish = std::min(activity.finish, cap);
        }
        // Kept unclamped; an open parent takes its own end from this value.
        entry.raw = record.end;
        entry.cap = activity.finish;
        entry.remaining = activity.span();
    } else {
        activity.finish = std::numeric_limits<double>::quiet_NaN();
        if (open_ends_ != nullptr) {
            const auto known = open_ends_->find(record.index);
            if (known != open_ends_->end()) {
                activity.finish = known->second;
                activity.known_at_open = true;
            }
        }
        // With nothing below it to extend this, an open activity ends where it starts and has zero
        // span.
        entry.raw = record.start;
        entry.cap = cap;
        entry.remaining = 0.0;
    }
    // Slots are 32-bit and kNone means no activity, so the stack may not reach that index.
    if (open_activities_.size() >= kNone) {
        fail("activities nested too deep", scanner_.offset());
    }
    slot = static_cast<uint32_t>(open_activities_.size());
    open_activities_.push_back(entry);
}

// `activity` must belong to the top entry of the stack, as step() ensures by popping only after
// the visitor has seen it.
void TreeReader::close_activity(Activity& activity) {
    OpenActivity& me = open_activities_.back();
    OpenActivity* up =
        open_activities_.size() > 1 ? &open_activities_[open_activities_.size() - 2] : nullptr;
    double self = me.remaining;
    if (me.open) {
        // An open activity lasts until the latest end below it, within its parent's bounds.
        activity.finish = std::max(me.raw, activity.begin);
        if (up != nullptr) {
            activity.finish = std::min(activity.finish, up->cap);
        }
        self += activity.span();
    }
    // Siblings that overlap (tasks that ran at the same time) leave their parent no self time.
    activity.self = std::max(self, 0.0);
    activity.extra = std::string_view();
    if (up != nullptr) {
        // A closed parent keeps its own recorded end, so a later end beneath it does not extend an
        // open activity further up.
        if (up->open) {
            up->raw = std::max(up->raw, me.raw);
        }
        // Takes off the clamped span, so a child counts only for the part inside its parent. For
        // an open parent this runs negative until its own span is added at close.
        up->remaining -= activity.span();
    }
}

}  // namespace vorel::analysis
