#include "serial/pickle.hpp"

#include <stdexcept>

#include "stats/forest_stats.hpp"

namespace vorel {

std::string write_forest_text(const ForestStats&) { throw std::runtime_error("not built yet"); }
ForestStats read_forest_text(std::string_view) { throw std::runtime_error("not built yet"); }

}  // namespace vorel
