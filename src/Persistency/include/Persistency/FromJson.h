#pragma once

// Readers of stored JSON are overloads of fromJsonDetail::fromJson taking the
// value and an empty tag naming the result type and its format version. The
// plain templates forward to them, so a reader of one version can be passed
// as a function pointer into an element-by-element transform.

#include <boost/json/value.hpp>

namespace Vesk::Persistency::fromJsonDetail {

template <typename T, unsigned Version>
struct fromJsonTag {};

template <typename T, unsigned Version>
T fromJson(boost::json::value const& value)
{
    return fromJson(value, fromJsonTag<T, Version>{});
}

} // namespace Vesk::Persistency::fromJsonDetail
