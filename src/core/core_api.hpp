// The core's entry points for other native modules of the package.
//
// The core keeps process-wide state (the table of interned names, the node pools), so it must
// exist once per process: a second extension that compiled the core in would get its own copies.
// Instead `_vorel` publishes this table through pybind11's shared data under `kCoreApiKey` when
// it is imported, and other modules call the core through it. The key names the layout: change
// it whenever an entry is added, removed or changes its signature.
//
// The functions never throw: a failure is left as the current Python error and reported by a
// false (or null) result, so no C++ exception has to cross the boundary between two shared
// objects. They must be called with the GIL held.
//
// Other modules may read nodes and trees through the core's headers (the inline accessors, the
// walk of walk.hpp), but must not hold, release or rename nodes themselves: that takes the
// core's process-wide state, so it goes through this table.
//
// A recorder that keeps up with the program interns each name once (`intern_name`), keeps the
// handle, and then opens and closes activities with `discover_interned` and `finish_top`: no
// string, dictionary or hash per event, only the node and its cell from the pools.
#pragma once

#include <string>
#include <string_view>

#include "core/tree.hpp"

namespace vorel {

inline constexpr const char* kCoreApiKey = "vorel.core_api.v5";

struct CoreApi {
    // Tree::discover and Tree::finish; `extra` is a borrowed dictionary.
    bool (*discover)(Tree& tree, std::string_view name, double value, PyObjectRef extra) noexcept;
    bool (*finish)(Tree& tree, std::string_view name, double value, PyObjectRef extra) noexcept;

    // A handle on the interned name of these bytes, held by the caller until it gives it back
    // with `release_name`. Null with RuntimeError "name cannot contain comma" set for a name
    // that nodes cannot bear.
    const Name* (*intern_name)(std::string_view bytes) noexcept;
    void (*release_name)(const Name* name) noexcept;

    // Tree::discover with an interned name. `extra` is a borrowed dictionary the node keeps, or
    // null: the node then gets a dictionary of its own when one is first asked for.
    bool (*discover_interned)(Tree& tree, const Name* name, double value,
                              PyObjectRef extra) noexcept;
    // Tree::finish of the stack's top, whatever its name, with nothing to merge: closes it at
    // `value` or, in concise mode, drops it as a zero-span leaf. RuntimeError on an empty stack.
    bool (*finish_top)(Tree& tree, double value) noexcept;

    // Gives the node this name, as the `name` property does (no check).
    bool (*rename_node)(Node& node, std::string_view name) noexcept;
    // The node's Python object (a new reference), the one it already has or a new one.
    PyObjectRef (*node_object)(Node& node) noexcept;

    // One more holder of the node, for a module that keeps nodes between calls (OverflowError
    // when the node has as many as it can count), and letting go of it again.
    bool (*retain_node)(Node& node) noexcept;
    void (*release_node)(Node& node) noexcept;

    // The tree text of `tree` into `out` (replacing what it held), with the errors of
    // serialize_tree_.
    bool (*write_tree)(const Tree& tree, std::string& out) noexcept;
    // The Tree object read from a tree text (a new reference), or null with the error that
    // deserialize_tree_ raises for that text.
    PyObjectRef (*read_tree)(std::string_view text) noexcept;
};

// The core's entries; `node_object` and `read_tree`, which need the bindings, are null here and
// filled in by the module before it publishes the table.
const CoreApi& core_api();

}  // namespace vorel
