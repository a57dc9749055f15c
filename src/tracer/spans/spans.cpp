// Activities opened and closed by span() and traced(), each thread and asyncio task nesting its
// own in a tree they share.
//
// A tree has one stack of open activities. Threads and tasks that share the tree take turns on
// it, so between two steps it holds the activities of whichever stepped last: the live stack.
// Each context (a thread or an asyncio task, as contextvars define them) keeps the activities it
// has open as a chain of OpenSpan entries, innermost first, across trees. An entry never changes
// once made, except for being marked closed, so a chain may be shared.
//
// Where a context keeps its chain depends on what it is:
// - A context entered with Context.run (an asyncio task's step, a callback of the event loop)
//   sets a context variable to its innermost entry at each opening. A task copies its creator's
//   context when it is made, and with it the chain: it starts inside the activities open where
//   it was created.
// - A thread's own context (the one current when no Context.run is active) keeps a Holder of its
//   own in that variable, set once, whose innermost entry is updated in place. Setting a context
//   variable costs more than the rest of an opening, and plain code runs there. A context copied
//   from it starts inside the activities open in it when the copy first opens one (for a task
//   made by code outside the event loop: when it first runs).
//
// An activity opens under the innermost activity open in its own context in that tree (`within`)
// and closes as its own. In the common case the live stack is that context's: it ends with that
// activity, at its depth, and the core's discover/finish run on it directly. Otherwise the
// context's own stack (its view) is put in place for the moment of the core's call, and the live
// stack is put back afterwards. A view holds the context's own activities at their depths, and
// below and between them the live stack's activities that these helpers did not open (those of
// Tree.discover called directly, and the root). Views go through the tree's `stk` property:
// nodes are held only through the core's table, and the case is rare.
//
// Every open entry is also listed per tree, so that a context with nothing open in a tree can
// tell which activities on the live stack belong to other contexts, and start below them.
#include "tracer/spans/spans.hpp"

#include "tracer/cpython/interpreter.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_api.hpp"
#include "core/tree.hpp"

