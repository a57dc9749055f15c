// vorel._analysis: the native analysis behind the vorel commands (top, flame, show, export, dot
// --merged, diff). It reads tree texts (the form every tree file holds, and what
// serialize_tree_ gives for a tree in memory) as streams, without building nodes or
// dictionaries, in memory that grows with a tree's depth and distinct names, not its size.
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
#include <utility>
#include <vector>

#include "analysis/call_tree.hpp"
#include "analysis/export.hpp"
#include "analysis/flame.hpp"
#include "analysis/outline.hpp"
#include "analysis/reader.hpp"
#include "analysis/rows.hpp"
#include "analysis/text.hpp"
#include "analysis/timeline_module.hpp"
#include "module/entry.hpp"
#include "serial/scanner.hpp"

namespace py = pybind11;
using namespace vorel::analysis;

namespace {

// The bytes of a binary stream, through its readinto (or read).
class StreamSource : public vorel::TextSource {
public:
    // The stream's method is looked up once here and kept bound. readinto comes first because it
    // fills the scanner's buffer directly, while read returns a bytes object that must be copied.
    // An object with neither method is refused before any reading starts.
    explicit StreamSource(py::object stream) : stream_(std::move(stream)) {
        if (py::hasattr(stream_, "readinto")) {
            readinto_ = stream_.attr("readinto");
        } else if (py::hasattr(stream_, "read")) {
            read_ = stream_.attr("read");
        } else {
            throw py::type_error("a tree text is a str or a binary stream");
        }
    }

    // Puts at most `size` bytes at `into` and returns how many there are, which may be fewer than
    // asked. A count of 0 from the stream is handed on as 0. Python errors raised by the stream
    // pass through as C++ exceptions.
    size_t read(char* into, size_t size) override {
        if (readinto_) {
            // The view covers the caller's memory without a copy and is writable, so readinto
            // stores straight into it. PyMemoryView_FromMemory returns a new reference, or null
            // with a Python error set, hence the steal and the check.
            py::object view = py::reinterpret_steal<py::object>(
                PyMemoryView_FromMemory(into, static_cast<Py_ssize_t>(size), PyBUF_WRITE));
            if (!view) {
                throw py::error_already_set();
            }
            py::object got = readinto_(view);
            view.attr("release")();  // the stream must not keep a view of our buffer
            if (got.is_none()) {
                throw py::value_error("the stream has no bytes ready (a non-blocking stream)");
            }
            // The count is taken as a signed number so that a negative one can be told apart. It
            // comes from foreign code and states how much of `into` is text, so one larger than
            // `size` must not reach the caller, who would then read past the buffer.
            const auto count = got.cast<int64_t>();
            if (count < 0 || static_cast<uint64_t>(count) > size) {
                throw py::value_error("the stream's readinto returned a wrong count");
            }
            return static_cast<size_t>(count);
        }
        // Fallback for streams without readinto. A None result is no bytes object and so ends in
        // the type error below; empty bytes give a count of 0.
        py::object got = read_(size);
        if (!PyBytes_Check(got.ptr())) {
            throw py::type_error("a tree text stream must give bytes");
        }
        const Py_ssize_t count = PyBytes_GET_SIZE(got.ptr());
        // This check must stay before the memcpy: `into` has room for `size` bytes, and a stream
        // that ignores its argument may return more.
        if (static_cast<size_t>(count) > size) {
            throw py::value_error("the stream's read returned more than asked");
        }
        std::memcpy(into, PyBytes_AS_STRING(got.ptr()), static_cast<size_t>(count));
        return static_cast<size_t>(count);
    }

private:
    // Once constructed, exactly one of readinto_ and read_ is set. The other stays a null object,
    // which is what read() tests to choose its path.
    py::object stream_;
    py::object readinto_;
    py::object read_;
};

// One pass over a tree text: a str held whole, or a binary stream read in chunks.
class PyReader {
public:
    // Builds a chain in which each part works on the one before it: the source, a StreamSource
    // when it is no str, the scanner, and the tree reader. The parts are held by unique_ptr, so
    // their addresses stay fixed for as long as this object lives.
    PyReader(py::object source, bool escaped_names) : source_(std::move(source)) {
        if (PyUnicode_Check(source_.ptr())) {
            Py_ssize_t size = 0;
            // The UTF-8 form is cached inside the str object, so the view given to the scanner
            // needs no copy but is valid just as long as source_ holds that str. The call fails,
            // with a Python error set, for a str that has no UTF-8 form, such as one with a lone
            // surrogate.
            const char* data = PyUnicode_AsUTF8AndSize(source_.ptr(), &size);
            if (data == nullptr) {
                throw py::error_already_set();
            }
            scanner_ = std::make_unique<vorel::TextScanner>(
                std::string_view(data, static_cast<size_t>(size)));
        } else {
            // Any object that is not a str is taken for a stream; StreamSource's constructor
            // raises the type error if it cannot be read as one.
            stream_ = std::make_unique<StreamSource>(source_);
            scanner_ = std::make_unique<vorel::TextScanner>(*stream_);
        }
        reader_ = std::make_unique<TreeReader>(*scanner_, escaped_names);
    }

