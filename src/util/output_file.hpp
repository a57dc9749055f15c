// A file that a user named as an output, written without destroying what was there; the same
// rule as the package's Python writers (vorel.output).
//
// - A regular file, or a new one, is written to a temporary file in the same directory
//   (".NAME.RANDOM.tmp") with the old file's permission bits (and owner, where the process may
//   give a file away), and renamed over it by commit(). An output that is not committed (an
//   error, an exception unwinding past it) has its temporary file removed: the old file stays
//   whole. A file that may not be written is refused, not replaced; a file of several names
//   (hard links) is replaced under the name written.
// - A symbolic link is followed to its final target, which gets the output by the same rule;
//   the link stays a link.
// - A device, a FIFO or another file that is not regular is opened for writing in place: never
//   created, truncated, removed or replaced.
// - A name for one of the process's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N)
//   is written through that descriptor, where it stands, as writing to it would: `-o
//   /dev/stdout >> log` appends to the log, after the program's own output, instead of
//   replacing the file the shell opened.
//
// Errors are thrown as OutputError: the errno value and the path as the caller named it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vorel {

class OutputError : public std::runtime_error {
public:
    OutputError(int error, const std::string& path);
    int error() const noexcept { return error_; }
    const std::string& path() const noexcept { return path_; }

private:
    int error_;
    std::string path_;
};

class OutputFile {
public:
    // Opens the output `path`: the temporary file beside its target, or the file in place.
    explicit OutputFile(std::string path);
    // Not committed: the temporary file is removed (a file written in place keeps what reached
    // it).
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of `size` bytes, going on after short writes and interruptions.
    void write(const char* data, size_t size);
    // Completes the output: the descriptor closed, then the temporary file renamed over the
    // target. On failure the temporary file is removed and OutputError thrown.
    void commit();
    // Drops the output now, as the destructor would.
    void discard() noexcept;

    int fd() const noexcept { return fd_; }
    // The path as named, for messages.
    const std::string& path() const noexcept { return path_; }
    // The file that commit() makes: the final target of the links that `path` goes through.
    const std::string& target() const noexcept { return target_; }
    // Whether the output is written in place (not a regular file).
    bool in_place() const noexcept { return temporary_.empty(); }

private:
    [[noreturn]] void fail(int error);

    std::string path_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
};

// The final target of the symbolic links that `path` goes through (`path` itself when it is
// not a link); a path that ends at a name that does not exist yet is where the output goes.
// Throws OutputError (ELOOP) for a chain of links that does not end.
std::string resolve_output_path(const std::string& path);

// The descriptor of this process that `path` names through the system's links to them
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1.
int own_descriptor(const std::string& path);

}  // namespace vorel
