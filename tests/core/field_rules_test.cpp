// The rule table of an option record: each rule at its bounds, the message of
// a refusal, list fields named by position, and a rule on a field of the
// wrong kind.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/field_rules.hpp"

using namespace velnor_core;

namespace {

// Plain record for the mismatch test, with one floating-point and one signed integer field.
struct Options {
    double x = 0.5;
    int n = 3;
};

// One table holding every rule on its own field.
struct RuledOptions {
    // The defaults satisfy the whole table, so a case that changes one field can be refused only
    // for that field.
    double finite = 0.0, positive_finite = 1.0, nonnegative = 0.0, nonnegative_finite = 0.0,
           unit = 0.5, at_most_one = 0.0, open_unit = 0.5;
    int at_least = 2, within = 5;
    // Both counts start exactly on their bounds, 2 and 10, so the untouched record also shows that
    // these bounds are accepted.
    std::size_t count_at_least = 2, count_at_most = 10;
    // A rule on a list applies to its elements, so an empty list has nothing that could fail and
    // is accepted.
    std::vector<double> list{0.0};
    std::vector<int> sizes{2};
};

void check(const RuledOptions& o) {
    using R = RuledOptions;
    // Numbers after a rule are its bounds: at_least reads the first, at_most the second with 0
    // filling the first place, and within reads both as lower and upper bound.
    static const FieldCheck<R> rules[] = {
        {"finite", &R::finite, FieldRule::finite},
        {"positive_finite", &R::positive_finite, FieldRule::positive_finite},
        {"nonnegative", &R::nonnegative, FieldRule::nonnegative},
        {"nonnegative_finite", &R::nonnegative_finite, FieldRule::nonnegative_finite},
        {"unit", &R::unit, FieldRule::unit_interval},
        {"at_most_one", &R::at_most_one, FieldRule::at_most_one},
        {"open_unit", &R::open_unit, FieldRule::open_unit_interval},
        {"at_least", &R::at_least, FieldRule::at_least, 2},
        {"within", &R::within, FieldRule::within, 4, 18},
        {"count_at_least", &R::count_at_least, FieldRule::at_least, 2},
        {"count_at_most", &R::count_at_most, FieldRule::at_most, 0, 10},
        {"list", &R::list, FieldRule::finite},
        {"sizes", &R::sizes, FieldRule::at_least, 1},
    };
    // The last argument is the record's name, which becomes the part before the dot in a message
    // such as "R.finite must be finite".
    check_fields(o, rules, "R");
}

// Only std::invalid_argument is turned into text. Another exception leaves this function and fails
// the test, so a mistake in the table cannot pass for a refused value.
std::string refusal(const RuledOptions& o) {
    try {
        check(o);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(FieldRules, EachRuleAtItsBounds) {
    // NaN makes ordered comparisons false, so a rule that only looked for values too small or too
    // large would let it through. The cases require a refusal even from the rules that accept an
    // infinity.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using R = RuledOptions;
    struct Case {
        std::function<void(R&)> set;
        std::string message;  // "" when accepted
    };
    // Messages are compared whole, so wording and number format are fixed too. The largest size_t
    // must be handled as unsigned: as a signed number it would be -1 and slip under the limit of
    // 10. In {5, 0, -1} the element named is index 1, the first that fails.
    const std::vector<Case> cases = {
        {[](R&) {}, ""},
        {[&](R& o) { o.finite = -inf; }, "R.finite must be finite, got -inf"},
        {[&](R& o) { o.finite = nan; }, "R.finite must be finite, got nan"},
        {[](R& o) { o.positive_finite = 1e-300; }, ""},
        {[](R& o) { o.positive_finite = 0.0; },
         "R.positive_finite must be finite and positive, got 0"},
        {[&](R& o) { o.nonnegative = inf; }, ""},
        {[](R& o) { o.nonnegative = -1e-300; }, "R.nonnegative must be at least 0, got -1e-300"},
        {[&](R& o) { o.nonnegative = nan; }, "R.nonnegative must be at least 0, got nan"},
        {[&](R& o) { o.nonnegative_finite = inf; },
         "R.nonnegative_finite must be finite and at least 0, got inf"},
        {[](R& o) { o.unit = 0.0; }, ""},
        {[](R& o) { o.unit = 1.0; }, ""},
        {[](R& o) { o.unit = 1.5; }, "R.unit must be within [0, 1], got 1.5"},
        {[](R& o) { o.unit = -0.25; }, "R.unit must be within [0, 1], got -0.25"},
        {[&](R& o) { o.at_most_one = -inf; }, ""},
        {[](R& o) { o.at_most_one = 1.0; }, ""},
        {[](R& o) { o.at_most_one = 1.25; }, "R.at_most_one must be at most 1, got 1.25"},
        {[&](R& o) { o.at_most_one = nan; }, "R.at_most_one must be at most 1, got nan"},
        {[](R& o) { o.open_unit = 1.0; }, "R.open_unit must lie strictly between 0 and 1, got 1"},
        {[](R& o) { o.at_least = 1; }, "R.at_least must be at least 2, got 1"},
        {[](R& o) { o.within = 4; }, ""},
        {[](R& o) { o.within = 18; }, ""},
        {[](R& o) { o.within = 19; }, "R.within must be within 4..18, got 19"},
        {[](R& o) { o.count_at_least = 1; }, "R.count_at_least must be at least 2, got 1"},
        {[](R& o) { o.count_at_most = 11; }, "R.count_at_most must be at most 10, got 11"},
        {[](R& o) { o.count_at_most = std::numeric_limits<std::size_t>::max(); },
         "R.count_at_most must be at most 10, got 18446744073709551615"},
        {[](R& o) { o.list = {}; }, ""},
        {[&](R& o) { o.list = {1.0, 2.0, nan}; }, "R.list[2] must be finite, got nan"},
        {[](R& o) { o.sizes = {5, 0, -1}; }, "R.sizes[1] must be at least 1, got 0"},
        // The first field of the table that fails is the one named.
        {[&](R& o) { o.finite = nan; o.sizes = {0}; }, "R.finite must be finite, got nan"},
    };
    for (const Case& c : cases) {
        // A fresh record per case keeps one case's change out of the next.
        R o;
        c.set(o);
        EXPECT_EQ(refusal(o), c.message);
    }
}

// A table that puts a rule on a field of another kind fails as a
// std::logic_error, never as the refusal of a value.
TEST(FieldRules, RuleOfAnotherKindIsAProgrammingError) {
    using O = Options;
    static const FieldCheck<O> integer_rule_on_a_number[] = {
        {"x", &O::x, FieldRule::at_least, 1}};
    static const FieldCheck<O> number_rule_on_an_integer[] = {
        {"n", &O::n, FieldRule::finite}};
    // at_most is accepted on the size_t field of the other table; on an int it counts as a
    // mismatch.
    static const FieldCheck<O> count_rule_on_a_signed_field[] = {
        {"n", &O::n, FieldRule::at_most, 0, 5}};
    const std::vector<std::function<void()>> checks = {
        [] { check_fields(O{}, integer_rule_on_a_number, "O"); },
        [] { check_fields(O{}, number_rule_on_an_integer, "O"); },
        [] { check_fields(O{}, count_rule_on_a_signed_field, "O"); },
    };
    for (const auto& c : checks) {
        // std::invalid_argument derives from std::logic_error, so it has to be caught first; in
        // the other order the refusal of a value would pass as the expected error.
        try {
            c();
            // ADD_FAILURE records the problem and lets the loop go on to the remaining tables,
            // where FAIL would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            ADD_FAILURE() << "refused as a value: " << e.what();
        } catch (const std::logic_error&) {
        }
    }
}
