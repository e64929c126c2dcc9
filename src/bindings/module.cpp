// Module entry: interpreter-version gate, refusal of sub-interpreters,
// multi-phase initialisation and the fixed order of all registrations.
#include <exception>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/davidson_utils_bindings.hpp"
#include "bindings/determinant_bindings.hpp"
#include "bindings/excitation_space_bindings.hpp"
#include "bindings/fast_expansion_bindings.hpp"
#include "bindings/hamiltonian_bindings.hpp"
#include "bindings/orbital_gradient_bindings.hpp"
#include "bindings/orbital_optimization_bindings.hpp"
#include "bindings/pool_build_bindings.hpp"
#include "bindings/rdm_bindings.hpp"
#include "bindings/selection_solver_bindings.hpp"
#include "bindings/version_gate.hpp"
#include "bindings/workflow_bindings.hpp"
#include "core/heap_reuse.hpp"

namespace py = pybind11;

namespace {

// Two steps are needed: the outer macro expands its argument before the inner one quotes it.
// Quoting directly would give the text PY_MAJOR_VERSION instead of its number.
#define VELNOR_STRINGIFY2(x) #x
#define VELNOR_STRINGIFY(x) VELNOR_STRINGIFY2(x)
// Adjacent literals join at compile time: major 3 and minor 11 give "3.11".
constexpr const char* kCompiledPythonVersion =
    VELNOR_STRINGIFY(PY_MAJOR_VERSION) "." VELNOR_STRINGIFY(PY_MINOR_VERSION);

constexpr const char* kModuleDoc =
    "Velnor core: Determinant, Hamiltonian, Screening, Zarn, Orbital Optimization, Fast "
    "Expansion, Iterative Workflow";

// With pybind11 a class must be registered before a default argument can hold one of its objects,
// and signatures show C++ names for classes not yet registered, so new groups need a considered
// place in this order.
void register_module(py::module_& m) {
    m.attr("__doc__") = kModuleDoc;
    velnor_core::bind_determinant_classes(m);
    velnor_core::bind_hamiltonian_helpers(m);
    velnor_core::bind_pool_build(m);
    velnor_core::bind_selection_solvers(m);
    velnor_core::bind_orbital_gradient(m);
    velnor_core::bind_rdm(m);
    velnor_core::bind_orbital_optimization(m);
    velnor_core::bind_iterative_workflow(m);
    velnor_core::bind_excitation_space(m);
    velnor_core::bind_generalized_davidson(m);
    velnor_core::bind_fast_expansion(m);
    velnor_core::bind_davidson_utils(m);
}

// Runs as the module's execution slot, after Python has created the module object. Python expects
// 0, or -1 with an exception set.
int module_exec(PyObject* module) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        // A repeated import, for example after removal from sys.modules, can reach this slot
        // again; registering the same classes twice would raise. The module is cached only after
        // register_module returns, so a failed registration is not taken for a finished one.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            register_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        // Keeps the original Python error as the cause of the ImportError.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace

// Python finds this function by its name, PyInit_ plus the module name, so it needs C linkage and
// an exported symbol.
extern "C" PYBIND11_EXPORT PyObject* PyInit_velnor_core();

extern "C" PYBIND11_EXPORT PyObject* PyInit_velnor_core() {
    const char* runtime_version = Py_GetVersion();
    // Comes ahead of the pybind11 calls, because they rely on the object layouts of the Python
    // version used for compiling.
    if (!velnor_core::interpreter_version_matches(kCompiledPythonVersion, runtime_version)) {
        const std::string message =
            velnor_core::interpreter_version_mismatch_message(kCompiledPythonVersion, runtime_version);
        PyErr_SetString(PyExc_ImportError, message.c_str());
        return nullptr;
    }
    // The module's state is process-wide and its threads take the main
    // interpreter's lock; 3.11 ignores the slot that declares this, and
    // readying the state from a sub-interpreter waits for that lock forever.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "velnor_core cannot be imported in a sub-interpreter; import it in the "
                        "main interpreter");
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        velnor_core::configure_heap_reuse();
        // Both objects are static because Python keeps using the definition, and through it the
        // slots, after this function returns. The slots come first since the definition stores
        // their address.
        static py::detail::slots_array slots =
            py::detail::init_slots(&module_exec, py::multiple_interpreters::not_supported());
        static PyModuleDef definition{PyModuleDef_HEAD_INIT,
                                      "velnor_core",
                                      nullptr,
                                      0,
                                      nullptr,
                                      slots.data(),
                                      nullptr,
                                      nullptr,
                                      nullptr};
        // Returns the definition, not a module: Python creates the module from it and then calls
        // module_exec, so registration errors surface there.
        return PyModuleDef_Init(&definition);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}
