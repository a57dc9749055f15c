// Unit tests of conversions that Python reaches only through whole recordings or texts: counter
// ticks to nanoseconds, the glob patterns of --include and --exclude, and the number readers of
// the text formats. .ci/run builds it with the sources it tests and runs it (stage
// native-tests). It prints each failed check and exits with status 1 when any failed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "serial/numbers.hpp"
#include "tracer/record/clock.hpp"
#include "tracer/record/glob.hpp"

namespace {

int g_failures = 0;
int g_checks = 0;

void check(bool ok, const std::string& what, int line) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        std::printf("line %d: %s\n", line, what.c_str());
    }
}

#define CHECK(condition, what) check((condition), (what), __LINE__)

// ---------------------------------------------------------------------------------------------
// Ticks to nanoseconds

using u128 = unsigned __int128;
using vorel::tracer::ClockReading;
using vorel::tracer::TickScale;

// floor(ticks * span_ns / span_ticks), what ns_after promises, or -1 past int64.
int64_t expected_ns(uint64_t ticks, uint64_t span_ticks, uint64_t span_ns) {
    const u128 value = u128(ticks) * span_ns / span_ticks;
    return value > u128(INT64_MAX) ? -1 : static_cast<int64_t>(value);
}

std::string u64_text(uint64_t value) { return std::to_string(value); }

