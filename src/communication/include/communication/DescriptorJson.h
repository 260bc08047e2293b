#pragma once

// The JSON the web page receives about module kinds, module instances, their
// items, pins and control signals, parameter addresses and the MIDI-CC table.
// Write-only: the page never sends these forms back.
//
// Items are written by the stored-form writers switched to the UI form, which
// differs only in a float parameter's "value" (its normalised value) and a
// "json" property's "type" ("object"). The instance object has the stored
// form's keys in the same order, with "id" and "name" in its pins and the
// empty string as the type of a control signal of an unknown kind.

#include "Persistency/DescriptorJson.h"
#include "Persistency/ToJson.h"

#include "Engine/ItemDescriptors.h"
#include "Engine/MappingKey.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/Values.h"

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace Vesk::communication {

namespace JSONConversion_detail {

/// The stored-form visitors writing the UI form; values live on `storage`.
struct ParameterDescriptionToJSONVisitor : Persistency::JSONConversion_detail::ParameterDescriptionToJSONVisitor {
    explicit ParameterDescriptionToJSONVisitor(boost::json::storage_ptr storage = {});
};
struct PropertyValueToJSONVisitor : Persistency::JSONConversion_detail::PropertyDescriptionToJSONVisitor {
    explicit PropertyValueToJSONVisitor(boost::json::storage_ptr storage = {});
};
struct ObservableDescriptionToJSONVisitor : Persistency::JSONConversion_detail::ObservableDescriptionToJSONVisitor {
    explicit ObservableDescriptionToJSONVisitor(boost::json::storage_ptr storage = {});
};

} // namespace JSONConversion_detail

// Items. A float parameter without a normalised value throws
// std::bad_optional_access; a "json" property whose text does not parse (or
// nests deeper than the document limit of 1024) throws boost.json's
// system_error. Non-finite floats are written as 0 or ± the largest float.

boost::json::object toJson(Engine::ParameterDescription const& description,
                           boost::json::storage_ptr const& storage = {});
boost::json::object toJson(Engine::PropertyDescription const& description,
                           boost::json::storage_ptr const& storage = {});
boost::json::object toJson(Engine::ObservableDescription const& description,
                           boost::json::storage_ptr const& storage = {});

// Module kinds, instances and their parts. A pin of a type other than audio or
// MIDI throws std::invalid_argument "Unknown pin type!"; an item writer's
// exception passes through. Nothing partial is returned.

/// {"name", "id", "category", "inputs", "outputs"}; the category is
/// "instrument", "audio-effect", "midi-effect", "io" (3 to 6) or "other".
boost::json::object toJson(Engine::ModuleDescriptor const& descriptor, boost::json::storage_ptr const& storage = {});
boost::json::value toJson(std::vector<Engine::ModuleDescriptor> const& descriptors,
                          boost::json::storage_ptr const& storage = {});
/// {"id", "name", "type"}.
boost::json::object toJson(Engine::ModulePinDescriptor const& pin, boost::json::storage_ptr const& storage = {});
boost::json::value toJson(std::vector<Engine::ModulePinDescriptor> const& pins,
                          boost::json::storage_ptr const& storage = {});
/// {"parameterControlSignalID", "parameterControlSignalName", "type"}.
boost::json::value toJson(Engine::ParameterControlSignalDescriptor const& signal,
                          boost::json::storage_ptr const& storage = {});
/// The ten keys of the stored instance object, then "annotation" when present.
boost::json::object toJson(Engine::ModuleInstanceDescriptor const& descriptor,
                           boost::json::storage_ptr const& storage = {});
boost::json::value toJson(std::vector<Engine::ModuleInstanceDescriptor> const& descriptors,
                          boost::json::storage_ptr const& storage = {});
/// {"instanceID", "parameterID"}.
boost::json::object toJson(Engine::ParameterMappingKey const& key, boost::json::storage_ptr const& storage = {});
/// One {"instanceID", "parameterID", "ccFunction"} per entry, in key order.
boost::json::value toJson(Persistency::CcMap const& ccMapping, boost::json::storage_ptr const& storage = {});
/// The document the text holds, not a string; parsed with the document
/// options, so boost.json's system_error for a text that is not JSON.
boost::json::value toJson(Engine::JSONString const& text, boost::json::storage_ptr const& storage = {});

} // namespace Vesk::communication