namespace vorel::tracer {

namespace py = pybind11;

namespace {

using Stack = std::decay_t<decltype(std::declval<Tree&>().stk)>;

const CoreApi* g_core = nullptr;
PyTypeObject* g_tree_type = nullptr;
PyTypeObject* g_open_type = nullptr;
PyObject* g_open_var = nullptr;        // the context variable: the innermost entry of the chain
PyObject* g_error_key = nullptr;       // "error"
PyObject* g_no_extra = nullptr;        // an empty dictionary, never written to
PyObject* g_stack_property = nullptr;  // Tree.stk, the property of the tree's own class

struct TreeSpans;
struct OpenSpan;

// The chain of a thread's own context, updated in place.
struct Holder {
    PyObject_HEAD PyObject* owner;  // a weak reference to that context
    OpenSpan* innermost;            // strong, or null
};
PyTypeObject* g_holder_type = nullptr;

// The layout of a context object, for its "entered" flag; checked when the module is imported,
// and when it does not hold, every context is taken for an entered one.
using cpython::ContextLayout;
bool g_entered_known = false;

bool is_entered(PyObject* context) {
    return !g_entered_known || context == nullptr ||
           reinterpret_cast<ContextLayout*>(context)->entered != 0;
}

struct OpenSpan {
    PyObject_HEAD PyObject* tree_object;  // strong
    Tree* tree;
    OpenSpan* chain;    // strong: the next entry out in its context, any tree; null at the end
    OpenSpan* within;   // strong: the entry of the same tree it was opened in; null when none
    Node* node;         // held through the core's table; null until discovered
    size_t depth;       // its place in its view: the stack's size right after it was pushed
    TreeSpans* listed;  // its tree's list of open entries while it is open, else null
    size_t slot;        // its index in that list
};

// The open entries of one tree, in any context.
struct TreeSpans {
    const Tree* tree;
    std::vector<OpenSpan*> open;  // borrowed: an entry leaves the list before it dies
};
std::vector<std::unique_ptr<TreeSpans>> g_lists;

TreeSpans& list_of(const Tree& tree) {
    for (const auto& list : g_lists) {
        if (list->tree == &tree) {
            return *list;
        }
    }
    // Lists of trees that have nothing open are dropped now and then; the address of such a
    // tree may come back for another, which then finds an empty list, as it should.
    if (g_lists.size() >= 8) {
        g_lists.erase(std::remove_if(g_lists.begin(), g_lists.end(),
                                     [](const auto& list) { return list->open.empty(); }),
                      g_lists.end());
    }
    g_lists.push_back(std::make_unique<TreeSpans>(TreeSpans{&tree, {}}));
    return *g_lists.back();
}

void unlist(OpenSpan& entry) noexcept {
    std::vector<OpenSpan*>& open = entry.listed->open;
    OpenSpan* last = open.back();
    open[entry.slot] = last;
    last->slot = entry.slot;
    open.pop_back();
    entry.listed = nullptr;
}

OpenSpan* as_entry(PyObject* object) {
    return object != nullptr && Py_TYPE(object) == g_open_type ? reinterpret_cast<OpenSpan*>(object)
                                                               : nullptr;
}

// Whether the entry's node is on the stack at its own place.
bool on_stack(const OpenSpan& entry, const Stack& stack) {
    return entry.depth <= stack.size() && stack[entry.depth - 1].get() == entry.node;
}

// Where the lowest activity that some context opened through these helpers sits on the stack;
// the stack's size when there is none.
size_t lowest_listed(const TreeSpans& list, const Stack& stack) {
    size_t lowest = stack.size();
    for (const OpenSpan* entry : list.open) {
        if (entry->depth - 1 < lowest && on_stack(*entry, stack)) {
            lowest = entry->depth - 1;
        }
    }
    return lowest;
}

bool listed_above(const TreeSpans& list, const Stack& stack, size_t depth) {
    for (const OpenSpan* entry : list.open) {
        if (entry->depth > depth && on_stack(*entry, stack)) {
            return true;
        }
    }
    return false;
}

// The tree's stack as a list of Node objects, and setting it from one (through the property of
// the tree's own class, whatever a subclass does with the name).
PyObject* stack_list(PyObject* tree_object) {
    return Py_TYPE(g_stack_property)
        ->tp_descr_get(g_stack_property, tree_object, reinterpret_cast<PyObject*>(g_tree_type));
}

bool set_stack_list(PyObject* tree_object, PyObject* list) {
    return Py_TYPE(g_stack_property)->tp_descr_set(g_stack_property, tree_object, list) == 0;
}

// The stack as the context of `entry` sees it, up to `entry`, as a list of Node objects: its own
// activities at their depths, the live stack's (`live`, a list) at the places between. A place
// that neither fills (the live stack has since become shorter) is left out, so that the view
// holds nothing but live nodes. Null with the Python error set on failure.
PyObject* view_of(const OpenSpan& entry, PyObject* live) {
    std::vector<PyObject*> places(entry.depth, nullptr);  // borrowed from `live` or `owned`
    std::vector<py::object> owned;
    const auto live_size = static_cast<size_t>(PyList_GET_SIZE(live));
    for (size_t place = 0; place < std::min(live_size, places.size()); ++place) {
        places[place] = PyList_GET_ITEM(live, static_cast<Py_ssize_t>(place));
    }
    size_t limit = entry.depth;
    for (const OpenSpan* own = &entry; own != nullptr; own = own->within) {
        if (own->depth == 0 || own->depth > limit || own->node == nullptr) {
            break;
        }
        PyObject* node = g_core->node_object(*own->node);
        if (node == nullptr) {
            return nullptr;
        }
        owned.push_back(py::reinterpret_steal<py::object>(node));
        places[own->depth - 1] = node;
        limit = own->depth - 1;
    }
    PyObject* view = PyList_New(0);
    for (PyObject* node : places) {
        if (view != nullptr && node != nullptr && PyList_Append(view, node) != 0) {
            Py_CLEAR(view);
        }
    }
    return view;
}

// Runs a core call on `view` in place of the tree's stack, then puts `live` back.
template <class Call>
bool on_view(PyObject* tree_object, PyObject* view, PyObject* live, Call&& call) {
    if (!set_stack_list(tree_object, view)) {
        return false;
    }
    bool ok = call();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);  // the call's error, kept over the restoring
    ok = set_stack_list(tree_object, live) && ok;
    if (type != nullptr) {
        PyErr_Restore(type, value, traceback);
    }
    return ok;
}

// The innermost open entry of the chain from `head` on (any tree when `tree` is null).
OpenSpan* innermost_open(OpenSpan* head, const Tree* tree) {
    while (head != nullptr &&
           (head->listed == nullptr || (tree != nullptr && head->tree != tree))) {
        head = head->chain;
    }
    return head;
}

bool set_variable(PyObject* value) {
    PyObject* token = PyContextVar_Set(g_open_var, value);
    if (token == nullptr) {
        return false;
    }
    Py_DECREF(token);
    return true;
}

Holder* as_holder(PyObject* object) {
    return object != nullptr && Py_TYPE(object) == g_holder_type ? reinterpret_cast<Holder*>(object)
                                                                 : nullptr;
}

// Where the current context keeps its chain: its innermost entry (borrowed, possibly closed),
// and the holder it updates in place, if it is a thread's own context.
struct Place {
    OpenSpan* head = nullptr;
    Holder* holder = nullptr;
};

bool current_place(Place& place) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(g_open_var, nullptr, &value) < 0) {
        return false;
    }
    Py_XDECREF(value);  // the context keeps its own reference
    PyObject* context = PyThreadState_Get()->context;
    const bool entered = is_entered(context);
    if (Holder* holder = as_holder(value)) {
        if (!entered && PyWeakref_GET_OBJECT(holder->owner) == context) {
            place.head = holder->innermost;
            place.holder = holder;
            return true;
        }
        place.head = holder->innermost;  // copied from a thread's own context: as it is now
    } else {
        place.head = as_entry(value);
    }
    if (entered) {
        return true;
    }
    // A thread's own context without a holder of its own yet.
    auto* holder = PyObject_GC_New(Holder, g_holder_type);
    if (holder == nullptr) {
        return false;
    }
    holder->innermost =
        reinterpret_cast<OpenSpan*>(Py_XNewRef(reinterpret_cast<PyObject*>(place.head)));
    holder->owner = PyWeakref_NewRef(context, nullptr);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(holder));
    const bool ok = holder->owner != nullptr && set_variable(reinterpret_cast<PyObject*>(holder));
    Py_DECREF(holder);  // the context holds it now
    if (!ok) {
        return false;
    }
    place.holder = holder;
    return true;
}

