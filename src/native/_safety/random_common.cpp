// Small pieces the stages of the random-effect check share.
#include "random.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace safety {
namespace latent {

using host::steal_or_throw;

std::string sorted_listing(Span<const char*> names) {
    // UTF-8 bytes sort as their code points do.
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const std::string& n : sorted) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

py::list keys_outside(py::handle keys, Span<const char*> allowed) {
    py::list out;
    py::object allowed_set;  // built only for keys that are not plain text
    host::for_each(keys, [&](py::handle key) {
        bool in = false;
        if (PyUnicode_CheckExact(key.ptr())) {
            // Plain text equals an admitted name exactly when its characters do.
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            if (!text) PyErr_Clear();  // unencodable text names nothing admitted
            for (const char* name : allowed) {
                if (in || !text) break;
                in = std::strlen(name) == static_cast<size_t>(size) &&
                     std::memcmp(name, text, static_cast<size_t>(size)) == 0;
            }
        } else {
            // Anything else is asked as the host's set membership asks it.
            if (!allowed_set) {
                allowed_set = steal_or_throw(PySet_New(nullptr));
                for (const char* name : allowed) {
                    if (PySet_Add(allowed_set.ptr(), host::interned(name)) < 0) host::throw_current();
                }
            }
            int r = PySet_Contains(allowed_set.ptr(), key.ptr());
            if (r < 0) host::throw_current();
            in = r == 1;
        }
        if (!in) out.append(key);
    });
    return out;
}

py::object axis_length(py::handle arr, Py_ssize_t i) {
    return host::getitem(host::attr(arr, "shape"), py::int_(i));
}

bool unequal_sides(py::handle shape) {
    py::object second = host::getitem(shape, py::int_(1));
    return host::ne(host::getitem(shape, py::int_(0)), second);
}

bool not_square(py::handle arr) {
    return host::ne(host::attr(arr, "ndim"), py::int_(2)) || unequal_sides(host::attr(arr, "shape"));
}

}  // namespace latent
}  // namespace safety
