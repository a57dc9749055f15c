#include "views/dot.hpp"

#include <stdexcept>

namespace vorel {

std::string to_dot_string(const Tree&, const std::string&) {
    throw std::runtime_error("to_dot_string: not built yet");
}

}  // namespace vorel
