// vorel._analysis: the native analysis behind the vorel commands (top, flame, show, export, dot
// --merged, diff). It reads tree texts (the form every tree file holds, and what
// serialize_tree_ gives for a tree in memory) without building nodes or dictionaries.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/call_tree.hpp"
#include "analysis/export.hpp"
#include "analysis/flame.hpp"
#include "analysis/outline.hpp"
#include "analysis/profile.hpp"
#include "analysis/rows.hpp"
#include "analysis/text.hpp"
#include "analysis/timeline_module.hpp"
#include "module/entry.hpp"

namespace py = pybind11;
using namespace vorel::analysis;

namespace {

// A Profile with the text it points into, which it keeps alive.
class PyProfile {
public:
    PyProfile(py::str text, bool escaped_names) : text_(std::move(text)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text_.ptr(), &size);
        if (data == nullptr) {
            throw py::error_already_set();
        }
        const std::string_view view(data, static_cast<size_t>(size));
        py::gil_scoped_release unlocked;  // the text is ours and does not change
        profile_ = std::make_unique<Profile>(view, escaped_names);
    }
    const Profile& get() const { return *profile_; }
    // The rows of tabular exports, made at the first request.
    const ActivityRows& rows() {
        if (!rows_) {
            rows_ = std::make_unique<ActivityRows>(*profile_);
        }
        return *rows_;
    }

private:
    py::str text_;
    std::unique_ptr<Profile> profile_;
    std::unique_ptr<ActivityRows> rows_;
};

using ProfileRef = std::shared_ptr<PyProfile>;

// A sink that hands its chunks to `out.write` as bytes.
Sink sink_for(const py::object& out) {
    py::object write = out.attr("write");
    return Sink([write](std::string_view chunk) { write(py::bytes(chunk.data(), chunk.size())); });
}

py::str to_str(std::string_view text) { return py::str(text.data(), text.size()); }

// A track's node: -1 (the whole profile) or a node index of the profile.
Index track_node(const Profile& profile, int64_t node) {
    if (node == -1) {
        return kNone;
    }
    if (node < 0 || static_cast<uint64_t>(node) >= profile.size()) {
        throw py::index_error("a track's node is -1 or the index of a node of its profile");
    }
    return static_cast<Index>(node);
}

// One item of a track list: a tuple of `fields` items and optionally a node after them; the
// first item is the profile.
struct TrackItem {
    py::tuple fields;
    const Profile* profile;
    Index node;
};

TrackItem track_item(const py::handle item, size_t fields, const char* form) {
    if (!py::isinstance<py::tuple>(item)) {
        throw py::type_error(std::string("a track is a tuple ") + form);
    }
    auto tuple = py::reinterpret_borrow<py::tuple>(item);
    if (tuple.size() != fields && tuple.size() != fields + 1) {
        throw py::type_error(std::string("a track is a tuple ") + form);
    }
    const Profile& profile = tuple[0].cast<const PyProfile&>().get();
    const int64_t node = tuple.size() > fields ? tuple[fields].cast<int64_t>() : -1;
    return TrackItem{tuple, &profile, track_node(profile, node)};
}

// A bytes object of `size` bytes, to be filled through `data`.
py::bytes new_bytes(size_t size, char*& data) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    data = PyBytes_AS_STRING(bytes);
    return py::reinterpret_steal<py::bytes>(bytes);
}

template <class T>
void put(char* data, size_t at, T value) {
    std::memcpy(data + at * sizeof(T), &value, sizeof(T));
}

// Columns of activity rows [first, first + count), as buffers in the machine's byte order.
py::tuple activity_columns(PyProfile& self, size_t first, size_t count) {
    const Profile& profile = self.get();
    const ActivityRows& rows = self.rows();
    if (first > rows.size()) {
        throw py::index_error("first row beyond the activities");
    }
    count = std::min(count, rows.size() - first);
    char *node_data, *parent, *valid, *depth, *name, *start, *end;
    py::bytes node_bytes = new_bytes(count * 8, node_data);
    py::bytes parent_bytes = new_bytes(count * 8, parent);
    py::bytes valid_bytes = new_bytes((count + 7) / 8, valid);
    py::bytes depth_bytes = new_bytes(count * 4, depth);
    py::bytes name_bytes = new_bytes(count * 4, name);
    py::bytes start_bytes = new_bytes(count * 8, start);
    py::bytes end_bytes = new_bytes(count * 8, end);
    std::memset(valid, 0, (count + 7) / 8);
    py::list extras;
    for (size_t k = 0; k < count; ++k) {
        const size_t row = first + k;
        const Index node = rows.node(row);
        const int64_t above = rows.parent(row);
        put<int64_t>(node_data, k, static_cast<int64_t>(row));
        put<int64_t>(parent, k, above < 0 ? 0 : above);
        if (above >= 0) {
            valid[k / 8] = static_cast<char>(valid[k / 8] | (1 << (k % 8)));
        }
        put<int32_t>(depth, k, static_cast<int32_t>(rows.depth(row)));
        put<int32_t>(name, k, static_cast<int32_t>(profile.name(node)));
        put<double>(start, k, profile.begin(node));
        put<double>(end, k, profile.finish(node));
        const std::string_view body = profile.extra(node);
        if (!body.empty()) {
            extras.append(py::make_tuple(k, to_str(body)));
        }
    }
    return py::make_tuple(count, node_bytes, parent_bytes, valid_bytes, depth_bytes, name_bytes,
                          start_bytes, end_bytes, extras);
}

}  // namespace