void test_tick_scale() {
    vorel::tracer::g_ticks_from_tsc = true;  // scales built from here on convert
    // (ticks, nanoseconds) between the two readings of a recording: counters faster and slower
    // than 1 GHz, exactly 1 GHz, runs of a second to a year, and readings that went nowhere.
    const struct {
        uint64_t span_ticks;
        uint64_t span_ns;
    } spans[] = {
        {3'000'000'000ull, 1'000'000'000ull},          // 3 GHz for a second
        {2'899'999'997ull, 1'000'000'011ull},          // an odd rate
        {1'000'000'000ull, 1'000'000'000ull},          // 1 GHz
        {24'000'000ull, 1'000'000'000ull},             // 24 MHz, a timer slower than 1 GHz
        {19'200'000ull * 3600, 3'600'000'000'000ull},  // 19.2 MHz for an hour
        {1, 1'000'000'000ull},                         // one tick in a second
        {3'500'000'000ull * 31'536'000ull, 31'536'000'000'000'000ull},  // 3.5 GHz for a year
        {1'000'000ull, 0},                                              // no time passed
    };
    std::mt19937_64 random(20);
    for (const auto& span : spans) {
        const ClockReading first{1'000'000, 5'000'000};
        const ClockReading second{first.ticks + static_cast<int64_t>(span.span_ticks),
                                  first.ns + static_cast<int64_t>(span.span_ns)};
        const TickScale scale(first, second);
        const std::string name =
            "span " + u64_text(span.span_ticks) + " ticks / " + u64_text(span.span_ns) + " ns";
        CHECK(scale.ns_after(0) == 0, name + ": 0 ticks");
        CHECK(scale.ns_after(-5) == 0, name + ": negative ticks");
        CHECK(scale.ns_after(static_cast<int64_t>(span.span_ticks)) ==
                  static_cast<int64_t>(span.span_ns),
              name + ": exact at the second reading");
        // Small counts, counts around the span and far past it, and the largest counts whose
        // nanoseconds still fit int64.
        uint64_t ticks[64];
        size_t n = 0;
        for (uint64_t t = 1; t < 8; ++t) {
            ticks[n++] = t;
        }
        ticks[n++] = span.span_ticks - 1;
        ticks[n++] = span.span_ticks + 1;
        ticks[n++] = span.span_ticks * 7 + 3;
        const uint64_t largest =
            span.span_ns == 0
                ? uint64_t{INT64_MAX}
                : static_cast<uint64_t>(std::min<u128>(
                      u128(INT64_MAX) * span.span_ticks / span.span_ns, u128(INT64_MAX)));
        for (uint64_t back = 0; back < 4; ++back) {
            ticks[n++] = largest - back;
        }
        while (n < sizeof ticks / sizeof ticks[0]) {
            ticks[n++] = random() % (largest + 1);
        }
        int64_t previous = 0;
        uint64_t previous_ticks = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t t = ticks[i];
            const int64_t got = scale.ns_after(static_cast<int64_t>(t));
            const int64_t want = expected_ns(t, span.span_ticks, span.span_ns);
            CHECK(got == want, name + ": " + u64_text(t) + " ticks gave " + std::to_string(got) +
                                   " ns, not " + std::to_string(want));
            if (i > 0 && t >= previous_ticks) {
                CHECK(got >= previous, name + ": later ticks, earlier nanoseconds");
            }
            previous = got;
            previous_ticks = t;
        }
    }
    // Past the largest count whose nanoseconds fit, the result stays at the int64 maximum
    // instead of wrapping to a negative time.
    const TickScale slow(ClockReading{0, 0}, ClockReading{24'000'000, 1'000'000'000});
    CHECK(slow.ns_after(INT64_MAX) == INT64_MAX, "the largest count of a slow counter");
    CHECK(slow.ns_after(INT64_MAX / 41) == INT64_MAX, "a count just past what fits");

    vorel::tracer::g_ticks_from_tsc = false;  // on the monotonic clock, ticks are nanoseconds
    const TickScale identity(ClockReading{7, 7}, ClockReading{9, 9});
    CHECK(identity.ns_after(123456789) == 123456789, "monotonic ticks are nanoseconds");
}

// ---------------------------------------------------------------------------------------------
// Glob patterns, as Python's fnmatch.fnmatchcase matches them (characters, not bytes)

void test_glob() {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*", "", true},
        {"*", "abc", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},
        {"a*", "a", true},
        {"*c", "c", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"**", "x", true},
        {"*a", "aaa", true},
        {"*ab", "aab", true},
        {"a*a*a", "aaa", true},
        {"a*a*a", "aa", false},
        {"?", "a", true},
        {"?", "", false},
        {"??", "a", false},
        {"a?c", "abc", true},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[!abc]", "d", true},
        {"[!abc]", "a", false},
        {"[a-z]", "m", true},
        {"[a-z]", "M", false},
        {"[!a-z]", "M", true},
        {"[]]", "]", true},
        {"[]a]", "a", true},
        {"[!]]", "]", false},
        {"[!]]", "x", true},
        {"[a-]", "-", true},
        {"[a-]", "b", false},
        {"[-a]", "-", true},
        {"[*]", "*", true},
        {"[?]", "?", true},
        {"[?]", "a", false},
        // a "[" without its "]" is a plain "["
        {"[", "[", true},
        {"a[b", "a[b", true},
        {"[abc", "[abc", true},
        {"[abc", "a", false},
        {"[!]", "[!]", true},
        // the names of a recording
        {"mod:*", "mod:f", true},
        {"mod:*", "modx:f", false},
        {"*:main", "pkg.mod:main", true},
        {"*test*", "pkg.tests.x", true},
        {"pkg.*:Class.*", "pkg.mod:Class.method", true},
        {"gc:collect(?)", "gc:collect(2)", true},
        // a character beyond ASCII is one character, however many bytes it takes
        {"mod:caf?", "mod:caf\xC3\xA9", true},
        {"mod:caf??", "mod:caf\xC3\xA9", false},
        {"?", "\xF0\x9F\x8C\xB3", true},
        {"*?", "\xE2\x82\xAC", true},
        {"*??", "\xE2\x82\xAC", false},
        {"[\xC3\xA9\xC3\xA8]", "\xC3\xA8", true},
        {"[\xC3\xA9\xC3\xA8]", "\xC3\xA0", false},
        {"[!\xC3\xA9]", "\xC3\xA8", true},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // [à-ÿ] holds é
        {"[a-z]", "\xC3\xA9", false},
        {"*\xC3\xA9", "caf\xC3\xA9", true},
        {"caf\xC3\xA9", "caf\xC3\xA8", false},
    };
    for (const auto& c : cases) {
        const bool got = vorel::tracer::glob_match(c.pattern, c.name);
        CHECK(got == c.matches, std::string("glob '") + c.pattern + "' on '" + c.name + "' gave " +
                                    (got ? "a match" : "no match"));
    }
}

// ---------------------------------------------------------------------------------------------
// Number readers of the formats: stoi, stoll and stod rules with fixed messages

template <class Parse>
std::string outcome(Parse parse, std::string_view text) {
    try {
        return "= " + parse(text);
    } catch (const std::invalid_argument& error) {
        return std::string("invalid: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("range: ") + error.what();
    }
}

std::string double_text(double value) {
    std::string out;
    vorel::append_double(out, value);
    return out;
}

void test_numbers() {
    const auto int32 = [](std::string_view t) { return std::to_string(vorel::parse_int32(t)); };
    const auto uint32 = [](std::string_view t) { return std::to_string(vorel::parse_uint32(t)); };
    const auto int64 = [](std::string_view t) { return std::to_string(vorel::parse_int64(t)); };
    const auto real = [](std::string_view t) { return double_text(vorel::parse_double(t)); };
    const struct {
        const char* kind;
        std::string (*parse)(std::string_view);
        std::string_view text;
        const char* want;
    } cases[] = {
        {"int32", +int32, "12", "= 12"},
        {"int32", +int32, " \t+12abc", "= 12"},
        {"int32", +int32, "-0", "= 0"},
        {"int32", +int32, "007", "= 7"},
        {"int32", +int32, "2147483647", "= 2147483647"},
        {"int32", +int32, "-2147483648", "= -2147483648"},
        {"int32", +int32, "2147483648", "range: stoi argument out of range"},
        {"int32", +int32, "99999999999999999999999", "range: stoi argument out of range"},
        {"int32", +int32, "", "invalid: invalid stoi argument"},
        {"int32", +int32, "+", "invalid: invalid stoi argument"},
        {"int32", +int32, "+-1", "invalid: invalid stoi argument"},
        {"int32", +int32, "x1", "invalid: invalid stoi argument"},
        {"int32", +int32,
         std::string_view("1\0"
                          "2",
                          3),
         "= 1"},
        {"uint32", +uint32, "-1", "= 4294967295"},
        {"uint32", +uint32, "4294967295", "= 4294967295"},
        {"uint32", +uint32, "4294967296", "range: stoi argument out of range"},
        {"uint32", +uint32, "-2147483648", "= 2147483648"},
        {"uint32", +uint32, "-2147483649", "range: stoi argument out of range"},
        {"int64", +int64, "9223372036854775807", "= 9223372036854775807"},
        {"int64", +int64, "-9223372036854775808", "= -9223372036854775808"},
        {"int64", +int64, "9223372036854775808", "range: stoll argument out of range"},
        {"int64", +int64, "-9223372036854775809", "range: stoll argument out of range"},
        {"int64", +int64, "12abc", "= 12"},
        {"int64", +int64, "abc", "invalid: invalid stoll argument"},
        {"double", +real, "1.5", "= 1.5"},
        {"double", +real, "  -2.5e3x", "= -2500.0"},
        {"double", +real, "1e-07", "= 1e-07"},
        {"double", +real, "1e+16", "= 1e+16"},
        {"double", +real, "inf", "= inf"},
        {"double", +real, "-inf", "= -inf"},
        {"double", +real, "Infinity", "= inf"},
        {"double", +real, "nan", "= nan"},
        {"double", +real, "-nan", "= nan"},
        {"double", +real, "-0.0", "= -0.0"},
        {"double", +real, "0x1p3", "= 8.0"},
        {"double", +real, "0x", "= 0.0"},
        {"double", +real, ".5", "= 0.5"},
        {"double", +real, "5.", "= 5.0"},
        {"double", +real, "1.7976931348623157e308", "= 1.7976931348623157e+308"},
        {"double", +real, "1e308", "= 1e+308"},
        {"double", +real, "4.9e-324", "= 5e-324"},  // the smallest subnormal reads
        {"double", +real, "1e309", "range: stod argument out of range"},
        {"double", +real, "-1e309", "range: stod argument out of range"},
        {"double", +real, "1e-400", "range: stod argument out of range"},
        {"double", +real, "0e-400", "= 0.0"},
        {"double", +real, "", "invalid: invalid stod argument"},
        {"double", +real, ".", "invalid: invalid stod argument"},
        {"double", +real, "e5", "invalid: invalid stod argument"},
        {"double", +real, "--1", "invalid: invalid stod argument"},
        {"double", +real, "+-1", "invalid: invalid stod argument"},
        {"double", +real, "zz", "invalid: invalid stod argument"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.parse, c.text);
        CHECK(got == c.want, std::string(c.kind) + " of '" + std::string(c.text) + "' gave '" +
                                 got + "', not '" + c.want + "'");
    }
    // Every finite double written reads back to itself.
    std::mt19937_64 random(3);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = double_text(value);
        const double back = vorel::parse_double(text);
        CHECK(std::memcmp(&back, &value, sizeof value) == 0,
              "the double " + text + " does not read back");
    }
}

}  // namespace

int main() {
    test_tick_scale();
    test_glob();
    test_numbers();
    std::printf("%d of %d checks failed\n", g_failures, g_checks);
    return g_failures == 0 ? 0 : 1;
}
