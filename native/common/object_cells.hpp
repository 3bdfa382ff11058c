// The cells of a numpy array of objects, read in place under the GIL.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexo {

// The cells of a one-dimensional, contiguous numpy array of objects (its
// length in *n), or null for anything else, a list or tuple included.  The
// pointers stay valid while the caller holds the array.
inline PyObject* const* contiguous_object_cells(nanobind::handle array, std::size_t* n) {
    namespace nb = nanobind;
    if (PyList_Check(array.ptr()) || PyTuple_Check(array.ptr())) return nullptr;
    PyObject* interface = PyObject_GetAttrString(array.ptr(), "__array_interface__");
    if (!interface) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object owner = nb::steal(interface);
    if (!PyDict_Check(interface)) return nullptr;
    nb::dict info = nb::borrow<nb::dict>(interface);
    if (!info.contains("typestr") || !info.contains("shape") || !info.contains("data")) return nullptr;
    if (!nb::isinstance<nb::str>(info["typestr"]) || nb::cast<std::string>(info["typestr"]) != "|O") return nullptr;
    if (info.contains("strides") && !info["strides"].is_none()) return nullptr;
    nb::tuple shape = nb::borrow<nb::tuple>(info["shape"]);
    if (shape.size() != 1) return nullptr;
    nb::tuple data = nb::borrow<nb::tuple>(info["data"]);
    *n = nb::cast<std::size_t>(shape[0]);
    return reinterpret_cast<PyObject* const*>(nb::cast<std::uintptr_t>(data[0]));
}

}  // namespace vexo
