#include "analysis/profile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

#include "serial/numbers.hpp"
#include "util/field_escapes.hpp"

namespace vorel::analysis {

namespace {

[[noreturn]] void fail(const std::string& what, size_t offset) {
    throw std::invalid_argument(what + " (at byte " + std::to_string(offset) + ")");
}

// A number field read as the tree reader reads it; its failure names the field and place.
template <typename Parse>
auto read_number(std::string_view field, size_t offset, const char* what, Parse parse) {
    try {
        return parse(field);
    } catch (const std::exception& error) {
        fail(std::string(what) + ": " + error.what(), offset);
    }
}

int32_t read_int(std::string_view field, size_t offset, const char* what) {
    return read_number(field, offset, what, parse_int32);
}

double read_double(std::string_view field, size_t offset, const char* what) {
    return read_number(field, offset, what, parse_double);
}

// The bytes that end or split the fields of a node record: ",", "$", "[" and "]".
struct FieldBytes {
    bool stops[256] = {};
    constexpr FieldBytes() {
        stops[static_cast<unsigned char>(',')] = true;
        stops[static_cast<unsigned char>('$')] = true;
        stops[static_cast<unsigned char>('[')] = true;
        stops[static_cast<unsigned char>(']')] = true;
    }
};
constexpr FieldBytes kFieldBytes;

// Position after `count` code points of UTF-8 text from `pos` (or the end of the text).
size_t skip_code_points(std::string_view text, size_t pos, size_t count) {
    const size_t size = text.size();
    while (count > 0 && pos < size) {
        ++pos;
        while (pos < size && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
            ++pos;
        }
        --count;
    }
    return pos;
}

// Reads "LEN#" at `pos` and returns the body that follows; `pos` ends after the body.
std::string_view read_extra_record(std::string_view text, size_t& pos, const char* owner) {
    // The length is a few digits: a plain loop beats a library search here.
    size_t hash = pos;
    while (hash < text.size() && text[hash] != '#') {
        ++hash;
    }
    if (hash == text.size()) {
        fail(std::string("the extra record of ") + owner + " has no '#'", pos);
    }
    const int32_t length = read_int(text.substr(pos, hash - pos), pos, "extra record length");
    if (length < 0) {
        fail(std::string("the extra record of ") + owner + " has a negative length", pos);
    }
    const size_t body_end = skip_code_points(text, hash + 1, static_cast<size_t>(length));
    pos = body_end;
    return text.substr(hash + 1, body_end - hash - 1);
}

struct RecordFields {
    std::string_view name;
    double start = 0.0;
    double end = 0.0;
    size_t dollar = 0;  // where the fields end
};

// The fields of a node record as written: "name,start,end,nid$", each number as the writer
// puts it. Anything else (signs, spaces, more fields, faults) is left to read_fields.
bool read_fields_fast(std::string_view text, size_t at, RecordFields& fields) {
    const char* p = text.data() + at;
    const char* const stop = text.data() + text.size();
    while (p < stop && !kFieldBytes.stops[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    if (p == stop || *p != ',') {
        return false;
    }
    fields.name = std::string_view(text.data() + at, static_cast<size_t>(p - text.data()) - at);
    for (double* value : {&fields.start, &fields.end}) {
        if (++p < stop && *p == '+') {
            return false;
        }
        const auto result = std::from_chars(p, stop, *value);
        if (result.ec != std::errc() || result.ptr == stop || *result.ptr != ',') {
            return false;
        }
        p = result.ptr;
    }
    ++p;
    const char* const digits = p;
    while (p < stop && *p >= '0' && *p <= '9' && p - digits < 10) {
        ++p;
    }
    if (p == digits || p == stop || *p != '$' || (p - digits == 10 && *digits > '1')) {
        return false;  // no nid, more fields, or a nid that may not fit (the slow path checks)
    }
    fields.dollar = static_cast<size_t>(p - text.data());
    return true;
}

// The fields as the tree reader reads them: split at ",", numbers converted like stod/stoi.
RecordFields read_fields(std::string_view text, size_t at) {
    size_t comma[4] = {0, 0, 0, 0};
    size_t commas = 0;
    size_t dollar = at;
    for (; dollar < text.size(); ++dollar) {
        const auto f = static_cast<unsigned char>(text[dollar]);
        if (kFieldBytes.stops[f]) {
            if (f != ',') {
                break;
            }
            if (commas < 4) {
                comma[commas] = dollar;
            }
            ++commas;
        }
    }
    if (dollar == text.size() || text[dollar] != '$') {
        fail("a node record's fields do not end with '$'", at);
    }
    if (commas < 3) {
        fail("a node record has fewer than four fields", at);
    }
    const size_t nid_end = commas > 3 ? comma[3] : dollar;
    RecordFields fields;
    fields.name = text.substr(at, comma[0] - at);
    fields.start =
        read_double(text.substr(comma[0] + 1, comma[1] - comma[0] - 1), comma[0] + 1, "start");
    fields.end =
        read_double(text.substr(comma[1] + 1, comma[2] - comma[1] - 1), comma[1] + 1, "end");
    read_number(text.substr(comma[2] + 1, nid_end - comma[2] - 1), comma[2] + 1, "nid",
                parse_uint32);
    fields.dollar = dollar;
    return fields;
}

}  // namespace

Profile::Profile(std::string_view text, bool escaped_names) {
    size_t pos = 0;
    scan_header(text, pos);
    scan_nodes(text, pos);
    settle_activities();
    if (escaped_names) {
        unescape_names();
    }
}

void Profile::unescape_names() {
    bool unescaped = false;
    for (std::string_view& name : names_) {
        if (name.find('%') != std::string_view::npos) {
            name = unescaped_names_.emplace_back(unescape_field(name));
            unescaped = true;
        }
    }
    if (!unescaped) {
        return;
    }
    // The writer never gives two names that read back to one, but other texts may ("%41" and
    // "%2541" both read back as "%41"): such names become one name, with the first one's id.
    std::unordered_map<std::string_view, NameId> ids;
    ids.reserve(names_.size());
    std::vector<NameId> id_of(names_.size());
    std::vector<std::string_view> distinct;
    for (size_t i = 0; i < names_.size(); ++i) {
        const auto [it, added] = ids.try_emplace(names_[i], static_cast<NameId>(distinct.size()));
        if (added) {
            distinct.push_back(names_[i]);
        }
        id_of[i] = it->second;
    }
    if (distinct.size() == names_.size()) {
        return;
    }
    for (NameId& id : name_) {
        id = id_of[id];
    }
    names_ = std::move(distinct);
}

void Profile::scan_header(std::string_view text, size_t& pos) {
    if (text.empty() || text[0] != 't') {
        fail("a tree text starts with 't'", 0);
    }
    // Seven fixed fields: "t1^tid", tag, mode, count, depth, monotonic, zin_threshold.
    size_t commas[7];
    size_t from = 0;
    for (size_t& comma : commas) {
        comma = text.find(',', from);
        if (comma == std::string_view::npos) {
            fail("the tree header has fewer than seven commas", text.size());
        }
        from = comma + 1;
    }
    const size_t caret = text.find('^');
    if (caret == std::string_view::npos || caret > commas[0]) {
        fail("the tree header has no '^'", 0);
    }
    if (read_int(text.substr(1, caret - 1), 1, "tree text version") != 1) {
        fail("the tree text version is not 1", 1);
    }
    const char* const what[] = {"mode", "count", "depth", "monotonic"};
    for (int field = 0; field < 4; ++field) {
        const size_t at = commas[field + 1] + 1;
        read_number(text.substr(at, commas[field + 2] - at), at, what[field], parse_uint32);
    }
    const size_t zin_at = commas[5] + 1;
    read_double(text.substr(zin_at, commas[6] - zin_at), zin_at, "zin_threshold");

    pos = commas[6] + 1;
    read_extra_record(text, pos, "the tree");
    if (pos >= text.size() || text[pos] != '%') {
        fail("the tree's extra record is not followed by '%'", pos);
    }
    ++pos;
    header_ = text.substr(0, pos);

    // The root's node text: kind letter, version, "*".
    const size_t star = text.find('*', pos);
    if (star == std::string_view::npos || star == pos) {
        fail("the tree holds no node text", pos);
    }
    if (read_int(text.substr(pos + 1, star - pos - 1), pos + 1, "node text version") != 1) {
        fail("the node text version is not 1", pos + 1);
    }
    pos = star + 1;
}

void Profile::scan_nodes(std::string_view text, size_t pos) {
    if (pos >= text.size() || text[pos] != '[') {
        fail("the node text holds no node record", pos);
    }
    // A written record takes some 40 to 100 bytes; growing past a guess only costs a copy.
    const size_t guess = (text.size() - pos) / 64 + 16;
    for (auto* column : {&name_, &parent_, &subtree_end_, &level_, &extra_}) {
        column->reserve(guess);
    }
    start_.reserve(guess);
    end_.reserve(guess);
    std::unordered_map<std::string_view, NameId> ids;
    std::vector<Index> open;  // records whose "]" has not come yet
    const size_t size = text.size();
    while (pos < size) {
        const char c = text[pos];
        if (c == ']') {
            subtree_end_[open.back()] = static_cast<Index>(name_.size());
            open.pop_back();
            ++pos;
            if (open.empty()) {
                break;  // the root record is complete; anything after it is not read
            }
            continue;
        }
        if (c != '[') {
            fail(std::string("unexpected '") + c + "' between node records", pos);
        }
        if (name_.size() >= kNotActivity) {
            fail("too many node records", pos);
        }
        const size_t fields_at = pos + 1;
        RecordFields fields;
        if (!read_fields_fast(text, fields_at, fields)) {
            fields = read_fields(text, fields_at);
        }
        const std::string_view name = fields.name;
        const double start = fields.start;
        const double end = fields.end;
        const size_t dollar = fields.dollar;
        pos = dollar + 1;
        const std::string_view extra = read_extra_record(text, pos, "a node");

        const auto [it, added] = ids.try_emplace(name, static_cast<NameId>(names_.size()));
        if (added) {
            names_.push_back(name);
        }
        const Index index = static_cast<Index>(name_.size());
        name_.push_back(it->second);
        start_.push_back(start);
        end_.push_back(end);
        parent_.push_back(open.empty() ? kNone : open.back());
        subtree_end_.push_back(kNone);
        level_.push_back(static_cast<uint32_t>(open.size()));
        depth_ = std::max(depth_, static_cast<uint32_t>(open.size()) + 1);
        if (extra.empty()) {
            extra_.push_back(kNone);
        } else {
            extra_.push_back(static_cast<uint32_t>(extras_.size()));
            extras_.push_back(extra);
        }
        open.push_back(index);
    }
    // Records left open at the end of the text need no "]".
    for (const Index index : open) {
        subtree_end_[index] = static_cast<Index>(name_.size());
    }
}

std::string_view Profile::extra(Index i) const {
    return extra_[i] == kNone ? std::string_view() : extras_[extra_[i]];
}

void Profile::settle_activities() {
    const size_t n = name_.size();
    activity_parent_.assign(n, kNotActivity);
    begin_.assign(n, 0.0);
    finish_.assign(n, 0.0);
    self_.assign(n, 0.0);
    std::vector<Index> context(n, kNone);  // nearest activity at or above each node
    std::vector<char> open(n, 0);
    for (Index i = 0; i < n; ++i) {
        const Index up = parent_[i] == kNone ? kNone : context[parent_[i]];
        if (!std::isfinite(start_[i])) {
            context[i] = up;
            continue;
        }
        context[i] = i;
        activity_parent_[i] = up;
        ++activities_;
        begin_[i] = start_[i];
        const bool closed = std::isfinite(end_[i]) && end_[i] >= start_[i];
        finish_[i] = closed ? end_[i] : start_[i];
        open[i] = !closed;
    }
    // An open activity lasts until the latest end below it; children come after their parent
    // in pre-order, so a backward pass sees every child before its parent.
    for (Index i = static_cast<Index>(n); i-- > 0;) {
        const Index up = is_activity(i) ? activity_parent_[i] : kNone;
        if (up != kNone && open[up]) {
            finish_[up] = std::max(finish_[up], finish_[i]);
        }
    }
    // Children are clamped into their parent, parents first.
    for (Index i = 0; i < n; ++i) {
        if (!is_activity(i)) {
            continue;
        }
        const Index up = activity_parent_[i];
        if (up != kNone) {
            begin_[i] = std::min(std::max(begin_[i], begin_[up]), finish_[up]);
            finish_[i] = std::min(std::max(finish_[i], begin_[i]), finish_[up]);
        }
    }
    for (Index i = 0; i < n; ++i) {
        if (is_activity(i)) {
            self_[i] += span(i);
            if (activity_parent_[i] != kNone) {
                self_[activity_parent_[i]] -= span(i);
            }
        }
    }
    // Siblings that overlap (tasks that ran at the same time) leave their parent no self time.
    for (double& value : self_) {
        value = std::max(value, 0.0);
    }
}

std::vector<Index> Profile::top_level() const {
    std::vector<Index> found;
    for (Index i = 0; i < name_.size(); ++i) {
        if (is_activity(i) && activity_parent_[i] == kNone) {
            found.push_back(i);
        }
    }
    return found;
}

bool Profile::activity_bounds(Index from, Index to, double& first, double& last) const {
    first = std::numeric_limits<double>::infinity();
    last = -first;
    bool any = false;
    for (Index i = from; i < to; ++i) {
        if (is_activity(i)) {
            any = true;
            first = std::min(first, begin_[i]);
            last = std::max(last, finish_[i]);
        }
    }
    return any;
}

}  // namespace vorel::analysis
