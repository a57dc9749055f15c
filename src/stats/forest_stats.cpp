#include "stats/forest_stats.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace vorel {

namespace {

// Closes the descriptor on every way out of load_tpl.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(int error, const std::string& path) {
    throw TemplateFileError(error, std::strerror(error), path);
}

}  // namespace

TemplateFileError::TemplateFileError(int error, std::string reason, std::string path)
    : std::runtime_error(reason + ": " + path),
      error_(error),
      reason_(std::move(reason)),
      path_(std::move(path)) {}

ForestStats::ForestStats() : init_time_us(static_cast<int64_t>(time_us())) {}

void ForestStats::load_tpl(std::string_view path_view) {
    if (path_view.empty()) {
        return;
    }
    if (path_view.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("embedded null byte");
    }
    const std::string path(path_view);
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; such files are refused
    // below anyway. On regular files the flag changes nothing.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        fail(errno, path);
    }
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) {
        fail(errno, path);
    }
    if (S_ISDIR(info.st_mode)) {
        fail(EISDIR, path);
    }
    // Devices, FIFOs and sockets may never end (/dev/zero) or wait for a writer forever.
    if (!S_ISREG(info.st_mode)) {
        throw TemplateFileError(EINVAL, "not a regular file", path);
    }

    // Text mode on this platform translates nothing, so the bytes are kept exactly. The size
    // is only a hint: files under /proc report 0 and still have content.
    std::string content;
    if (info.st_size > 0) {
        content.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            fail(errno, path);
        }
    }
    if (!is_valid_utf8(content)) {
        throw TemplateEncodingError(std::move(content));
    }
    vorel_tpl = std::move(content);
}

}  // namespace vorel
