// Attributes of option records that hold another record. An assignment of an
// object of another class raises TypeError naming the attribute and the
// class it takes, and leaves the field as it was.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// "Owner.field must be a Record[ or None], got int".
template <class Owner, class Record>
[[noreturn]] void record_type_error(const char* field, const pybind11::handle& value,
                                    bool none_allowed) {
    namespace py = pybind11;
    const std::string owner = py::str(py::type::of<Owner>().attr("__name__"));
    const std::string expected = py::str(py::type::of<Record>().attr("__name__"));
    const std::string got = py::str(py::type::handle_of(value).attr("__name__"));
    throw py::type_error(owner + "." + field + " must be a " + expected +
                         (none_allowed ? " or None" : "") + ", got " + got);
}

// A record field: reading gives a view into the owner (changing it changes
// the owner, and the view keeps the owner alive), an instance of Record is
// copied in.
template <class Owner, class Record>
void def_record_field(pybind11::class_<Owner>& cls, const char* name, Record Owner::*field) {
    namespace py = pybind11;
    cls.def_property(
        name, [field](Owner& self) -> Record& { return self.*field; },
        [field, name](Owner& self, const py::object& value) {
            if (!py::isinstance<Record>(value)) record_type_error<Owner, Record>(name, value, false);
            self.*field = value.cast<const Record&>();
        },
        py::return_value_policy::reference_internal);
}

// An optional record field: reading gives None or a copy, None empties it,
// an instance of Record is copied in.
template <class Owner, class Record>
void def_optional_record(pybind11::class_<Owner>& cls, const char* name,
                         std::optional<Record> Owner::*field) {
    namespace py = pybind11;
    cls.def_property(
        name,
        [field](const Owner& self) -> py::object {
            if (!(self.*field)) return py::none();
            return py::cast(Record(*(self.*field)));
        },
        [field, name](Owner& self, const py::object& value) {
            if (value.is_none()) {
                (self.*field).reset();
                return;
            }
            if (!py::isinstance<Record>(value)) record_type_error<Owner, Record>(name, value, true);
            self.*field = value.cast<const Record&>();
        },
        py::return_value_policy::reference_internal);
}

}  // namespace velnor_core
