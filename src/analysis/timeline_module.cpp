/*
 * Exposes the timeline tracks to Python and converts between Python objects and the C++ columns.
 * Rows come in either through `add`, as four buffers that are checked and copied, or through
 * `read`, which drives a reader over its text and fills call trees in the same pass. `tracks` then
 * packs what has been gathered into tuples. Page names are looked up at that moment, so the
 * profile's names have to be mapped before it is called.
 */
#include "analysis/timeline_module.hpp"

#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analysis/timeline.hpp"

namespace py = pybind11;

namespace vorel::analysis {

namespace {

// The items of a buffer of `count` numbers of type T (any alignment, the machine's order).
template <class T>
std::vector<T> numbers(const py::buffer& buffer, size_t count, const char* what) {
    const py::buffer_info info = buffer.request();
    // Sizes are compared in bytes: three rows need 24 bytes in a column of doubles and 12 in one
    // of int32.
    const size_t size = static_cast<size_t>(info.size * info.itemsize);
    if (size != count * sizeof(T)) {
        throw py::value_error(std::string("the ") + what + " column does not hold " +
                              std::to_string(count) + " numbers");
    }
    // The copy gives properly aligned numbers that no longer depend on the Python object once this
    // returns.
    std::vector<T> values(count);
    // An empty buffer may have a null pointer, which `memcpy` must not be given even for zero
    // bytes.
    if (size != 0) {
        std::memcpy(values.data(), info.ptr, size);
    }
    return values;
}

}  // namespace

void register_timeline(py::module_& m, ReaderOf reader_of) {
    py::class_<TimelineTracks>(m, "TimelineTracks", R"doc(Timeline columns of the HTML report.

The activity rows of one profile, given in pre-order by add() or read(), become tracks: one per
top-level activity when split_threads (the top-level activity names the track and is left out),
else one. Each track is packed as four columns of LEB128 numbers (start in ticks after `origin`,
as a zigzag-coded difference from the previous start; span in ticks; depth as a zigzag-coded
difference; page name id), each column prefixed with its byte length. A tick is 1/scale of the
profile's unit; without an `origin`, the first row's start is the origin. `names` maps the
profile's name ids to the page's; ids mapped later, before tracks(), count as well.
)doc")
        .def(py::init<std::optional<double>, double, std::vector<int32_t>, bool>(),
             py::arg("origin"), py::arg("scale"), py::arg("names"), py::arg("split_threads"))
        .def("add_names", &TimelineTracks::add_names, py::arg("names"),
             "map the profile's next name ids (as a reader meets new names) to these of the page")
        .def_property_readonly("names", &TimelineTracks::names,
                               "how many of the profile's name ids are mapped")
        .def_property_readonly("rows", &TimelineTracks::rows,
                               "the rows given so far, a split profile's top-level ones included")
        .def_property_readonly("origin", &TimelineTracks::origin,
                               "the origin given, or the first row's start; None before it")
        .def(
            "add",
            [](TimelineTracks& self, size_t count, const py::buffer& depth, const py::buffer& name,
               const py::buffer& start, const py::buffer& end) {
                // All four columns are checked and copied before the first row is added, so a
                // column of the wrong size raises ValueError and leaves the tracks as they were.
                const auto depths = numbers<int32_t>(depth, count, "depth");
                const auto names = numbers<int32_t>(name, count, "name");
                const auto starts = numbers<double>(start, count, "start");
                const auto ends = numbers<double>(end, count, "end");
                // From here on only the C++ copies are used, so other Python threads can run
                // during the packing. The buffers had to be read before this, while the GIL was
                // held; it is taken again when the scope ends, also on an exception.
                py::gil_scoped_release unlocked;
                self.add(depths.data(), names.data(), starts.data(), ends.data(), count);
            },
            py::arg("count"), py::arg("depth"), py::arg("name"), py::arg("start"), py::arg("end"),
            "add `count` rows: depth and name (int32), start and end (float64), as the columns of "
            "Reader.rows give them")
        .def(
            "read",
            [reader_of](TimelineTracks& self, const py::object& reader,
                        const std::vector<CallTree*>& calls) {
                // pybind11 turns None into a null pointer, which the pass would dereference.
                // Checking the whole list first means that nothing has been read or merged when
                // the error is raised.
                for (const CallTree* tree : calls) {
                    if (tree == nullptr) {
                        throw py::type_error("read() merges into CallTree objects, not None");
                    }
                }
                // `reader_of` runs before the pass, so its TypeError for a wrong object also
                // leaves the timeline and the trees untouched.
                read_report_pass(reader_of(reader), self, calls);
            },
            py::arg("reader"), py::arg("calls"),
            "read the rest of `reader`'s text in one pass: its activities are added as "
            "Reader.rows gives them, and merged into each CallTree of `calls` as CallTree.add "
            "merges them")
        .def(
            "tracks",
            [](TimelineTracks& self) {
                py::list tracks;
                for (const TimelineTracks::Track& track : self.tracks()) {
                    // The bytes are built anew at each call and the tracks stay unchanged, so a
                    // later call takes in rows and names added since.
                    const std::string data = self.bytes(track);
                    // An unsplit track has no name, and `page_name` would turn its -1 into 0, the
                    // result for an unmapped id; -1 is therefore passed on directly.
                    const int32_t name = self.split() ? self.page_name(track.name) : -1;
                    // The columns are binary and may hold zero bytes, hence the explicit length; a
                    // plain `std::string` would be converted to str and decoded as UTF-8.
                    tracks.append(py::make_tuple(name, track.rows, track.depth, track.first,
                                                 track.last, py::bytes(data.data(), data.size())));
                }
                return tracks;
            },
            "(name id or -1, activities, deepest depth, earliest start, latest end, bytes) per "
            "track, in order; the times in ticks");
}

}  // namespace vorel::analysis
