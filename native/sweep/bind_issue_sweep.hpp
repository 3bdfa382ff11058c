// Hook of the issue trees' side statistics into the sweep area's bindings.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::sweep {

// Adds the window_* functions of issue_sweep.hpp to the sweep submodule.
void bind_issue_sweep(nanobind::module_& m);

}  // namespace vexo::sweep