    // The reference lives no longer than this object, so whoever runs a pass must also hold the
    // PyReader. pass_from does so through `keep`.
    TreeReader& get() { return *reader_; }

    // Runs the records through a plain Visitor, so that nothing is collected and just the reader's
    // own figures, such as nodes and depth, move on. It starts from wherever earlier calls left
    // the reader.
    void read_to_end() {
        Visitor nothing;
        reader_->run(nothing);
    }

    // The rows object stays with the reader between calls, so that one batch of next_rows can go
    // on where the previous one stopped.
    ActivityRows& rows() { return rows_; }

    // Shares ownership of the survey, because the tree reader is given a bare pointer to the
    // open_ends inside it. pybind11 turns a Python None into an empty shared_ptr, so the null test
    // must come before the pointer is used.
    void use_survey(std::shared_ptr<Survey> survey) {
        if (!survey) {
            throw py::type_error("use_survey() takes a Survey, not None");
        }
        survey_ = std::move(survey);
        reader_->know_open_ends(&survey_->open_ends);
    }

private:
    std::shared_ptr<Survey> survey_;  // declared first: it outlives the reader that uses it
    // Members are destroyed in reverse order of declaration: reader_ goes before scanner_,
    // scanner_ before stream_, and stream_ before source_. Each thus goes before what it reads
    // from, and reordering these lines would break that.
    py::object source_;
    std::unique_ptr<StreamSource> stream_;
    std::unique_ptr<vorel::TextScanner> scanner_;
    std::unique_ptr<TreeReader> reader_;
    ActivityRows rows_;
};

using ReaderRef = std::shared_ptr<PyReader>;

// A sink that hands its chunks to `out.write`, as a view of its buffer that is released once
// the call returns (a writer that kept it would find it released, never changed).
Sink sink_for(const py::object& out) {
    // The bound write method is fetched once and copied into the lambda, which keeps it alive for
    // as long as the sink exists. The sink calls into Python, so the GIL must be held whenever it
    // passes on a chunk.
    py::object write = out.attr("write");
    return Sink([write](std::string_view chunk) {
        // The const_cast is there because the C API takes a char pointer even for reading;
        // PyBUF_READ makes the view read-only, so the writer cannot change the sink's buffer
        // through it.
        py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
            const_cast<char*>(chunk.data()), static_cast<Py_ssize_t>(chunk.size()), PyBUF_READ));
        if (!view) {
            throw py::error_already_set();
        }
        // The view must be released on both ways out, since the sink may reuse or free the buffer
        // afterwards. An exception from write is passed on after the release, so the export stops
        // with the writer's own error.
        try {
            write(view);
        } catch (...) {
            view.attr("release")();
            throw;
        }
        view.attr("release")();
    });
}

// Decodes UTF-8 into a new Python str. The length is passed along, so a NUL inside the text does
// not end it, and the result does not depend on the text's lifetime.
py::str to_str(std::string_view text) { return py::str(text.data(), text.size()); }

