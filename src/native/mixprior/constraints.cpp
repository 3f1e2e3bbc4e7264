// bym_constr_internal: the BYM constraints of a matrix's graph, with their
// rank deficiency and a summary of the connected components.
//
// Per component mode: one sum-to-zero row per component of two or more
// nodes (singletons get none). Global mode: one row of ones over all nodes.
// Only the row count of Q and its off-diagonal pattern matter.
#include "mixprior/mixprior.hpp"

#include <utility>
#include <vector>

namespace mixprior {
namespace {

using host::P;

// The parameters of bym_constr_internal, in declaration order.
enum class BymConstr { Q, adjust_for_con_comp };

const char* const kDoc =
    "BYM constraints of the graph of Q; counterpart of R-VESK's bym.constr.internal.\n"
    "\n"
    "Returns a dict with \"rankdef\", \"constr\" ({\"A\", \"e\"}), \"cc_n\" (component sizes),\n"
    "\"cc_n1\" (components of one node) and \"cc_n2\" (components of two or more nodes).\n"
    "With adjust_for_con_comp true, A holds one sum-to-zero row per component of two or\n"
    "more nodes and rankdef = cc_n2; otherwise A is one row of ones, e = [1.0] and\n"
    "rankdef = cc_n1 + 1.";

py::object bym_constr_internal(Call& c) {
    const bool per_component = c.arg(BymConstr::adjust_for_con_comp).ptr() == Py_True;
    py::object np = c.global("np");

    // Q is converted once and the component search reads that conversion
    // (the module's _to_dense hands a float64 array back as it is), so the
    // row count and the components come from one matrix.
    py::object dense = host::invoke(c.global("_to_dense"), c.arg(BymConstr::Q));
    const Py_ssize_t n = rows_of(dense);
    py::object comps = host::invoke(c.global("_connected_components_from_Q"), dense);
    dense = py::object();

    // Each component's size is asked once (a length that changed between
    // two questions would count a row it never gets, or the reverse).
    std::vector<std::pair<py::object, Py_ssize_t>> components;
    py::list sizes;
    Py_ssize_t singles = 0, groups = 0;
    host::for_each(comps, [&](py::handle comp) {
        const Py_ssize_t k = host::length(comp);
        components.emplace_back(py::reinterpret_borrow<py::object>(comp), k);
        sizes.append(py::int_(k));
        if (k == 1) ++singles;
        if (k >= 2) ++groups;
    });

    py::object rankdef;
    linalg::Array A, e;
    if (per_component) {
        A = linalg::full(np, groups, n, 0.0);
        e = linalg::full(np, groups, 0.0);
        Py_ssize_t row = 0;
        for (const auto& [comp, k] : components) {
            if (k < 2) continue;
            // A[row, comp] = 1.0, with numpy's reading of the node indices;
            // A's columns are n, as the indices are checked against. The
            // reading runs np.asarray, which may resize A (np made it): A
            // is written through a view taken after it.
            const std::vector<Py_ssize_t> nodes = linalg::in_range(linalg::node_indices(np, comp), A.cols(), 1);
            A = A.again("the constraint matrix");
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
    constr["A"] = A.obj();
    constr["e"] = e.obj();
    py::dict info;
    info["rankdef"] = rankdef;
    info["constr"] = constr;
    info["cc_n"] = host::invoke_method(np, "array", sizes, py::arg("dtype") = host::type_object(&PyLong_Type));
    info["cc_n1"] = py::int_(singles);
    info["cc_n2"] = py::int_(groups);
    return std::move(info);
}

}  // namespace

host::Fn bym_constr_fn() {
    return host::Fn("bym_constr_internal")
        .doc(kDoc)
        .params({P(BymConstr::Q, "Q").ann("np.ndarray"),
                 P(BymConstr::adjust_for_con_comp, "adjust_for_con_comp").ann("bool").def(py::bool_(true)).as_bool()})
        .returns("Dict[str, object]")
        .impl(bym_constr_internal);
}

}  // namespace mixprior
