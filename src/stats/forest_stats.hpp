// ForestStats: the statistics record a caller keeps beside a collection of trees.
//
// A plain record: the module never updates the counters, reads the switches or interprets the
// template; callers maintain them through the Python properties. The field order is the order
// of the forest text, so keep it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vorel {

struct ForestStats {
    int64_t init_time_us;  // creation time, microseconds since the Unix epoch (wall clock)
    int64_t dio_bytes_r = 0;
    int64_t dio_bytes_w = 0;
    int64_t sio_bytes_r = 0;
    int64_t sio_bytes_w = 0;
    int64_t nio_bytes_r = 0;
    int64_t nio_bytes_w = 0;
    int64_t overhead_us = 0;
    bool enabled = false;
    bool attach_timestamp = false;
    std::string vorel_tpl;
    bool fast_fail = false;

    // Stamps `init_time_us` with the wall clock; everything else starts cleared.
    ForestStats();

    // Replaces `vorel_tpl` by the whole content of the file at `path` (bytes unchanged).
    // An empty path does nothing. When the file cannot be read, TemplateFileError is thrown
    // and `vorel_tpl` keeps its value: silently emptying it would lose the previous template
    // and report success for a failure. A path holding a NUL byte would name a different file
    // to the operating system, so it is refused with std::invalid_argument. A file that is
    // not UTF-8 is refused with TemplateEncodingError, and `vorel_tpl` keeps its value too: the
    // template must turn into a str (the property, the forest text).
    void load_tpl(std::string_view path);

    int64_t get_dio_bytes_r() const { return dio_bytes_r; }
    int64_t get_dio_bytes_w() const { return dio_bytes_w; }
    int64_t get_sio_bytes_r() const { return sio_bytes_r; }
    int64_t get_sio_bytes_w() const { return sio_bytes_w; }
    int64_t get_nio_bytes_r() const { return nio_bytes_r; }
    int64_t get_nio_bytes_w() const { return nio_bytes_w; }
};

// Why a template file could not be read: `error` is the errno value naming the cause and
// `reason` its text, so the bindings can raise the matching OSError subclass for `path`.
class TemplateFileError : public std::runtime_error {
public:
    TemplateFileError(int error, std::string reason, std::string path);

    int error() const { return error_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }

private:
    int error_;
    std::string reason_;
    std::string path_;
};

// A template file whose bytes are not UTF-8; `content` holds them, so that the bindings can
// raise the interpreter's own UnicodeDecodeError for them.
class TemplateEncodingError : public std::invalid_argument {
public:
    explicit TemplateEncodingError(std::string content)
        : std::invalid_argument("the template file is not UTF-8"), content_(std::move(content)) {}

    const std::string& content() const { return content_; }

private:
    std::string content_;
};

}  // namespace vorel
