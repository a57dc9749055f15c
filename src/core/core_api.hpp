// The core's entry points for other native modules of the package.
//
// The core keeps process-wide state (the structure epoch, the walk ids), so it must exist once
// per process: a second extension that compiled the core in would get its own copies and walks
// would miss its changes. Instead `_vorel` publishes this table through pybind11's shared data
// under `kCoreApiKey` when it is imported, and other modules call the core through it. The key
// names the layout: change it whenever an entry is added, removed or changes its signature.
//
// The functions never throw: a failure is left as the current Python error and reported by a
// false result, so no C++ exception has to cross the boundary between two shared objects. They
// must be called with the GIL held.
#pragma once

#include <string>

#include "core/tree.hpp"

namespace vorel {

inline constexpr const char* kCoreApiKey = "vorel.core_api.v2";

struct CoreApi {
    // Tree::discover and Tree::finish; `extra` is a borrowed dictionary.
    bool (*discover)(Tree& tree, const std::string& name, double value, PyObjectRef extra) noexcept;
    bool (*finish)(Tree& tree, const std::string& name, double value, PyObjectRef extra) noexcept;
};

// The table `_vorel` publishes; lives as long as the process.
const CoreApi& core_api();

}  // namespace vorel