// Makes `entry` the innermost of the current context's chain.
bool set_innermost(const Place& place, OpenSpan* entry) {
    if (place.holder == nullptr) {
        return set_variable(entry != nullptr ? reinterpret_cast<PyObject*>(entry) : Py_None);
    }
    OpenSpan* previous = place.holder->innermost;
    place.holder->innermost =
        reinterpret_cast<OpenSpan*>(Py_XNewRef(reinterpret_cast<PyObject*>(entry)));
    Py_XDECREF(previous);
    return true;
}

// Opens `name` under this context's innermost activity in the tree; the new entry (a new
// reference), or null with the Python error set.
OpenSpan* open_activity(PyObject* tree_object, Tree& tree, std::string_view name, double value,
                        PyObject* extra) {
    Place place;
    if (!current_place(place)) {
        return nullptr;
    }
    OpenSpan* chain = innermost_open(place.head, nullptr);
    OpenSpan* within = innermost_open(chain, &tree);
    TreeSpans* list = nullptr;
    try {
        list = &list_of(tree);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    Stack& live = tree.stk;
    bool direct = false;
    size_t below = 0;  // without `within`: the live stack's places that are not other contexts'
    if (within != nullptr) {
        // Its own activity on top, or under activities opened with Tree.discover on top of it.
        direct = on_stack(*within, live) &&
                 (live.size() == within->depth || !listed_above(*list, live, within->depth));
    } else {
        below = list->open.empty() ? live.size() : lowest_listed(*list, live);
        direct = below == live.size();
    }
    auto* entry = PyObject_GC_New(OpenSpan, g_open_type);
    if (entry == nullptr) {
        return nullptr;
    }
    entry->tree_object = Py_NewRef(tree_object);
    entry->tree = &tree;
    entry->chain = reinterpret_cast<OpenSpan*>(Py_XNewRef(reinterpret_cast<PyObject*>(chain)));
    entry->within = reinterpret_cast<OpenSpan*>(Py_XNewRef(reinterpret_cast<PyObject*>(within)));
    entry->node = nullptr;
    entry->depth = 0;
    entry->listed = nullptr;
    entry->slot = 0;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(entry));
    auto* entry_object = reinterpret_cast<PyObject*>(entry);
    auto discover = [&] {
        if (!g_core->discover(tree, name, value, extra)) {
            return false;
        }
        if (tree.stk.empty()) {
            PyErr_SetString(PyExc_RuntimeError, "the tree's stack was emptied while opening");
            return false;
        }
        Node* node = tree.stk.back().get();
        if (!g_core->retain_node(*node)) {
            return false;
        }
        entry->node = node;
        entry->depth = tree.stk.size();
        return true;
    };
    bool ok = false;
    if (direct) {
        ok = discover();
    } else if (PyObject* live = stack_list(tree_object)) {
        PyObject* view = nullptr;
        if (within != nullptr) {
            view = view_of(*within, live);
        } else {
            view = PyList_GetSlice(live, 0, static_cast<Py_ssize_t>(below));
        }
        ok = view != nullptr && on_view(tree_object, view, live, discover);
        Py_XDECREF(view);
        Py_DECREF(live);
    }
    if (ok) {
        try {
            list->open.push_back(entry);
            entry->listed = list;
            entry->slot = list->open.size() - 1;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            ok = false;
        }
    }
    if (!ok) {
        Py_DECREF(entry_object);
        return nullptr;
    }
    if (!set_innermost(place, entry)) {
        Py_DECREF(entry_object);
        return nullptr;
    }
    return entry;
}

