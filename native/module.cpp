// The extension module vexo_lanthor._native: one submodule per area of the
// native core.  Areas register themselves (see registry.hpp), so adding an
// area means adding its folder; this file never changes.
#include "registry.hpp"

#include <algorithm>

NB_MODULE(_native, m) {
    m.doc() = "Native kernels of vexo_lanthor; call them through vexo_lanthor.kernels.";
    auto& areas = vexo::native_areas();
    std::sort(areas.begin(), areas.end(),
              [](const vexo::NativeArea& a, const vexo::NativeArea& b) { return std::string(a.name) < b.name; });
    for (const auto& area : areas) {
        nanobind::module_ sub = m.def_submodule(area.name, area.doc);
        area.bind(sub);
    }
}