// A fresh pass from a Python callable that returns a Reader; the reader is kept alive in
// `keep` while the pass runs.
std::function<TreeReader&()> pass_from(const py::function& open, ReaderRef& keep) {
    // `keep` is captured by reference and must outlive the returned function. Every call replaces
    // it, which gives up this side's hold on the earlier Reader, so a TreeReader from an earlier
    // call must not be used after the next one. Several passes may share one `keep` if they run
    // one after another.
    return [open, &keep]() -> TreeReader& {
        py::object made = open();
        // A callable that returns None yields an empty pointer here and not a failed cast, so it
        // is tested separately before get() is called on it.
        keep = made.cast<ReaderRef>();
        if (!keep) {
            throw py::type_error("a pass is opened by a callable that returns a Reader");
        }
        return keep->get();
    };
}

// A bytes object of `size` bytes, to be filled through `data`.
py::bytes new_bytes(size_t size, char*& data) {
    // With a null source the bytes are left uninitialised, so the caller has to fill all of them
    // before Python sees the object. Writing into it is allowed just because it is new and not yet
    // shared. A size of 0 is valid and leaves nothing to fill.
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    data = PyBytes_AS_STRING(bytes);
    return py::reinterpret_steal<py::bytes>(bytes);
}

template <class T>
void put(char* data, size_t at, T value) {
    // `at` counts elements, not bytes: an int32_t put at 3 goes to bytes 12 to 15. memcpy is used
    // because the buffer is raw char storage, where a store through a T pointer would break the
    // aliasing rules.
    std::memcpy(data + at * sizeof(T), &value, sizeof(T));
}

// The next `count` activity rows as columns, buffers in the machine's byte order.
py::tuple next_rows(PyReader& self, size_t count) {
    // The batch is read first and the buffers are sized by the rows that came, not by `count`, so
    // a short last batch has no unfilled tail. At the end of the tree all the columns are empty
    // and the returned count is 0.
    const std::vector<ActivityRow> rows = self.rows().next(self.get(), count);
    const size_t n = rows.size();
    char *node_data, *parent, *valid, *depth, *name, *start, *end;
    py::bytes node_bytes = new_bytes(n * 8, node_data);
    py::bytes parent_bytes = new_bytes(n * 8, parent);
    // One bit per row, rounded up to whole bytes: 8 rows take (8 + 7) / 8 = 1 byte, 9 rows take 2
    // and no rows take none.
    py::bytes valid_bytes = new_bytes((n + 7) / 8, valid);
    py::bytes depth_bytes = new_bytes(n * 4, depth);
    py::bytes name_bytes = new_bytes(n * 4, name);
    py::bytes start_bytes = new_bytes(n * 8, start);
    py::bytes end_bytes = new_bytes(n * 8, end);
    // new_bytes leaves its memory uninitialised and the loop below just sets bits, so the bitmap
    // has to start from zero. The other columns need no clearing, as each row writes its own
    // element in them.
    std::memset(valid, 0, (n + 7) / 8);
    py::list extras;
    for (size_t k = 0; k < n; ++k) {
        const ActivityRow& row = rows[k];
        put<int64_t>(node_data, k, static_cast<int64_t>(row.number));
        // A top-level activity has no parent number. Its slot gets 0 as a filler, which could also
        // be a real number, so readers must go by the bitmap and not by the value.
        const bool top = row.parent == kNoActivity;
        put<int64_t>(parent, k, top ? 0 : static_cast<int64_t>(row.parent));
        if (!top) {
            // Least significant bit first: row 10 belongs to byte 10 / 8 = 1 and bit 10 % 8 = 2,
            // so it adds the value 4 to that byte. The arithmetic is done in int and cast back to
            // char, which also covers bit 7.
            valid[k / 8] = static_cast<char>(valid[k / 8] | (1 << (k % 8)));
        }
        put<int32_t>(depth, k, static_cast<int32_t>(row.depth));
        put<int32_t>(name, k, static_cast<int32_t>(row.name));
        put<double>(start, k, row.begin);
        put<double>(end, k, row.finish);
        // Extras are kept sparse, as pairs for the rows that have one. The first item is the row's
        // position within this batch, not the activity's number, so it starts from 0 again in each
        // batch.
        if (!row.extra.empty()) {
            extras.append(py::make_tuple(k, to_str(row.extra)));
        }
    }
    return py::make_tuple(n, node_bytes, parent_bytes, valid_bytes, depth_bytes, name_bytes,
                          start_bytes, end_bytes, extras);
}

