#include "tracer/cpython/interpreter.hpp"

#include <cstdlib>
#include <string_view>

namespace vorel::tracer::cpython {

bool g_frame_in_place = false;

void check_layout() {
    g_frame_in_place = false;
    // VOREL_PUBLIC_API=1 reads through the public API only: the way to rule the in-place reads
    // out when something looks wrong, and how the tests run that path.
    if (const char* public_only = std::getenv("VOREL_PUBLIC_API");
        public_only != nullptr && std::string_view(public_only) == "1") {
        return;
    }
    // A module built for another minor version would not have been loaded; a patch release of
    // the same one may still have moved what is read in place.
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) {
        return;
    }
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed: the frame that imports the module
    if (frame == nullptr) {
        return;
    }
    PyCodeObject* code = PyFrame_GetCode(frame);
    const bool same_code = code_in_place(frame) == code;
    Py_DECREF(code);
    g_frame_in_place = same_code && thread_has_frame(PyThreadState_Get());
}

}  // namespace vorel::tracer::cpython
