// Python bindings of the process area (vexo_lanthor._native.process).
#include "process/parent_death.hpp"
#include "registry.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace {

// The farewell goes on as pointer and byte count, so zero bytes inside it survive. The callee
// copies it into a static buffer before returning, so the string need not outlive the call; of 300
// bytes the first 255 are kept.
int arm_parent_death(long expected_parent, const std::string& farewell) {
    return vexo::process::arm_parent_death(expected_parent, farewell.data(), farewell.size());
}

void bind(nb::module_& m) {
    m.def("arm_parent_death", &arm_parent_death, nb::arg("expected_parent"), nb::arg("farewell"),
          "End the process (status 0, after writing farewell to descriptor 1) when the kernel reports its "
          "parent gone and getppid() no longer equals expected_parent. 1: armed; 0: unsupported here; "
          "negative: -errno of the failed call.");
    m.def("parent_death_signal", &vexo::process::parent_death_signal,
          "The signal the parent-death handler serves (0 where unsupported).");
    m.attr("ARMED") = vexo::process::ARMED;
    m.attr("UNSUPPORTED") = vexo::process::UNSUPPORTED;
}

// Constructing this object during static initialization appends the area to native_areas(); bind
// is only stored there, not run.
const vexo::AreaRegistration registration{"process", "The daemon's kernel-side tie to its parent.", &bind};

}  // namespace
