#pragma once

// The stored JSON of parameter, property and observable descriptors (one
// object per element, told apart by "type"), and its writers, which also make
// the UI form of the same elements.

#include "Persistency/FromJson.h"
#include "Persistency/ToJson.h"

#include "Engine/ItemDescriptors.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Persistency {

/// A stored JSON property value whose text, as the property holds it, would
/// pass the document size limit: a short document can hold strings that write
/// back six times as long (a control character as "\u00XX"). The value is
/// refused before its text is built; the instance reader adds the ids of its
/// module, and what() names the property and, when known, the module. Also a
/// value whose texts with the others' or whose stored document would pass the
/// instrument's limits (what() then says which).
class PropertyTooLarge : public std::length_error {
public:
    /// `why` says what was too large, after the value's name.
    explicit PropertyTooLarge(std::string propertyId, std::string instanceId = {}, std::string moduleId = {},
                              std::string const& why = {});
    std::string propertyId;
    std::string instanceId; ///< empty outside an instance
    std::string moduleId;
};

/// The bytes of the text a JSON property description holds; 0 for the other kinds.
std::size_t jsonTextSize(Engine::PropertyDescription const& description) noexcept;

namespace JSONConversion_detail {
struct ParameterDescriptionToJSONVisitor {
    ElementWriting writing;
    boost::json::object operator()(Engine::BooleanParameterDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::EnumParameterDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::FloatParameterDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::IntegerParameterDescriptor const& descriptor) const;
};
struct PropertyDescriptionToJSONVisitor {
    ElementWriting writing;
    boost::json::object operator()(Engine::BooleanPropertyDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::EnumPropertyDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::RangePropertyDescriptor<float> const& descriptor) const;
    boost::json::object operator()(Engine::RangePropertyDescriptor<int> const& descriptor) const;
    boost::json::object operator()(Engine::StringPropertyDescriptor const& descriptor) const;
    /// The stored text is parsed with the document options (1024 levels), so
    /// every value a reader accepted can be written again.
    boost::json::object operator()(Engine::JSONPropertyDescriptor const& descriptor) const;
};
struct ObservableDescriptionToJSONVisitor {
    ElementWriting writing;
    boost::json::object operator()(Engine::FloatObservableDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::IntegerObservableDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::BooleanObservableDescriptor const& descriptor) const;
    boost::json::object operator()(Engine::MidiStateObservableDescriptor const& descriptor) const;
};
} // namespace JSONConversion_detail

namespace fromJsonDetail {
// Failures: boost::system::system_error with boost.json's code for a missing
// key (not_found) or a value of the wrong kind; std::invalid_argument for an
// unknown kind tag or a malformed MIDI-state entry; PropertyTooLarge for a
// JSON property whose text would pass ::Vesk::Json::maxDocumentBytes.
Engine::ParameterDescription fromJson(boost::json::value const& value, fromJsonTag<Engine::ParameterDescription, 1>);
Engine::PropertyDescription fromJson(boost::json::value const& value, fromJsonTag<Engine::PropertyDescription, 1>);
Engine::ObservableDescription fromJson(boost::json::value const& value, fromJsonTag<Engine::ObservableDescription, 1>);
Engine::FloatObservableDescriptor fromJson(boost::json::value const& value,
                                           fromJsonTag<Engine::FloatObservableDescriptor, 1>);
Engine::IntegerObservableDescriptor fromJson(boost::json::value const& value,
                                             fromJsonTag<Engine::IntegerObservableDescriptor, 1>);
Engine::BooleanObservableDescriptor fromJson(boost::json::value const& value,
                                             fromJsonTag<Engine::BooleanObservableDescriptor, 1>);
Engine::MidiStateObservableDescriptor fromJson(boost::json::value const& value,
                                               fromJsonTag<Engine::MidiStateObservableDescriptor, 1>);
} // namespace fromJsonDetail

} // namespace Vesk::Persistency
