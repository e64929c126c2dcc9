// Conversion of Python determinant objects for every binding unit. It refuses
// an object that holds no value (made by __new__ without __init__, or left
// empty by a failed __setstate__) instead of reading unset words. Every
// binding unit that converts determinants includes this header.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "core/determinant.hpp"

namespace velnor_core {

// The value of a determinant object of class Det (or a subclass). Objects that
// refer into a result record hold a value without owning it; an owning object
// without a constructed holder has never been given a value.
template <class Det>
Det& determinant_value(pybind11::handle self) {
    namespace pd = pybind11::detail;
    auto* inst = reinterpret_cast<pd::instance*>(self.ptr());
    auto vh = inst->get_value_and_holder(pd::get_type_info(typeid(Det)));
    if (vh.value_ptr() == nullptr || (inst->owned && !vh.holder_constructed()))
        throw pybind11::type_error(
            std::string(pybind11::str(pybind11::type::handle_of(self).attr("__name__"))) +
            " object holds no value (it was not initialised)");
    return *static_cast<Det*>(vh.value_ptr());
}

}  // namespace velnor_core

namespace pybind11 {
namespace detail {

template <class W>
class type_caster<velnor_core::DeterminantT<W>>
    : public type_caster_base<velnor_core::DeterminantT<W>> {
    using Det = velnor_core::DeterminantT<W>;
    using Base = type_caster_base<Det>;

public:
    bool load(handle src, bool convert) {
        // Checked before loading: loading an empty object would allocate
        // unset storage for it.
        if (!src.is_none() && isinstance<Det>(src)) velnor_core::determinant_value<Det>(src);
        return Base::load(src, convert);
    }
};

}  // namespace detail
}  // namespace pybind11