// Closes the entry's activity as this context's own, whatever is on the live stack now.
bool close_activity(OpenSpan& entry, std::string_view name, double value, PyObject* extra) {
    if (entry.listed == nullptr || entry.tree_object == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "this activity is closed already");
        return false;
    }
    unlist(entry);
    // A thread's own context lets go of the entry now. An entered one keeps it as its innermost
    // until it opens the next activity or ends (a closed entry is passed over), which saves
    // setting the variable again.
    Place place;
    if (!current_place(place)) {
        return false;
    }
    if (place.holder != nullptr && place.head == &entry) {
        set_innermost(place, innermost_open(entry.chain, nullptr));
    }
    Tree& tree = *entry.tree;
    auto finish = [&] { return g_core->finish(tree, name, value, extra); };
    if (tree.stk.size() == entry.depth && on_stack(entry, tree.stk)) {
        return finish();
    }
    PyObject* live = stack_list(entry.tree_object);
    if (live == nullptr) {
        return false;
    }
    PyObject* view = view_of(entry, live);
    bool ok = view != nullptr;
    if (ok) {
        // The activity leaves the live stack too, if another context's steps kept it there.
        PyObject* own = g_core->node_object(*entry.node);
        ok = own != nullptr;
        for (Py_ssize_t at = PyList_GET_SIZE(live) - 1; ok && at >= 0; --at) {
            if (PyList_GET_ITEM(live, at) == own) {
                ok = PyList_SetSlice(live, at, at + 1, nullptr) == 0;
            }
        }
        Py_XDECREF(own);
        ok = ok && on_view(entry.tree_object, view, live, finish);
    }
    Py_XDECREF(view);
    Py_DECREF(live);
    return ok;
}

