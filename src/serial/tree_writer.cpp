#include "serial/tree_writer.hpp"

#include <cstring>

namespace vorel {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

// Mostly the nanoseconds' own digits: from 1e-4 s (below it repr() takes the exponent form) to
// 2^52 ns (52 days; 2^52 is exact as a double, and doubles there are less than 1 ns apart), the
// double nearest to a whole number of nanoseconds is nearer to it than to any other decimal of
// as few digits, so those digits are the shortest that read back to it. Elsewhere, repr()'s
// rule in full.
char* put_seconds_of_ns(char* out, int64_t ns) {
    constexpr int64_t kFrom = 100000;
    constexpr int64_t kTo = int64_t(1) << 52;
    if (ns < kFrom || ns >= kTo) {
        std::string text;
        append_double(text, static_cast<double>(ns) / 1e9);
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    char digits[32];
    char* const end = digits + sizeof digits;
    char* p = end;
    auto whole = static_cast<uint64_t>(ns / 1000000000);
    auto fraction = static_cast<uint32_t>(ns % 1000000000);
    if (fraction == 0) {
        *--p = '0';
    } else {
        // Nine digits, two at a time, then the zeros at the end dropped.
        char nine[10];
        nine[0] = static_cast<char>('0' + fraction / 100000000);
        uint32_t rest = fraction % 100000000;
        for (int at = 7; at >= 1; at -= 2) {
            std::memcpy(nine + at, kDigitPairs + 2 * (rest % 100), 2);
            rest /= 100;
        }
        int used = 9;
        while (nine[used - 1] == '0') {
            --used;
        }
        p -= used;
        std::memcpy(p, nine, static_cast<size_t>(used));
    }
    *--p = '.';
    while (whole >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (whole % 100), 2);
        whole /= 100;
    }
    if (whole >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * whole, 2);
    } else {
        *--p = static_cast<char>('0' + whole);
    }
    const auto size = static_cast<size_t>(end - p);
    std::memcpy(out, p, size);
    return out + size;
}

void TreeWriter::tree_fields(std::string_view tid, std::string_view tag, int32_t mode,
                             int32_t count, uint32_t depth, bool monotonic, double zin_threshold) {
    out_ += "t1^";
    out_ += tid;
    out_ += ',';
    out_ += tag;
    out_ += ',';
    append_int(out_, mode);
    out_ += ',';
    append_int(out_, count);
    out_ += ',';
    append_uint(out_, depth);
    out_ += monotonic ? ",1," : ",0,";
    append_double(out_, zin_threshold);
    out_ += ',';
    spill();
}

void TreeWriter::open(std::string_view name, double start, double end, uint32_t nid) {
    out_ += '[';
    out_ += name;
    out_ += ',';
    append_double(out_, start);
    out_ += ',';
    append_double(out_, end);
    out_ += ',';
    append_uint(out_, nid);
    out_ += '$';
    spill();
}

void TreeWriter::open_ns(std::string_view name, int64_t start_ns, int64_t end_ns, uint32_t nid) {
    // Written in place: the recorder writes millions of these.
    const size_t before = out_.size();
    out_.resize(before + name.size() + 2 * 32 + 24);
    char* at = &out_[before];
    *at++ = '[';
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = ',';
    at = put_seconds_of_ns(at, start_ns);
    *at++ = ',';
    at = put_seconds_of_ns(at, end_ns);
    *at++ = ',';
    if (nid == 0) {
        *at++ = '0';
    } else {
        std::string digits;
        append_uint(digits, nid);
        std::memcpy(at, digits.data(), digits.size());
        at += digits.size();
    }
    *at++ = '$';
    out_.resize(static_cast<size_t>(at - out_.data()));
    spill();
}

void TreeWriter::extra(std::string_view body, size_t chars) {
    if (chars == 0 && body.empty()) {
        out_ += "0#";
    } else {
        append_uint(out_, chars);
        out_ += '#';
        out_ += body;
    }
    spill();
}

void TreeWriter::close(size_t count) {
    out_.append(count, ']');
    spill();
}

void TreeWriter::flush() {
    if (deliver_ && !out_.empty()) {
        // A chunk is handed on once, also when `deliver` throws.
        try {
            deliver_(out_);
        } catch (...) {
            out_.clear();
            throw;
        }
        out_.clear();
    }
}

}  // namespace vorel
