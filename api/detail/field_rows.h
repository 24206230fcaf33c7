#pragma once

// The check that a block's field table covers its fields: the number of
// members of a block's Fields struct, counted at compile time, held against
// the rows of its description's table (api/analytics/fields.h) that name a
// member of that struct. analytic_params.cpp checks every registered
// analytic with it.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/analytics/fields.h"

namespace an::v1::fields {

// The number of members of an aggregate without bases, counted as the most
// initialisers its brace initialisation takes.
struct AnyMember {
    template <class T>
    operator T() const;  // never defined: only asked in unevaluated probes
};

template <class Aggregate, class Initializers, class = void>
struct TakesInitializers : std::false_type {};

template <class Aggregate, std::size_t... I>
struct TakesInitializers<Aggregate, std::index_sequence<I...>,
                         std::void_t<decltype(Aggregate{(static_cast<void>(I), AnyMember{})...})>>
    : std::true_type {};

template <class Aggregate, std::size_t Counted = 0>
constexpr std::size_t memberCount() {
    static_assert(std::is_aggregate_v<Aggregate>, "only an aggregate's members can be counted");
    if constexpr (TakesInitializers<Aggregate, std::make_index_sequence<Counted + 1>>::value) {
        return memberCount<Aggregate, Counted + 1>();
    } else {
        return Counted;
    }
}

// The number of rows of a table whose member Owner declares.
template <class Owner, class Table>
struct RowsDeclaredBy;

template <class Owner, class... Rows>
struct RowsDeclaredBy<Owner, std::tuple<Rows...>>
    : std::integral_constant<std::size_t, (std::size_t{std::is_same_v<typename Rows::Owner, Owner>} + ... + 0)> {};

// True when the description's table has as many rows for members of the
// block's Fields struct as that struct has members: a member added without
// its row (which equality and a host's reader would both miss) makes it
// false. The library checks every registered analytic at compile
// time.
template <class Description>
constexpr bool everyFieldHasARow() {
    using Fields = typename Description::Settings::Fields;
    return RowsDeclaredBy<Fields, decltype(Description::table())>::value == memberCount<Fields>();
}

}  // namespace an::v1::fields