// --- the OpenSpan type -------------------------------------------------------------------------

int open_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* entry = reinterpret_cast<OpenSpan*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(entry->tree_object);
    Py_VISIT(reinterpret_cast<PyObject*>(entry->chain));
    Py_VISIT(reinterpret_cast<PyObject*>(entry->within));
    return 0;
}

int open_clear(PyObject* self) {
    auto* entry = reinterpret_cast<OpenSpan*>(self);
    if (entry->listed != nullptr) {
        unlist(*entry);
    }
    Py_CLEAR(entry->tree_object);
    Py_CLEAR(entry->chain);
    Py_CLEAR(entry->within);
    return 0;
}

void open_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Chains are as long as activities are deep: free them without recursing per entry.
    Py_TRASHCAN_BEGIN(self, open_dealloc);
    auto* entry = reinterpret_cast<OpenSpan*>(self);
    open_clear(self);
    if (Node* node = std::exchange(entry->node, nullptr)) {
        g_core->release_node(*node);
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END;
}

// --- the Holder type ---------------------------------------------------------------------------

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* holder = reinterpret_cast<Holder*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(holder->owner);
    Py_VISIT(reinterpret_cast<PyObject*>(holder->innermost));
    return 0;
}

int holder_clear(PyObject* self) {
    auto* holder = reinterpret_cast<Holder*>(self);
    Py_CLEAR(holder->owner);
    Py_CLEAR(holder->innermost);
    return 0;
}

void holder_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    holder_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Whether the "entered" flag of contexts is where ContextLayout says, seen through the public
// calls that set and clear it.
bool entered_flag_found() {
    PyObject* context = PyContext_New();
    if (context == nullptr) {
        PyErr_Clear();
        return false;
    }
    auto* layout = reinterpret_cast<ContextLayout*>(context);
    bool found = layout->entered == 0 && PyContext_Enter(context) == 0;
    if (found) {
        found = layout->entered == 1 && PyThreadState_Get()->context == context;
        if (PyContext_Exit(context) != 0) {
            PyErr_Clear();
            found = false;
        }
        found = found && layout->entered == 0;
    } else {
        PyErr_Clear();
    }
    Py_DECREF(context);
    return found;
}

// --- arguments ---------------------------------------------------------------------------------

Tree* tree_of(PyObject* object) {
    if (!PyObject_TypeCheck(object, g_tree_type)) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(object);
    if (inst->simple_layout) {
        return inst->simple_holder_constructed ? static_cast<Tree*>(inst->simple_value_holder[0])
                                               : nullptr;
    }
    auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(Tree)), false);
    return v_h && v_h.holder_constructed() ? v_h.value_ptr<Tree>() : nullptr;
}

// The tree argument, or null with TypeError set.
Tree* tree_arg(const char* function, PyObject* object) {
    Tree* tree = tree_of(object);
    if (tree == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): expected an initialised _vorel.Tree, not %.100s",
                     function, Py_TYPE(object)->tp_name);
    }
    return tree;
}

// A name as Tree.discover takes it: str or bytes.
bool name_arg(const char* function, PyObject* object, std::string_view& name) {
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        if (data == nullptr) {
            return false;
        }
        name = std::string_view(data, static_cast<size_t>(size));
        return true;
    }
    if (PyBytes_Check(object)) {
        name = std::string_view(PyBytes_AS_STRING(object),
                                static_cast<size_t>(PyBytes_GET_SIZE(object)));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s(): the name must be str, not %.100s", function,
                 Py_TYPE(object)->tp_name);
    return false;
}