py::list name_list(const NameTable& names, size_t first) {
    py::list list;
    // Name ids are positions in the table, so starting at `first` gives the names added since the
    // table had that size: a caller that already holds 10 names asks from 10. A `first` at or past
    // the end gives an empty list.
    for (size_t id = first; id < names.size(); ++id) {
        list.append(to_str(names.name(static_cast<NameId>(id))));
    }
    return list;
}

const char* const kReaderDoc =
    R"doc(One pass over a tree text: a str, or a binary stream read in chunks.

The header is read at once (header); then the records, as the methods ask, in memory that
grows with the tree's depth and its distinct names only. Raises ValueError, naming the fault
and its byte offset, when the text is not a tree text; errors of the stream pass through.
Activities are the nodes with a finite start; nodes without one (the virtual root) stand for no
activity and their children take their place. An activity still open (its end is missing or
lies before its start) lasts until the latest end below it, and children are clamped into
their parent; every aggregate and export uses these intervals. escaped_names reads the names
of a forest file's escaped tree text back to what they were. A worker process's
"__mp_main__:NAME" is read as "__main__:NAME".
)doc";

const char* const kCallTreeDoc = R"doc(The merged call tree of one or more tree texts.

Activities reached by the same path of names are one node with their calls and times summed;
the top levels of several trees join at the root, so trees of one program merge.
)doc";

const char* const kSurveyDoc = R"doc(What a first pass over a tree finds, for the exports.

split tells that every top-level activity is a thread's ("thread:NAME", threads gives the
NAMEs): the tree then has a track per thread. The pass reads the outermost activities of the
tracks, whose bounds set the time origin, and steps over what lies inside them.
)doc";

}  // namespace

