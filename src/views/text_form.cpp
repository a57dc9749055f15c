/*
 * Builds one-line summaries of nodes and trees on top of a printf-style formatter that runs twice,
 * first to measure the text and then to write it.
 */
#include "views/text_form.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace vorel {

std::string format_string(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    // Measuring uses up the list it reads, so it gets a copy and `args` stays fresh for the
    // writing pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        throw std::runtime_error("Error during formatting.");
    }
    std::string text(static_cast<size_t>(length), '\0');
    // C++17 strings own length + 1 bytes, the terminator included.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

std::string node_text_form(const Node& node) {
    const double span = node.end - node.start;
    // A node with both bounds at +inf has a NaN span, which is not equal to 0, so it takes the
    // long form below.
    if (span == 0) {
        return format_string("[\U0001F535 n=%s]", node.name_c_str());
    }
    const char* format = !node.has_children() ? "[\U0001F341 n=%s,s=%.2f,e=%.2f,x=%ld,c=%ld]"
                                              : "[\U0001F7E2 n=%s,s=%.2f,e=%.2f,x=%ld,c=%ld]";
    return format_string(format, node.name_c_str(), node.start, node.end,
                         static_cast<long>(node.extra.size()),
                         static_cast<long>(node.child_count()));
}

std::string tree_text_form(const Tree& tree) {
    // Variadic arguments are not converted to match the format, hence the casts to the int that %d
    // reads.
    return format_string("(\U0001F333 id=%s,c=%d,x=%d,d=%d,m=%d,o=%d)", tree.tid.c_str(),
                         tree.count, static_cast<int>(tree.extra.size()),
                         static_cast<int>(tree.depth), tree.mode, tree.monotonic ? 1 : 0);
}

}  // namespace vorel