// A time as Tree.discover takes it: any number.
bool value_arg(const char* function, PyObject* object, double& value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (!PyUnicode_Check(object) && !PyBytes_Check(object)) {
        value = PyFloat_AsDouble(object);
        if (value != -1.0 || !PyErr_Occurred()) {
            return true;
        }
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "%s(): the time must be a number, not %.100s", function,
                 Py_TYPE(object)->tp_name);
    return false;
}

bool dict_arg(const char* function, PyObject* object) {
    if (PyDict_Check(object)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s(): extra must be a dict, not %.100s", function,
                 Py_TYPE(object)->tp_name);
    return false;
}

bool clock_reading(const char* function, PyObject* clock, double& value) {
    PyObject* reading = PyObject_CallNoArgs(clock);
    if (reading == nullptr) {
        return false;
    }
    const bool ok = value_arg(function, reading, value);
    Py_DECREF(reading);
    return ok;
}

bool arg_count(const char* function, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs == expected) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", function, expected,
                 nargs);
    return false;
}

// --- functions ---------------------------------------------------------------------------------

// open_span(tree, name, time, extra) -> OpenSpan
PyObject* open_span(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* const function = "open_span";
    std::string_view name;
    double value = 0.0;
    if (!arg_count(function, nargs, 4)) {
        return nullptr;
    }
    Tree* tree = tree_arg(function, args[0]);
    if (tree == nullptr || !name_arg(function, args[1], name) ||
        !value_arg(function, args[2], value) || !dict_arg(function, args[3])) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(open_activity(args[0], *tree, name, value, args[3]));
}