namespace {

const char* const kProfileDoc = R"doc(A tree text, scanned once into flat arrays for analysis.

Raises ValueError, naming the fault and its byte offset, when the text is not a tree text.
Activities are the nodes with a finite start; nodes without one (the virtual root) stand for no
activity and their children take their place. An activity still open (its end is missing or
lies before its start) lasts until the latest end below it, and children are clamped into
their parent; every aggregate and export uses these intervals. escaped_names reads the names
of a forest file's escaped tree text back to what they were.
)doc";

const char* const kCallTreeDoc = R"doc(The merged call tree of one or more profiles.

Activities reached by the same path of names are one node with their calls and times summed;
the top levels of several profiles join at the root, so trees of one program merge.
)doc";

}  // namespace

VOREL_MODULE(_analysis, m) {
    m.doc() = "Native analysis of tree texts for the vorel commands.";
    register_timeline(m);

    py::class_<PyProfile, ProfileRef>(m, "Profile", kProfileDoc)
        .def(py::init<py::str, bool>(), py::arg("text"), py::kw_only(),
             py::arg("escaped_names") = false)
        .def_property_readonly(
            "header", [](const PyProfile& self) { return to_str(self.get().header()); },
            "the tree text up to its root's node text (ends with '%')")
        .def_property_readonly(
            "nodes", [](const PyProfile& self) { return self.get().size(); },
            "node records in the text, the root's included")
        .def_property_readonly(
            "activities", [](const PyProfile& self) { return self.get().activities(); },
            "nodes that stand for an activity (a finite start)")
        .def_property_readonly(
            "depth", [](const PyProfile& self) { return self.get().depth(); },
            "levels of the tree, the root's included")
        .def_property_readonly(
            "names",
            [](const PyProfile& self) {
                py::list names;
                for (const std::string_view name : self.get().names()) {
                    names.append(to_str(name));
                }
                return names;
            },
            "the distinct activity names, in the order of the name ids of activity_columns")
        .def("activity_columns", &activity_columns, py::arg("first"), py::arg("count"),
             R"doc(Columns of the activity rows first to first + count (fewer at the end).

Activities are numbered in pre-order. Returns (rows, node, parent, parent_valid, depth, name,
start, end, extras): node holds the row numbers (int64), parent the row of the enclosing
activity (int64), valid where the
bit of parent_valid is set (a bitmap, least significant bit first) and not for top-level
activities; depth (int32) counts the activities above, 0 at the top; name (int32) indexes
`names`; start and end (float64) are the effective interval. The numbers are bytes in the
machine's byte order. extras lists (row in the batch, extra record body) for the activities
whose extra dictionary is not empty.)doc")
        .def(
            "top_level",
            [](const PyProfile& self) {
                py::list found;
                for (const Index i : self.get().top_level()) {
                    found.append(py::make_tuple(i, to_str(self.get().name_text(i))));
                }
                return found;
            },
            "(node, name) of each activity with no activity above it, in order")
        .def(
            "outline",
            [](const PyProfile& self, const py::object& out, std::optional<int64_t> max_depth,
               std::optional<double> min_share, bool of_root, bool hot) {
                OutlineOptions options;
                if (max_depth) {
                    if (*max_depth < 0) {
                        throw py::value_error("max_depth must not be negative");
                    }
                    options.max_depth = *max_depth;
                }
                if (min_share) {
                    if (!(*min_share >= 0.0)) {
                        throw py::value_error("min_share must not be negative");
                    }
                    options.min_share = *min_share;
                }
                options.of_root = of_root;
                options.hot = hot;
                Sink sink = sink_for(out);
                write_outline(self.get(), options, sink);
            },
            py::arg("out"), py::kw_only(), py::arg("max_depth") = py::none(),
            py::arg("min_share") = py::none(), py::arg("of_root") = false, py::arg("hot") = false,
            "write the outline of `vorel show` (heading and rows, UTF-8) to the binary file "
            "`out`");

    py::class_<CallTree>(m, "CallTree", kCallTreeDoc)
        .def(py::init([](const std::vector<ProfileRef>& profiles) {
                 auto tree = std::make_unique<CallTree>();
                 for (const ProfileRef& profile : profiles) {
                     if (!profile) {
                         throw py::type_error("CallTree() takes Profile objects, not None");
                     }
                     tree->add(profile->get());
                 }
                 return tree;
             }),
             py::arg("profiles"))
        .def(
            "add",
            [](CallTree& self, const ProfileRef& profile) {
                if (!profile) {
                    throw py::type_error("CallTree.add() takes a Profile, not None");
                }
                self.add(profile->get());
            },
            py::arg("profile"),
            "merge one more profile in; the call tree keeps nothing of it, so profiles can be "
            "added one at a time and dropped")
        .def_property_readonly(
            "total", [](const CallTree& self) { return self.root().total; },
            "time of the top-level activities")
        .def_property_readonly(
            "size", [](const CallTree& self) { return self.nodes().size() - 1; },
            "distinct call paths")
        .def(
            "functions",
            [](const CallTree& self) {
                py::list rows;
                for (const FunctionStats& entry : self.functions()) {
                    rows.append(py::make_tuple(self.name(entry.name), entry.calls, entry.total,
                                               entry.self, entry.max));
                }
                return rows;
            },
            "(name, calls, total, self, max) per function in the order first met; total counts "
            "recursion once")
        .def(
            "edges",
            [](const CallTree& self) {
                py::list rows;
                for (const CallEdge& edge : self.edges()) {
                    rows.append(py::make_tuple(self.name(edge.caller), self.name(edge.callee),
                                               edge.calls, edge.total));
                }
                return rows;
            },
            "(caller, callee, calls, total) per pair of functions in the order first met")
        .def(
            "folded",
            [](const CallTree& self, const py::object& out, double scale) {
                Sink sink = sink_for(out);
                write_folded(self, scale, sink);
            },
            py::arg("out"), py::arg("scale"),
            "write collapsed stacks ('a;b;c VALUE', VALUE = self time * scale, rounded) to the "
            "binary file `out`")
        .def(
            "frames",
            [](const CallTree& self, double min_width, const CallTree* baseline) {
                py::list rows;
                const std::vector<CallNode>& nodes = self.nodes();
                for (const Frame& frame : layout_frames(self, min_width, baseline)) {
                    const CallNode& node = nodes[frame.node];
                    double base_total = 0.0;
                    double base_self = 0.0;
                    if (frame.baseline != kNone) {
                        const CallNode& base = baseline->nodes()[frame.baseline];
                        base_total = base.total;
                        base_self = base.self;
                    }
                    rows.append(
                        py::make_tuple(frame.depth, frame.x, frame.width,
                                       frame.node == 0 ? std::string() : self.name(node.name),
                                       node.total, node.self, node.calls, base_total, base_self));
                }
                return rows;
            },
            py::arg("min_width"), py::arg("baseline") = py::none(),
            "(depth, x, width, name, total, self, calls, base_total, base_self) per frame of a "
            "flame graph, in pre-order; the root comes first with an empty name. Frames "
            "narrower than min_width are left out; base_* are the same call path's figures in "
            "`baseline` (0 when it has none)");

    m.def(
        "trace_events",
        [](const py::object& out, const py::sequence& tracks, double scale, const py::object& args,
           const std::vector<std::string>& leading) {
            std::vector<TraceTrack> plain;
            for (const py::handle item : tracks) {
                const TrackItem track = track_item(item, 3, "(profile, pid, tid[, node])");
                plain.push_back(TraceTrack{track.profile, track.node,
                                           track.fields[1].cast<int64_t>(),
                                           track.fields[2].cast<int64_t>()});
            }
            if (!(scale > 0.0) || !std::isfinite(scale)) {
                throw py::value_error("scale must be a positive number");
            }
            ArgsWriter writer = [&args](std::string_view body, std::string& text) {
                text += args(to_str(body)).cast<std::string>();
            };
            Sink sink = sink_for(out);
            const TraceSummary summary = write_trace_events(plain, scale, writer, leading, sink);
            return py::make_tuple(summary.events, summary.origin);
        },
        py::arg("out"), py::arg("tracks"), py::arg("scale"), py::arg("args"),
        py::arg("leading") = std::vector<std::string>(),
        "write the traceEvents array of Chrome Trace Event JSON for (profile, pid, tid[, node]) "
        "tracks, a node's track being the activities below it; `scale` is nanoseconds per "
        "unit, `args(body)` gives the JSON of a non-empty extra record. Returns (events, "
        "origin). OverflowError when the times are too far apart");
    m.def(
        "speedscope",
        [](const py::object& out, const py::sequence& tracks, double scale, const std::string& name,
           const std::string& exporter) {
            std::vector<SpeedscopeTrack> plain;
            for (const py::handle item : tracks) {
                const TrackItem track = track_item(item, 2, "(profile, name[, node])");
                plain.push_back(SpeedscopeTrack{track.profile, track.node,
                                                track.fields[1].cast<std::string>()});
            }
            if (!(scale > 0.0) || !std::isfinite(scale)) {
                throw py::value_error("scale must be a positive number");
            }
            Sink sink = sink_for(out);
            write_speedscope(plain, scale, name, exporter, sink);
        },
        py::arg("out"), py::arg("tracks"), py::arg("scale"), py::arg("name"), py::arg("exporter"),
        "write a speedscope file with one evented profile per (profile, name[, node]) track, a "
        "node's track being the activities below it");
    m.def(
        "printable",
        [](const std::string& name) {
            std::string out;
            append_printable(out, name);
            return out;
        },
        py::arg("name"), "the name with control characters escaped, for a terminal");
}
