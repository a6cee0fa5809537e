// SPDX-License-Identifier: MIT
// A Python module that binds a lengthy C++ function: the binding is one line,
// and the function itself reports as any C++ operation of this library does.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "ostd/progress/core.hpp"
#include "ostd/progress/python.hpp"

namespace progress = ostd::progress;

namespace {

// Thins a polyline of `points` vertices in `rounds` rounds, spending about
// `pause_ms` on each round's slice of points. Returns the vertices kept.
std::int64_t simplify(std::int64_t points, int rounds, double pause_ms) {
    const auto pause = std::chrono::duration<double, std::milli>(pause_ms);
    return progress::twoPass("simplify", [&](progress::TrackerScope &operation) -> std::int64_t {
        if (operation.estimateOnly()) {
            operation.reportEstimate(static_cast<double>(rounds));
            return 0;
        }
        std::int64_t kept = points;
        for (int round = 0; round < rounds; ++round) {
            const progress::LabelScope label{"round"};
            std::this_thread::sleep_for(pause); // the kernel's real work would go here
            kept -= kept / 8;
            progress::throwIfStopRequested(); // hears Ctrl-C between notifications too
            operation.reportWork(1.0);
        }
        return kept;
    });
}

} // namespace

PYBIND11_MODULE(ostd_progress_example, m) {
    m.doc() = "An example of C++ work bound for Python with ostd::progress::python::reporting.";
    m.def("simplify", ostd::progress::python::reporting(&simplify), pybind11::arg("points"),
          pybind11::arg("rounds") = 100, pybind11::arg("pause_ms") = 10.0,
          "Thins a polyline, reporting its progress; stops on Ctrl-C.");
}
