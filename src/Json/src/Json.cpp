#include "Json/Json.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>

namespace Vesk::Json {

namespace json = boost::json;

json::parse_options documentOptions() noexcept
{
    json::parse_options options;
    options.max_depth = maxDepth;
    return options;
}

json::value parseDocument(std::string_view text, json::storage_ptr storage)
{
    boost::system::error_code ec;
    auto result = parseDocument(text, ec, std::move(storage));
    if (ec)
        throw boost::system::system_error(ec);
    return result;
}

json::value parseDocument(std::string_view text, boost::system::error_code& ec, json::storage_ptr storage)
{
    return json::parse(text, ec, std::move(storage), documentOptions());
}

void fail(json::error code)
{
    throw boost::system::system_error(make_error_code(code));
}

json::object const& asObject(json::value const& value)
{
    if (auto const* object = value.if_object())
        return *object;
    fail(json::error::not_object);
}

json::array const& asArray(json::value const& value)
{
    if (auto const* array = value.if_array())
        return *array;
    fail(json::error::not_array);
}

json::string const& asString(json::value const& value)
{
    if (auto const* string = value.if_string())
        return *string;
    fail(json::error::not_string);
}

bool asBool(json::value const& value)
{
    if (auto const* boolean = value.if_bool())
        return *boolean;
    fail(json::error::not_bool);
}

std::string toString(json::value const& value)
{
    auto const& string = asString(value);
    return {string.data(), string.size()};
}

json::value const& at(json::object const& object, std::string_view key)
{
    if (auto const* value = object.if_contains(key))
        return *value;
    fail(json::error::not_found);
}

json::value const* find(json::object const& object, std::string_view key) noexcept
{
    return object.if_contains(key);
}

namespace {
float nearestFloat(double value) noexcept
{
    constexpr double largest = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float: from there on
    // round-to-nearest gives infinity.
    constexpr double overflow = largest + 0x1p103;
    if (std::abs(value) <= largest)
        return static_cast<float>(value);
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    float const magnitude = std::abs(value) < overflow ? std::numeric_limits<float>::max()
                                                       : std::numeric_limits<float>::infinity();
    return std::copysign(magnitude, static_cast<float>(std::signbit(value) ? -1 : 1));
}
} // namespace

double toDouble(json::value const& value)
{
    switch (value.kind()) {
    case json::kind::int64:
        return static_cast<double>(value.get_int64());
    case json::kind::uint64:
        return static_cast<double>(value.get_uint64());
    case json::kind::double_:
        return value.get_double();
    default:
        fail(json::error::not_number);
    }
}

float toFloat(json::value const& value)
{
    switch (value.kind()) {
    case json::kind::int64:
        return static_cast<float>(value.get_int64());
    case json::kind::uint64:
        return static_cast<float>(value.get_uint64());
    case json::kind::double_:
        return nearestFloat(value.get_double());
    default:
        fail(json::error::not_number);
    }
}

std::int32_t toInt32(json::value const& value)
{
    return toExactInteger<std::int32_t>(value);
}

std::uint32_t toUint32(json::value const& value)
{
    return toExactInteger<std::uint32_t>(value);
}

bool isInteger(json::value const& value) noexcept
{
    return value.is_int64() || value.is_uint64();
}

std::int64_t asInt64(json::value const& value)
{
    if (value.is_int64())
        return value.get_int64();
    fail(value.is_uint64() ? json::error::not_exact : json::error::not_number);
}

std::uint64_t asUint64(json::value const& value)
{
    if (value.is_uint64())
        return value.get_uint64();
    if (value.is_int64()) {
        if (value.get_int64() >= 0)
            return static_cast<std::uint64_t>(value.get_int64());
        fail(json::error::not_exact);
    }
    fail(json::error::not_number);
}

std::string errorText(std::exception const& error)
{
    if (auto const* systemError = dynamic_cast<boost::system::system_error const*>(&error))
        return systemError->code().message();
    return error.what();
}

std::string errorText(boost::system::error_code const& code)
{
    return code.message();
}

FormF formF(float value) noexcept
{
    if (std::isnan(value))
        return {0.0, true};
    if (std::isinf(value))
        return {std::copysign(static_cast<double>(std::numeric_limits<float>::max()), static_cast<double>(value)), true};
    return {static_cast<double>(value), false};
}

json::value writeFloat(float value) noexcept
{
    return formF(value).value;
}

} // namespace Vesk::Json