// close_span(opened, name, time, extra) -> None
PyObject* close_span(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* const function = "close_span";
    std::string_view name;
    double value = 0.0;
    if (!arg_count(function, nargs, 4)) {
        return nullptr;
    }
    OpenSpan* entry = as_entry(args[0]);
    if (entry == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): expected what open_span() returned, not %.100s",
                     function, Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    if (!name_arg(function, args[1], name) || !value_arg(function, args[2], value) ||
        !dict_arg(function, args[3]) || !close_activity(*entry, name, value, args[3])) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// call_traced(tree, name, clock, function, args, kwargs) -> what function(*args, **kwargs)
// returns, recorded as one activity from a clock reading before to one after.
PyObject* call_traced(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* const function = "call_traced";
    std::string_view name;
    double start = 0.0;
    if (!arg_count(function, nargs, 6)) {
        return nullptr;
    }
    Tree* tree = tree_arg(function, args[0]);
    if (tree == nullptr || !name_arg(function, args[1], name)) {
        return nullptr;
    }
    PyObject* call_args = args[4];
    PyObject* call_kwargs = args[5] == Py_None ? nullptr : args[5];
    if (!PyTuple_Check(call_args) || (call_kwargs != nullptr && !PyDict_Check(call_kwargs))) {
        PyErr_Format(PyExc_TypeError, "%s(): args must be a tuple and kwargs a dict or None",
                     function);
        return nullptr;
    }
    if (!clock_reading(function, args[2], start)) {
        return nullptr;
    }
    PyObject* extra = PyDict_New();
    if (extra == nullptr) {
        return nullptr;
    }
    OpenSpan* entry = open_activity(args[0], *tree, name, start, extra);
    Py_DECREF(extra);
    if (entry == nullptr) {
        return nullptr;
    }
    PyObject* result = PyObject_Call(args[3], call_args, call_kwargs);
    double end = 0.0;
    if (result != nullptr) {
        if (!clock_reading(function, args[2], end) ||
            !close_activity(*entry, name, end, g_no_extra)) {
            Py_CLEAR(result);
        }
        Py_DECREF(entry);
        return result;
    }
    // The call raised: the activity notes the exception's type, which then goes on unchanged; an
    // error while closing goes on instead, with the call's as its context.
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    bool closed = false;
    if (PyObject* error_extra = PyDict_New()) {
        PyObject* type_name = PyType_GetName(reinterpret_cast<PyTypeObject*>(type));
        closed = type_name != nullptr && PyDict_SetItem(error_extra, g_error_key, type_name) == 0 &&
                 clock_reading(function, args[2], end) &&
                 close_activity(*entry, name, end, error_extra);
        Py_XDECREF(type_name);
        Py_DECREF(error_extra);
    }
    Py_DECREF(entry);
    if (closed) {
        PyErr_Restore(type, error, traceback);
    } else {
        cpython::chain_exceptions(type, error, traceback);
    }
    return nullptr;
}

// C++ function pointers of other signatures, as PyMethodDef stores them.
template <class Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_functions[] = {
    {"open_span", as_method(&open_span), METH_FASTCALL,
     "open_span(tree, name, time, extra, /)\n--\n\nOpen an activity in `tree` with Tree.discover, "
     "under the activity open in this thread or asyncio task; returns what close_span takes."},
    {"close_span", as_method(&close_span), METH_FASTCALL,
     "close_span(opened, name, time, extra, /)\n--\n\nClose the activity open_span opened with "
     "Tree.finish, as this thread's or task's own, whatever others opened meanwhile."},
    {"call_traced", as_method(&call_traced), METH_FASTCALL,
     "call_traced(tree, name, clock, function, args, kwargs, /)\n--\n\nCall function(*args, "
     "**kwargs) as one activity in `tree`, timed by clock() before and after; an exception "
     "goes on unchanged after its type name is noted under \"error\"."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_spans(py::module_& module) {
    g_core = static_cast<const CoreApi*>(py::get_shared_data(kCoreApiKey));
    g_tree_type =
        reinterpret_cast<PyTypeObject*>(py::detail::get_type_handle(typeid(Tree), false).ptr());
    if (g_core == nullptr || g_tree_type == nullptr) {
        throw py::import_error("_vorel does not offer its trees to other modules");
    }
    if (g_stack_property == nullptr) {
        g_stack_property =
            PyDict_GetItemString(g_tree_type->tp_dict, "stk");  // borrowed; the class holds it
        if (g_stack_property == nullptr || Py_TYPE(g_stack_property)->tp_descr_get == nullptr ||
            Py_TYPE(g_stack_property)->tp_descr_set == nullptr) {
            throw py::import_error("_vorel.Tree has no settable stk");
        }
        Py_INCREF(g_stack_property);
    }
    if (g_open_type == nullptr) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&open_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&open_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&open_clear)},
            {Py_tp_doc, const_cast<char*>("An activity opened by open_span, for close_span.")},
            {0, nullptr}};
        static PyType_Spec open_type = {
            "vorel._tracer.OpenSpan", sizeof(OpenSpan), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        g_open_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&open_type));
        static PyType_Slot holder_slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&holder_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&holder_clear)},
            {0, nullptr}};
        static PyType_Spec holder_spec = {
            "vorel._tracer._OpenSpans", sizeof(Holder), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            holder_slots};
        g_holder_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&holder_spec));
        g_entered_known = entered_flag_found();
        g_open_var = PyContextVar_New("vorel_open_spans", nullptr);
        g_error_key = PyUnicode_InternFromString("error");
        g_no_extra = PyDict_New();
        if (g_open_type == nullptr || g_holder_type == nullptr || g_open_var == nullptr ||
            g_error_key == nullptr || g_no_extra == nullptr) {
            throw py::error_already_set();
        }
    }
    module.attr("OpenSpan") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_open_type));
    for (PyMethodDef* def = g_functions; def->ml_name != nullptr; ++def) {
        auto function = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(def, nullptr, module.attr("__name__").ptr()));
        if (!function) {
            throw py::error_already_set();
        }
        module.attr(def->ml_name) = function;
    }
}

}  // namespace vorel::tracer
