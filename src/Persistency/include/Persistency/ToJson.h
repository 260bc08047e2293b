#pragma once

// Every writer of the stored JSON, declared together so that the one list
// writer below serves each item type. Writers insert keys in one fixed order.

#include "Engine/GridState.h"
#include "Engine/HostAutomationMapping.h"
#include "Engine/ItemDescriptors.h"
#include "Engine/ModuleDescriptors.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Persistency {

/// Which JSON an element writer makes. The UI form differs only in a float
/// parameter's "value" (its normalised value; std::bad_optional_access when
/// the descriptor holds none) and a "json" property's "type" ("object").
enum class ElementForm { Stored, UI };

/// How elements are written. A non-finite float is written as 0 (NaN) or as
/// ± the largest float; the stored form logs one WARN naming the instance and
/// the item for each such number, the UI form substitutes silently.
struct ElementWriting {
    ElementWriting() = default;
    ElementWriting(ElementForm form, std::string_view instanceId = {}, boost::json::storage_ptr storage = {})
        : form(form), instanceId(instanceId), storage(std::move(storage))
    {
    }

    ElementForm form = ElementForm::Stored;
    std::string_view instanceId;
    boost::json::storage_ptr storage; ///< where the written values live
};

using SavedGridState = Engine::GridState<Engine::Notifications::Notification_tag>;
using CcMap = std::map<Engine::ParameterMappingKey, std::uint8_t>;

boost::json::object toJson(Engine::ParameterDescription const& description, ElementWriting const& writing = {});
boost::json::object toJson(Engine::PropertyDescription const& description, ElementWriting const& writing = {});
boost::json::object toJson(Engine::ObservableDescription const& description, ElementWriting const& writing = {});

// The writers below build their values on `storage` (the default resource
// when none is given).

/// The version-3 instance object.
boost::json::object toJson(Engine::ModuleInstanceDescriptor const& descriptor,
                           boost::json::storage_ptr const& storage = {});
/// std::invalid_argument "Unknown pin type!" for a type other than audio or MIDI.
boost::json::object toJson(Engine::ModulePinDescriptor const& pin, boost::json::storage_ptr const& storage = {});
/// std::invalid_argument "Unknown parameter type!" for a type outside 0..3.
boost::json::object toJson(Engine::ParameterControlSignalDescriptor const& signal,
                           boost::json::storage_ptr const& storage = {});

boost::json::value toJson(SavedGridState::Vertex const& vertex, boost::json::storage_ptr const& storage = {});
boost::json::value toJson(SavedGridState::Edges::AudioEdge const& edge, boost::json::storage_ptr const& storage = {});
boost::json::value toJson(SavedGridState::Edges::MidiEdge const& edge, boost::json::storage_ptr const& storage = {});
/// One array: every audio edge, then every MIDI edge.
boost::json::value toJson(SavedGridState::Edges const& edges, boost::json::storage_ptr const& storage = {});
boost::json::value toJson(CcMap const& ccMapping, boost::json::storage_ptr const& storage = {});
boost::json::value toJson(Engine::ParameterControlConnectionsDescriptor const& connections,
                          boost::json::storage_ptr const& storage = {});
boost::json::value toJson(Engine::HostAutomationMappingDescriptor const& hostAutomation,
                          boost::json::storage_ptr const& storage = {});

namespace detail {
inline boost::json::object writeItem(Engine::ParameterDescription const& item, boost::json::storage_ptr const& storage)
{
    return toJson(item, ElementWriting{ElementForm::Stored, {}, storage});
}
inline boost::json::object writeItem(Engine::PropertyDescription const& item, boost::json::storage_ptr const& storage)
{
    return toJson(item, ElementWriting{ElementForm::Stored, {}, storage});
}
template <typename T>
auto writeItem(T const& item, boost::json::storage_ptr const& storage) -> decltype(toJson(item, storage))
{
    return toJson(item, storage);
}
} // namespace detail

/// An array with one object per item, in order.
template <typename T>
boost::json::value toJson(std::vector<T> const& items, boost::json::storage_ptr const& storage = {})
{
    boost::json::array array(storage);
    array.reserve(items.size());
    for (auto const& item : items)
        array.emplace_back(detail::writeItem(item, storage));
    return array;
}

} // namespace Vesk::Persistency
