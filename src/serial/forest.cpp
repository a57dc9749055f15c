// The forest text: "f1^" and the twelve fields of a ForestStats record, in declared order,
// separated by U+1F183.
#include "serial/pickle.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "serial/numbers.hpp"
#include "stats/forest_stats.hpp"

namespace vorel {

namespace {

// U+1F183 NEGATIVE SQUARED LATIN CAPITAL LETTER T in UTF-8.
constexpr std::string_view kFieldSeparator = "\xF0\x9F\x86\x83";
constexpr size_t kFieldCount = 12;

void append_switch(std::string& out, bool value) { out += value ? '1' : '0'; }

}  // namespace

std::string write_forest_text(const ForestStats& stats) {
    // The template is written unescaped, so a separator inside it would shift every field
    // after it when read back: refuse instead of writing a text that reads back wrong.
    if (stats.vorel_tpl.find(kFieldSeparator) != std::string::npos) {
        throw std::invalid_argument("vorel_tpl cannot contain \xF0\x9F\x86\x83");
    }
    const int64_t counters[] = {stats.init_time_us, stats.dio_bytes_r, stats.dio_bytes_w,
                                stats.sio_bytes_r,  stats.sio_bytes_w, stats.nio_bytes_r,
                                stats.nio_bytes_w,  stats.overhead_us};
    std::string out;
    out.reserve(3 + 8 * 20 + 3 + stats.vorel_tpl.size() + (kFieldCount - 1) * 4);
    out += "f1^";
    for (int64_t counter : counters) {
        append_int(out, counter);
        out += kFieldSeparator;
    }
    append_switch(out, stats.enabled);
    out += kFieldSeparator;
    append_switch(out, stats.attach_timestamp);
    out += kFieldSeparator;
    out += stats.vorel_tpl;
    out += kFieldSeparator;
    append_switch(out, stats.fast_fail);
    return out;
}

ForestStats read_forest_text(std::string_view text) {
    // What stands before the first "^" (kind letter and version) is not examined.
    const size_t caret = text.find('^');
    if (caret == std::string_view::npos) {
        throw std::invalid_argument("forest text has no \"^\"");
    }
    const std::vector<std::string_view> fields =
        split_string(text.substr(caret + 1), kFieldSeparator, std::numeric_limits<int32_t>::max());
    // A truncated text must not be read past its last field.
    if (fields.size() < kFieldCount) {
        throw std::invalid_argument("forest text has " + std::to_string(fields.size()) +
                                    " fields, 12 needed");
    }
    ForestStats stats;
    int64_t* const counters[] = {&stats.init_time_us, &stats.dio_bytes_r, &stats.dio_bytes_w,
                                 &stats.sio_bytes_r,  &stats.sio_bytes_w, &stats.nio_bytes_r,
                                 &stats.nio_bytes_w,  &stats.overhead_us};
    for (size_t i = 0; i < 8; ++i) {
        *counters[i] = parse_int64(fields[i]);
    }
    stats.enabled = parse_int32(fields[8]) != 0;
    stats.attach_timestamp = parse_int32(fields[9]) != 0;
    stats.vorel_tpl.assign(fields[10]);
    stats.fast_fail = parse_int32(fields[11]) != 0;
    return stats;
}

}  // namespace vorel
