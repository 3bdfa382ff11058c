// Self-registration of native areas.  Each area's binding file holds one
//     static const vexo::AreaRegistration reg{"name", "doc", &bind_fn};
// and its functions appear as vexo_lanthor._native.<name>.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace vexo {

struct NativeArea {
    const char* name;
    const char* doc;
    void (*bind)(nanobind::module_&);
};

inline std::vector<NativeArea>& native_areas() {
    static std::vector<NativeArea> areas;
    return areas;
}

struct AreaRegistration {
    AreaRegistration(const char* name, const char* doc, void (*bind)(nanobind::module_&)) {
        native_areas().push_back(NativeArea{name, doc, bind});
    }
};

}  // namespace vexo
