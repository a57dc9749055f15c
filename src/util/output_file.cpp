#include "util/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace vorel {

namespace {

// Links followed before giving up, as the system does for a path (its own limit is 40).
constexpr int kMaxLinks = 40;

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string random_part() {
    std::random_device device;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(device()),
                  static_cast<unsigned>(device()));
    return std::string(text, 12);
}

// One step along a chain of links: `at` becomes what the link `at` points to (a relative target
// taken from the link's folder). False, `at` unchanged, when the link is gone meanwhile.
bool follow_link(std::string& at, off_t size_hint) {
    std::string target(static_cast<size_t>(size_hint > 0 ? size_hint : 255) + 1, '\0');
    ssize_t size = 0;
    while ((size = ::readlink(at.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<size_t>(size) == target.size()) {
        target.resize(target.size() * 2);  // the link changed meanwhile: read it again
    }
    if (size < 0) {
        return false;
    }
    target.resize(static_cast<size_t>(size));
    at = !target.empty() && target[0] == '/' ? target : folder_of(at) + "/" + target;
    return true;
}

bool all_digits(const std::string& text, size_t from, size_t to) {
    if (from >= to) {
        return false;
    }
    for (size_t at = from; at < to; ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return false;
        }
    }
    return true;
}

// Whether `folder` is the process's table of descriptors: /proc/PID/fd or /proc/PID/task/TID/fd
// (what /proc/self/fd and /proc/thread-self/fd are), once its links are followed.
bool is_descriptor_folder(const std::string& folder) {
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    const std::string path(real);
    std::free(real);
    const std::string own = "/proc/" + std::to_string(::getpid());
    if (path == own + "/fd") {
        return true;
    }
    const std::string task = own + "/task/";
    const std::string fd = "/fd";
    return path.size() > task.size() + fd.size() && path.compare(0, task.size(), task) == 0 &&
           path.compare(path.size() - fd.size(), fd.size(), fd) == 0 &&
           all_digits(path, task.size(), path.size() - fd.size());
}

}  // namespace

OutputError::OutputError(int error, const std::string& path)
    : std::runtime_error("cannot write " + path + ": " + std::strerror(error)),
      error_(error),
      path_(path) {}

std::string resolve_output_path(const std::string& path) {
    std::string at = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info;
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            // A link into a process's descriptors (/dev/stdout to a pipe) leads to no path, while
            // the system follows it: the file is the link's.
            struct stat followed;
            if (at != path && ::lstat(at.c_str(), &info) != 0 && errno == ENOENT &&
                ::stat(path.c_str(), &followed) == 0) {
                return path;
            }
            return at;
        }
        if (!follow_link(at, info.st_size)) {
            return at;  // gone meanwhile: opening it tells what is there now
        }
    }
    throw OutputError(ELOOP, path);
}

int own_descriptor(const std::string& path) {
    constexpr size_t kMaxDigits = 9;  // below INT_MAX, and far above any descriptor
    std::string at = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info;
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return -1;
        }
        const std::string name = name_of(at);
        if (name.size() <= kMaxDigits && all_digits(name, 0, name.size()) &&
            is_descriptor_folder(folder_of(at))) {
            return std::stoi(name);
        }
        if (!follow_link(at, info.st_size)) {
            return -1;
        }
    }
    return -1;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    const int descriptor = own_descriptor(path_);
    if (descriptor >= 0) {
        // One of the process's own descriptors: written through it, where it stands, never
        // truncated or replaced (the file behind it was opened by someone else, the shell).
        target_ = path_;
        fd_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            fail(errno);
        }
        return;
    }
    target_ = resolve_output_path(path_);
    struct stat old;
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        fail(errno);
    }
    if (exists && S_ISDIR(old.st_mode)) {
        fail(EISDIR);
    }
    if (exists && !S_ISREG(old.st_mode)) {
        // A device or a FIFO: written where it is, never created, truncated or replaced.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            fail(errno);
        }
        return;
    }
    if (exists && ::access(target_.c_str(), W_OK) != 0) {
        // A file that may not be written is not replaced either: a rename would get past the
        // permissions that keep it.
        fail(errno);
    }
    const std::string prefix = folder_of(target_) + "/." + name_of(target_) + ".";
    for (int attempt = 0; fd_ < 0; ++attempt) {
        std::string temporary = prefix + random_part() + ".tmp";
        // A new file gets the permissions that creating it would give (the mask applies); the
        // replacement of an old one starts private and then takes the old one's.
        fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     exists ? 0600 : 0666);
        if (fd_ >= 0) {
            temporary_ = std::move(temporary);
        } else if (errno != EEXIST || attempt == 100) {
            fail(errno);
        }
    }
    if (exists) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Only a privileged process may give a file away; others keep it as theirs.
            [[maybe_unused]] const int given = ::fchown(fd_, old.st_uid, old.st_gid);
        }
        // On failure the file keeps its private permissions; nothing worse.
        [[maybe_unused]] const int changed = ::fchmod(fd_, old.st_mode & 07777);
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::write(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void OutputFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        fail(errno);
    }
    if (!temporary_.empty()) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            fail(errno);
        }
        temporary_.clear();
    }
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void OutputFile::fail(int error) {
    discard();
    throw OutputError(error, path_);
}

}  // namespace vorel