// A Reader goes through its text once, and reading rows, adding to a CallTree and taking a Survey
// all move that same position. Work that needs several passes therefore takes a callable that
// opens a new Reader, not a Reader itself.
VOREL_MODULE(_analysis, m) {
    m.doc() = "Native analysis of tree texts for the vorel commands.";

    // The holder is a shared_ptr because pass_from casts to ReaderRef and keeps a share. With it,
    // a Reader that Python made and dropped at once still lives through its pass.
    py::class_<PyReader, ReaderRef>(m, "Reader", kReaderDoc)
        .def(py::init<py::object, bool>(), py::arg("source"), py::kw_only(),
             py::arg("escaped_names") = false)
        .def_property_readonly(
            "header", [](PyReader& self) { return to_str(self.get().header()); },
            "the tree text up to its root's node text (ends with '%')")
        .def_property_readonly(
            "nodes", [](PyReader& self) { return self.get().nodes(); },
            "node records read so far, the root's included")
        .def_property_readonly(
            "activities", [](PyReader& self) { return self.get().activities(); },
            "nodes read so far that stand for an activity (a finite start)")
        .def_property_readonly(
            "depth", [](PyReader& self) { return self.get().depth(); },
            "levels of the tree read so far, the root's included")
        .def_property_readonly(
            "done", [](PyReader& self) { return self.get().done(); },
            "whether the root's record has been read to its end")
        .def_property_readonly(
            "cut", [](PyReader& self) { return self.get().cut(); },
            "whether the text ended inside records (a recording that did not finish writing); "
            "they end where the text ends")
        .def_property_readonly(
            "open_at_cut", [](PyReader& self) { return self.get().open_at_cut(); },
            "how many activities were still open where the text ended, once cut")
        .def_property_readonly(
            "names", [](PyReader& self) { return name_list(self.get().names(), 0); },
            "the distinct names met so far, in the order of the name ids of rows")
        .def(
            "names_from",
            [](PyReader& self, size_t first) { return name_list(self.get().names(), first); },
            py::arg("first"), "the names met so far from name id `first` on")
        .def(
            "rename",
            [](PyReader& self, Renames renames) { self.get().rename(std::move(renames)); },
            py::arg("renames"),
            "read the names that `renames` holds as the names it gives them (names read as one "
            "name are one); before any record is read")
        .def("read_to_end", &PyReader::read_to_end,
             "read the rest of the text (its figures become final)")
        .def("use_survey", &PyReader::use_survey, py::arg("survey"),
             "take the ends of the activities still open in the tree from the survey of the same "
             "text, so that they come with their ends when their records open: the rows of a "
             "recording cut short then come in pre-order")
        .def("rows", &next_rows, py::arg("count"),
             R"doc(Columns of the next `count` activity rows (fewer at the end, 0 once done).

Returns (rows, node, parent, parent_valid, depth, name, start, end, extras): node holds the
activities' numbers in pre-order (int64), parent the number of the enclosing activity (int64),
valid where the bit of parent_valid is set (a bitmap, least significant bit first) and not for
top-level activities; depth (int32) counts the activities above, 0 at the top; name (int32)
indexes `names`; start and end (float64) are the effective interval. The numbers are bytes in
the machine's byte order. extras lists (row in the batch, extra record body) for the activities
whose extra dictionary is not empty. An activity comes when its record opens, or, if it was
still open in the tree and the reader's survey (use_survey) has not found its end (it
finds those of the ones that lie in no closed activity), when its record closes.)doc");

    py::class_<CallTree>(m, "CallTree", kCallTreeDoc)
        .def(py::init<>())
        .def(
            "add", [](CallTree& self, PyReader& reader) { self.add(reader.get()); },
            py::arg("reader"),
            "read the rest of the reader's text and merge its activities in; the call tree keeps "
            "nothing of the text")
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
                    // The statistics carry name ids that mean something in this tree's name table
                    // alone, so they are resolved to str here. The rows hold copies and remain
                    // valid after the tree is gone.
                    rows.append(py::make_tuple(to_str(self.name(entry.name)), entry.calls,
                                               entry.total, entry.self, entry.max,
                                               entry.primitive));
                }
                return rows;
            },
            "(name, calls, total, self, max, primitive) per function in the order first met; "
            "total counts recursion once, primitive the calls made while the function was not "
            "running already")
        .def(
            "edges",
            [](const CallTree& self) {
                py::list rows;
                for (const CallEdge& edge : self.edges()) {
                    rows.append(py::make_tuple(to_str(self.name(edge.caller)),
                                               to_str(self.name(edge.callee)), edge.calls,
                                               edge.total, edge.primitive, edge.self));
                }
                return rows;
            },
            "(caller, callee, calls, total, primitive, self) per pair of functions in the order "
            "first met; total is the time of the callee's calls by the caller with recursion "
            "counted once, so it never exceeds the callee's total, and primitive counts the "
            "calls made while the same pair was not running already")
        .def("recursion_sites", &CallTree::recursion_sites, py::arg("pairs"),
             "where a caller may have called a callee that was running already, per (caller, "
             "callee) pair of names: (how many of the caller's call paths have the callee on "
             "them, the caller's own node included; how many of those have no call of the "
             "callee by the caller open)")
        .def(
            "folded",
            [](const CallTree& self, const py::object& out, double scale) {
                // The sink lives just for this call, and an exception from the file's write method
                // leaves through write_folded to the Python caller.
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
                // A baseline of None arrives as a null pointer. It is dereferenced below just for
                // frames whose baseline index is not kNone, and such an index exists only when a
                // baseline tree was given.
                for (const Frame& frame : layout_frames(self, min_width, baseline)) {
                    const CallNode& node = nodes[frame.node];
                    // These zeros stay for a path that the baseline lacks, so Python gets 0 both
                    // for a missing path and for one that took no time.
                    double base_total = 0.0;
                    double base_self = 0.0;
                    if (frame.baseline != kNone) {
                        const CallNode& base = baseline->nodes()[frame.baseline];
                        base_total = base.total;
                        base_self = base.self;
                    }
                    rows.append(
                        py::make_tuple(frame.depth, frame.x, frame.width,
                                       frame.node == 0 ? py::str() : to_str(self.name(node.name)),
                                       node.total, node.self, node.calls, base_total, base_self));
                }
                return rows;
            },
            py::arg("min_width"), py::arg("baseline") = py::none(),
            "(depth, x, width, name, total, self, calls, base_total, base_self) per frame of a "
            "flame graph, in pre-order; the root comes first with an empty name. Frames "
            "narrower than min_width are left out; base_* are the same call path's figures in "
            "`baseline` (0 when it has none)");

    // Held by shared_ptr so that a Reader (use_survey) and a running export can each keep a share,
    // whatever Python does with its own reference.
    py::class_<Survey, std::shared_ptr<Survey>>(m, "Survey", kSurveyDoc)
        .def(py::init(
                 [](PyReader& reader) { return std::make_shared<Survey>(survey(reader.get())); }),
             py::arg("reader"), "read the rest of the reader's text")
        .def_property_readonly(
            "header", [](const Survey& self) { return to_str(self.header); },
            "the tree text up to its root's node text (ends with '%')")
        .def_readonly("cut", &Survey::cut, "whether the text ended inside records")
        .def_readonly("split", &Survey::split, "whether the tree has a track per thread")
        .def_property_readonly(
            "threads",
            [](const Survey& self) {
                py::list names;
                for (const std::string& name : self.threads) {
                    names.append(to_str(name));
                }
                return names;
            },
            "the threads' names (without 'thread:'), when split");

    m.def(
        "trace_events",
        [](const py::object& out, const py::sequence& processes, double scale,
           const py::object& args, const std::vector<std::string>& leading) {
            std::vector<TraceProcess> plain;
            // TraceProcess holds a bare pointer to its survey, so this vector keeps the shares
            // until the writing is done. Growth of the vector does no harm, because the pointers
            // go to the Survey objects and not to its slots.
            std::vector<std::shared_ptr<Survey>> surveys;
            // One holder serves all processes, so a Reader that Python does not hold itself is
            // freed when the next pass opens. It has to outlive the calls of the functions in
            // `plain`, which refer to it.
            ReaderRef keep;
            for (const py::handle item : processes) {
                const auto tuple =
                    item.cast<std::tuple<py::function, std::shared_ptr<Survey>, int64_t>>();
                surveys.push_back(std::get<1>(tuple));
                // A None in the survey's place passes the tuple cast as an empty pointer, so it is
                // refused here before its address is stored.
                if (!surveys.back()) {
                    throw py::type_error("a process is (open, survey, pid)");
                }
                plain.push_back(TraceProcess{pass_from(std::get<0>(tuple), keep),
                                             surveys.back().get(), std::get<2>(tuple)});
            }
            // Written as a negated comparison so that NaN fails too: `scale <= 0.0` would be false
            // for NaN and let it through. Infinity passes the first test and is caught by
            // isfinite. Both come before the sink exists, so a bad scale writes nothing.
            if (!(scale > 0.0) || !std::isfinite(scale)) {
                throw py::value_error("scale must be a positive number");
            }
            // Appends to `text` and leaves what is already there, since the writer is building an
            // event around it. The callable must return something that converts to a string.
            // `args` is captured by reference, which is enough because the writer is used within
            // this call.
            ArgsWriter writer = [&args](std::string_view body, std::string& text) {
                text += args(to_str(body)).cast<std::string>();
            };
            Sink sink = sink_for(out);
            // pybind11 turns the std::overflow_error this may throw into Python's OverflowError.
            // The origin comes back in the trees' own units, without `scale` applied.
            const TraceSummary summary = write_trace_events(plain, scale, writer, leading, sink);
            return py::make_tuple(summary.events, summary.origin);
        },
        py::arg("out"), py::arg("processes"), py::arg("scale"), py::arg("args"),
        py::arg("leading") = std::vector<std::string>(),
        "write the traceEvents array of Chrome Trace Event JSON for (open, survey, pid) "
        "processes, open() giving a new Reader of the tree that survey describes: a track per "
        "thread when the survey is split (tids from 1 in order), else one (tid 1); `scale` is "
        "nanoseconds per unit, `args(body)` gives the JSON of a non-empty extra record. Returns "
        "(events, origin). OverflowError when the times are too far apart");
    m.def(
        "speedscope",
        [](const py::object& out, const py::sequence& processes, double scale,
           const std::string& name, const std::string& exporter) {
            std::vector<SpeedscopeProcess> plain;
            // Keeps the surveys alive behind the bare pointers in `plain`, just as in
            // trace_events, and `keep` again holds one Reader at a time for all processes.
            std::vector<std::shared_ptr<Survey>> surveys;
            ReaderRef keep;
            for (const py::handle item : processes) {
                // The third item has to convert to a list of strings, with one name for each track
                // of the survey; a tuple that does not fit the three types makes the cast throw
                // before anything is written.
                const auto tuple = item.cast<
                    std::tuple<py::function, std::shared_ptr<Survey>, std::vector<std::string>>>();
                surveys.push_back(std::get<1>(tuple));
                if (!surveys.back()) {
                    throw py::type_error("a process is (open, survey, track names)");
                }
                plain.push_back(SpeedscopeProcess{pass_from(std::get<0>(tuple), keep),
                                                  surveys.back().get(), std::get<2>(tuple)});
            }
            // The negated form refuses NaN along with zero and negative values, and isfinite
            // refuses infinity.
            if (!(scale > 0.0) || !std::isfinite(scale)) {
                throw py::value_error("scale must be a positive number");
            }
            Sink sink = sink_for(out);
            write_speedscope(plain, scale, name, exporter, sink);
        },
        py::arg("out"), py::arg("processes"), py::arg("scale"), py::arg("name"),
        py::arg("exporter"),
        "write a speedscope file with one evented profile per track of (open, survey, track "
        "names) processes, open() giving a new Reader of the tree that survey describes");
    m.def(
        "outline",
        [](const py::object& out, const py::function& open, std::optional<int64_t> max_depth,
           std::optional<double> min_share, bool of_root, bool hot, int64_t bounded_lines) {
            // An argument left as None keeps the default that OutlineOptions sets, so the defaults
            // are stated in one place. The other options are passed on as they come.
            OutlineOptions options;
            if (max_depth) {
                if (*max_depth < 0) {
                    throw py::value_error("max_depth must not be negative");
                }
                options.max_depth = *max_depth;
            }
            if (min_share) {
                // Zero is allowed, while NaN is refused: NaN >= 0.0 is false, so the negated test
                // catches it where `*min_share < 0.0` would not.
                if (!(*min_share >= 0.0)) {
                    throw py::value_error("min_share must not be negative");
                }
                options.min_share = *min_share;
            }
            options.of_root = of_root;
            options.hot = hot;
            options.bounded_lines = bounded_lines;
            ReaderRef keep;
            Sink sink = sink_for(out);
            // Each time the outline starts another pass, `open` is called again and the Reader in
            // `keep` is replaced, so the passes must follow one another and not overlap.
            write_outline(pass_from(open, keep), options, sink);
        },
        py::arg("out"), py::arg("open"), py::kw_only(), py::arg("max_depth") = py::none(),
        py::arg("min_share") = py::none(), py::arg("of_root") = false, py::arg("hot") = false,
        py::arg("bounded_lines") = 0,
        "write the outline of `vorel show` (heading and rows, UTF-8) to the binary file `out`; "
        "open() gives a new Reader of the tree each time it is called (the outline reads it two "
        "or three times). With bounded_lines, a tree of more nodes shows as many levels as fit "
        "in about that many lines and a last line tells what was left out");
    m.def(
        "printable",
        [](const std::string& name) {
            // The result goes back through pybind11's string conversion, which decodes it as
            // UTF-8, so the escaping has to leave multi-byte characters whole.
            std::string out;
            append_printable(out, name);
            return out;
        },
        py::arg("name"), "the name with control characters escaped, for a terminal");
    // Last: its signatures name the classes above.
    register_timeline(m, [](py::handle reader) -> TreeReader& {
        // PyReader is local to this file, so the timeline code gets at the TreeReader through this
        // function. Testing the type first gives a TypeError with a clear text, for None as well,
        // instead of pybind11's cast error. The returned reference is borrowed: the caller must
        // keep the Python object alive while it reads.
        if (!py::isinstance<PyReader>(reader)) {
            throw py::type_error("a pass reads a Reader");
        }
        return reader.cast<PyReader&>().get();
    });
}
