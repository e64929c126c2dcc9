/*
 * Expands the width list into one bind_determinant_width call per supported word count, each with
 * its suffix.
 */
#include "bindings/determinant_bindings.hpp"

#include <velnor/widths.hpp>

namespace velnor_core {

void bind_determinant_classes(pybind11::module_& m) {
#define VELNOR_BIND_DET_WIDTH(k) bind_determinant_width<k>(m, width_suffix(k));
    VELNOR_FOR_EACH_WIDTH(VELNOR_BIND_DET_WIDTH)
#undef VELNOR_BIND_DET_WIDTH
}

}  // namespace velnor_core
