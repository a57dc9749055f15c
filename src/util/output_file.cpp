#include "util/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        ssize_t size = 0;
        while ((size = ::readlink(at.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<size_t>(size) == target.size()) {
            target.resize(target.size() * 2);  // the link changed meanwhile: read it again
        }
        if (size < 0) {
            return at;  // gone meanwhile: opening it tells what is there now
        }
        target.resize(static_cast<size_t>(size));
        at = !target.empty() && target[0] == '/' ? target : folder_of(at) + "/" + target;
    }
    throw OutputError(ELOOP, path);
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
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
