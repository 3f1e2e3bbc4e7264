// bym_constr_internal: the BYM constraints of a matrix's graph, with their
// rank deficiency and a summary of the connected components.
//
// Per component mode: one sum-to-zero row per component of two or more
// nodes (singletons get none). Global mode: one row of ones over all nodes.
// Only the row count of Q and its off-diagonal pattern matter.
#include "mixprior/mixprior.hpp"

namespace mixprior {
namespace {

using host::P;

const char* const kDoc =
    "BYM constraints of the graph of Q; counterpart of R-VESK's bym.constr.internal.\n"
    "\n"
    "Returns a dict with \"rankdef\", \"constr\" ({\"A\", \"e\"}), \"cc_n\" (component sizes),\n"
    "\"cc_n1\" (components of one node) and \"cc_n2\" (components of two or more nodes).\n"
    "With adjust_for_con_comp true, A holds one sum-to-zero row per component of two or\n"
    "more nodes and rankdef = cc_n2; otherwise A is one row of ones, e = [1.0] and\n"
    "rankdef = cc_n1 + 1.";

py::object bym_constr_internal(Call& c) {
    const bool per_component = c.arg(1).ptr() == Py_True;
    py::object np = c.global("np");

    py::object dense = c.global("_to_dense")(c.arg(0));
    const Py_ssize_t n = linalg::first_axis(dense);
    py::object comps = c.global("_connected_components_from_Q")(c.arg(0));

    std::vector<py::object> components;
    py::list sizes;
    Py_ssize_t singles = 0, groups = 0;
    py::object iter = host::steal_or_throw(PyObject_GetIter(comps.ptr()));
    while (PyObject* next = PyIter_Next(iter.ptr())) {
        components.push_back(py::reinterpret_steal<py::object>(next));
        const Py_ssize_t k = PyObject_Length(components.back().ptr());
        if (k < 0) host::throw_current();
        sizes.append(py::int_(k));
        if (k == 1) ++singles;
        if (k >= 2) ++groups;
    }
    if (PyErr_Occurred()) host::throw_current();

    py::object rankdef;
    linalg::Array A, e;
    if (per_component) {
        A = linalg::full(np, groups, n, 0.0);
        e = linalg::full(np, groups, 0.0);
        Py_ssize_t row = 0;
        for (const py::object& comp : components) {
            if (PyObject_Length(comp.ptr()) < 2) continue;
            // A[row, comp] = 1.0, with numpy's reading of the node indices.
            const std::vector<Py_ssize_t> nodes = linalg::in_range(linalg::node_indices(np, comp), n, 1);
            for (Py_ssize_t j : nodes) A.at(row, j) = 1.0;
            ++row;
        }
        rankdef = py::int_(groups);
    } else {
        A = linalg::full(np, 1, n, 1.0);
        e = linalg::full(np, 1, 1.0);
        rankdef = py::int_(singles + 1);
    }

    py::dict constr;
    constr["A"] = A.obj;
    constr["e"] = e.obj;
    py::dict info;
    info["rankdef"] = rankdef;
    info["constr"] = constr;
    info["cc_n"] = np.attr("array")(sizes, py::arg("dtype") = linalg::int_type());
    info["cc_n1"] = py::int_(singles);
    info["cc_n2"] = py::int_(groups);
    return std::move(info);
}

}  // namespace

host::Spec bym_constr_spec() {
    host::Spec s;
    s.name = "bym_constr_internal";
    s.doc = std::string(kDoc);
    s.params = {P("Q").ann("np.ndarray"), P("adjust_for_con_comp").ann("bool").def(py::bool_(true)).as_bool()};
    s.returns = "Dict[str, object]";
    s.impl = bym_constr_internal;
    return s;
}

}  // namespace mixprior
