#pragma once

// The module preset container: a signed JSON text holding the settings of one
// module instance, the description of its module kind and the assets it uses.

#include "Persistency/SignedContent.h"

#include "Engine/ModuleDescriptors.h"

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Persistency::ModulePreset
{
struct Metadata
{
    std::string name;
    std::string presetID;
    std::string creatorUid;
    std::string creatorNickname;
    bool isFactory = false;
    friend bool operator==(Metadata const&, Metadata const&) = default;
};

// {"name", "presetID", "isFactory", "creator": {"uid", "nickname"}}.
Metadata tag_invoke(boost::json::value_to_tag<Metadata>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Metadata const& metadata);

struct Container
{
    Engine::ModulePresetDescriptor preset;
    Engine::ModuleDescriptor module;
    std::vector<std::string> assets; ///< in file order
    Metadata metadata;
};

namespace Reader
{
struct Tag
{
};
Container readPresetContainer(std::istream& in);
} // namespace Reader
namespace Writer
{
struct Tag
{
};
// User-signed (an empty factoryKeySet) presets are written with "isFactory": false.
void writePresetContainer(std::ostream& out, Engine::ModulePresetDescriptor const& preset,
                          Metadata const& metadata, std::set<std::string> const& assets,
                          Engine::ModuleDescriptor const& module, std::string_view factoryKeySet);
} // namespace Writer

// This container's own JSON forms of the framework's module descriptor (with
// its pins and category) and of the preset descriptor; other formats write the
// same types differently. Boost 1.81 has no conversion contexts, so the tags
// select these wrapper types.
template <typename T, typename Tag>
struct ObjectWrapper
{
    T value;
};
template <typename T, typename Tag>
struct ObjectReference
{
    T const& value;
};
using ModuleDescriptorWrap = ObjectWrapper<Engine::ModuleDescriptor, Reader::Tag>;
using ModuleDescriptorRef = ObjectReference<Engine::ModuleDescriptor, Writer::Tag>;
struct EngineModulePresetDescriptorWrap
{
    Engine::ModulePresetDescriptor value;
};
struct EngineModulePresetDescriptorRef
{
    Engine::ModulePresetDescriptor const& value;
};

// {"name", "category", "moduleID", "inputs", "outputs"}; pins {"id", "name", "type"}.
ModuleDescriptorWrap tag_invoke(boost::json::value_to_tag<ModuleDescriptorWrap>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, ModuleDescriptorRef const& module);
// {"moduleID", "moduleVersion", "parameters", "properties"}.
EngineModulePresetDescriptorWrap tag_invoke(boost::json::value_to_tag<EngineModulePresetDescriptorWrap>,
                                            boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value,
                EngineModulePresetDescriptorRef const& preset);

using Keyset = SignedContent::KindKeyset<SignedContent::presetKind>;

namespace detail
{
// The payload stage of the reader, after the signature step.
Container readPayload(std::string_view payload, bool factorySigned);
// The payload text the writer signs (the metadata as given).
std::string writePayload(Engine::ModulePresetDescriptor const& preset, Metadata const& metadata,
                         std::set<std::string> const& assets, Engine::ModuleDescriptor const& module);
} // namespace detail
} // namespace Vesk::Persistency::ModulePreset
