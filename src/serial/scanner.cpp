#include "serial/scanner.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "serial/numbers.hpp"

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

bool is_stop(char c) { return kStops.stops[static_cast<unsigned char>(c)]; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TextScanner::TextScanner(std::string_view text)
    : data_(text.data()), end_(text.size()), exhausted_(true) {}

TextScanner::TextScanner(TextSource& source, size_t chunk)
    : source_(&source), chunk_(std::max<size_t>(chunk, 64)), exhausted_(false) {
    buffer_.resize(chunk_);
    data_ = buffer_.data();
}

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
        if (!fill(searched + 1)) {
            found = false;
            const std::string_view piece(data_ + pos_, end_ - pos_);
            pos_ = end_;
            return piece;
        }
    }
}

std::string_view TextScanner::code_points(uint64_t count) {
    size_t length = 0;  // bytes taken from pos_ on
    while (count > 0) {
        if (pos_ + length == end_ && !fill(length + 1)) {
            break;
        }
        ++length;  // the code point's first byte, then its continuation bytes
        while ((pos_ + length < end_ || fill(length + 1)) &&
               is_continuation(data_[pos_ + length])) {
            ++length;
        }
        --count;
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
    size_t length = 1;
    while (true) {
        const char* p = data_ + pos_ + length;
        const char* const stop = data_ + end_;
        while (p < stop && !is_stop(*p)) {
            ++p;
        }
        length = static_cast<size_t>(p - (data_ + pos_));
        if (p < stop || !fill(length + 1)) {
            break;
        }
    }
    bytes = std::string_view(data_ + pos_, length);
    pos_ += length;
    return Token::Bytes;
}

bool TextScanner::record_fields(std::string_view& fields) {
    size_t length = 0;
    while (true) {
        const char* p = data_ + pos_ + length;
        const char* const stop = data_ + end_;
        while (p < stop && !is_stop(*p)) {
            ++p;
        }
        length = static_cast<size_t>(p - (data_ + pos_));
        if (p < stop) {
            if (*p != '$' || length == 0) {
                return false;
            }
            fields = std::string_view(data_ + pos_, length);
            pos_ += length + 1;
            return true;
        }
        if (!fill(length + 1)) {
            return false;
        }
    }
}

bool TextScanner::skip_record() {
    uint64_t open = 1;
    while (true) {
        if (pos_ == end_ && !fill(1)) {
            return true;
        }
        const char* p = data_ + pos_;
        const char* const stop = data_ + end_;
        while (p < stop && !is_stop(*p)) {
            ++p;
        }
        pos_ = static_cast<size_t>(p - data_);
        if (p == stop) {
            continue;
        }
        ++pos_;
        if (*p == '[') {
            ++open;
        } else if (*p == ']') {
            if (--open == 0) {
                return true;
            }
        } else {
            bool found = false;
            const std::string_view digits = until('#', found);
            if (!found) {
                return false;
            }
            int32_t length = 0;
            try {
                length = parse_int32(digits);
            } catch (const std::exception&) {
                return false;
            }
            if (length < 0) {
                return false;
            }
            code_points(static_cast<uint64_t>(length));
        }
    }
}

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
        ++header.commas;
    }
    return header;
}

TreeHeadText split_tree_head(std::string_view first) {
    TreeHeadText head;
    const size_t caret = first.find('^');
    head.version =
        first.substr(std::min<size_t>(1, first.size()),
                     caret == std::string_view::npos ? std::string_view::npos : caret - 1);
    if (caret != std::string_view::npos) {
        head.has_caret = true;
        const std::string_view rest = first.substr(caret + 1);
        head.tid = rest.substr(0, rest.find('^'));
    }
    return head;
}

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
