// Rules over the numeric fields of an option record. A record's check walks
// one table of them; each refusal is a std::invalid_argument naming the field
// under the caller's prefix ("config.pt2_config.norm_target") with its value.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/argument_checks.hpp"

namespace velnor_core {

enum class FieldRule {
    finite,              // no NaN, no infinity
    positive_finite,     // finite and above 0
    nonnegative,         // at or above 0 (infinity passes)
    nonnegative_finite,  // finite and at or above 0
    unit_interval,       // within [0, 1]
    at_most_one,         // at most 1 (minus infinity passes)
    open_unit_interval,  // strictly between 0 and 1
    at_least,            // an integer at least `low`
    at_most,             // a count at most `high`
    within,              // a signed integer within `low` .. `high`
};

// One row of a record's table: the field's name, its member and its rule. A
// list field takes the rule for each of its entries, named field[i].
template <class Record>
struct FieldCheck {
    using Member = std::variant<double Record::*, int Record::*, std::size_t Record::*,
                                std::vector<double> Record::*, std::vector<int> Record::*>;
    const char* field;
    Member member;
    FieldRule rule;
    long long low = 0;
    long long high = 0;
};

namespace field_rules_detail {

[[noreturn]] inline void rule_mismatch(const std::string& name) {
    throw std::logic_error("no such rule for the type of " + name);
}

inline void check_value(double x, FieldRule rule, long long, long long, const std::string& name) {
    const char* n = name.c_str();
    switch (rule) {
        case FieldRule::finite: return check_finite(x, n);
        case FieldRule::positive_finite: return check_positive_finite(x, n);
        case FieldRule::nonnegative: return check_nonnegative(x, n);
        case FieldRule::nonnegative_finite: return check_nonnegative_finite(x, n);
        case FieldRule::unit_interval: return check_unit_interval(x, n);
        case FieldRule::at_most_one: return check_not_above(x, 1.0, n);
        case FieldRule::open_unit_interval: return check_open_interval(x, 0.0, 1.0, n);
        default: rule_mismatch(name);
    }
}

template <class Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
void check_value(Int v, FieldRule rule, long long low, long long high, const std::string& name) {
    const char* n = name.c_str();
    if constexpr (std::is_signed_v<Int>) {
        if (rule == FieldRule::at_least) return check_at_least(v, low, n);
        if (rule == FieldRule::within) return check_within_range(v, low, high, n);
    } else {  // the bounds of a count are not negative
        if (rule == FieldRule::at_least)
            return check_count_at_least(v, static_cast<unsigned long long>(low), n);
        if (rule == FieldRule::at_most)
            return check_count_at_most(v, static_cast<unsigned long long>(high), n);
    }
    rule_mismatch(name);
}

template <class Value>
void check_value(const std::vector<Value>& values, FieldRule rule, long long low, long long high,
                 const std::string& name) {
    for (std::size_t i = 0; i < values.size(); ++i)
        check_value(values[i], rule, low, high, name + "[" + std::to_string(i) + "]");
}

}  // namespace field_rules_detail

// Refuses the first field of `record` that breaks its row of `rules`,
// named prefix + "." + field.
template <class Record, std::size_t N>
void check_fields(const Record& record, const FieldCheck<Record> (&rules)[N],
                  const std::string& prefix) {
    for (const FieldCheck<Record>& r : rules)
        std::visit(
            [&](auto member) {
                field_rules_detail::check_value(record.*member, r.rule, r.low, r.high,
                                                prefix + "." + r.field);
            },
            r.member);
}

}  // namespace velnor_core
