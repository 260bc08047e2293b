/*
 * Brings a parsed sample mapping to the current shape in place. A bare array of zones becomes an
 * object with version 1, those zones and no crossfades; an object passes unchanged unless its
 * version is above 1; other shapes are refused.
 */
#include "Engine/Modules/Sampler/SampleMapping.h"

#include "Json/Json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace Vesk::Engine::SampleMapping {

namespace json = boost::json;

namespace {

std::string_view upgradedKey(std::string_view key) noexcept
{
    if (key == "loopWindowSize")
        return "loopwindowsize";
    if (key == "loopWindowCurveFactor")
        return "loopwindowcurvefactor";
    return key;
}

} // namespace

void importAndUpgradeSampleMapping(json::value& value)
{
    if (value.is_array()) {
        auto& zones = value.get_array();
        for (auto& element : zones) {
            json::object upgraded;
            for (auto const& entry : Json::asObject(element)) {
                auto const key = upgradedKey(entry.key());
                // The first spelling met wins: with both loopWindowSize and loopwindowsize in a
                // zone, the later one is dropped.
                if (!upgraded.contains(key))
                    upgraded.emplace(key, entry.value());
            }
            element = std::move(upgraded);
        }
        json::object mapping;
        mapping.emplace("version", std::uint64_t{1});
        // zones refers into value, so its contents move out before value is overwritten below.
        mapping.emplace("zones", std::move(zones));
        mapping.emplace("velocitycrossfades", json::array{});
        value = std::move(mapping);
        return;
    }
    if (value.is_object()) {
        if (Json::toUint32(Json::at(value.get_object(), "version")) > 1)
            throw std::invalid_argument("sample mapping has unknown version");
        return;
    }
    throw std::invalid_argument("Can not import sample mapping: invalid mapping property shape");
}

} // namespace Vesk::Engine::SampleMapping
