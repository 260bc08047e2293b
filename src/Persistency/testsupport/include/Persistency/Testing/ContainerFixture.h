/*
 * Builds fixed sample objects, new on each call and returned by value, so a test can change its
 * copy without affecting others. The pieces fit together: instance "g1" of module "gain" appears
 * in the archive and the manifest, and the preset takes its parameters and properties from the
 * same instance. A change to gainInstance() therefore reaches the archive and the preset as well,
 * while the manifest and the module repeat the IDs by hand.
 */
#pragma once

// Small content for the container tests and the seed corpora: one instance, its
// manifest, an archive holding it, and a preset of a gain module.

#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/PresetContainer.h"

#include <boost/any.hpp>
#include <boost/json/parse.hpp>

namespace PersistencyTesting {

inline Vesk::Engine::ModuleInstanceDescriptor gainInstance()
{
    Vesk::Engine::ModuleInstanceDescriptor instance;
    instance.moduleID = "gain";
    instance.instanceID = "g1";
    instance.moduleName = "Gain";
    instance.moduleVersion = 2;
    Vesk::Engine::BooleanParameterDescriptor on;
    on.parameterID = "on";
    on.parameterName = "On";
    on.value = true;
    on.displayValue = "on";
    instance.parameters.emplace_back(on);
    // The quotes and the line break have to be escaped in JSON, so this value shows whether text
    // survives writing and reading.
    instance.properties.emplace_back(Vesk::Engine::StringPropertyDescriptor{"label", "Label", "a \"quoted\"\nline"});
    return instance;
}

inline Vesk::Persistency::Manifest::Manifest gainManifest()
{
    Vesk::Persistency::Manifest::Manifest manifest;
    // The set sorts its names, so "a.wav" comes first whatever the order here.
    manifest.devices.emplace_back("g1", "gain", boost::any(boost::json::parse(R"({"x":[1,null]})")),
                                  std::set<std::string>{"b.wav", "a.wav"});
    // The counterpart to "g1": a device with neither a state nor files.
    manifest.devices.emplace_back("g2", "gain", std::nullopt, std::set<std::string>{});
    return manifest;
}

inline std::vector<Vesk::Persistency::StateElement> gainArchive()
{
    namespace Chunks = Vesk::Persistency::Chunks;
    // Archive version 2 requires both software texts, and they equal those of softwareVersion().
    return {Chunks::ArchiveHeader::write(Chunks::ArchiveHeader(2, "1.2.3", "b42")),
            Chunks::Instances::write({gainInstance()})};
}

inline Vesk::Persistency::Instrument::Metadata instrumentMetadata(bool isFactory)
{
    Vesk::Persistency::Instrument::Metadata metadata;
    metadata.name = "Piano";
    metadata.id = "piano-1";
    metadata.creatorUid = "u1";
    metadata.description = "";
    metadata.lineageID = "line";
    metadata.revision = -3;
    metadata.isFactory = isFactory;
    return metadata;
}

inline Vesk::Persistency::Patch::Metadata patchMetadata(bool isFactory)
{
    // The second value matches the ID in instrumentMetadata().
    return {"Soft", "piano-1", "u1", "nick", isFactory};
}

inline Vesk::Persistency::ModulePreset::Metadata presetMetadata(bool isFactory)
{
    return {"Loud", "p-1", "u1", "nick", isFactory};
}

inline Vesk::Engine::ModulePresetDescriptor gainPreset()
{
    auto const instance = gainInstance();
    return {instance.moduleID, 7, instance.parameters, instance.properties, std::nullopt};
}

inline Vesk::Engine::ModuleDescriptor gainModule(Vesk::Engine::ModuleCategory category =
                                                     Vesk::Engine::ModuleCategory::AudioEffect)
{
    using Vesk::Engine::ModulePinType;
    return {"Gain", "gain", category, {{ModulePinType::Audio, "In", "AI1"}}, {{ModulePinType::Midi, "Out", "MO1"}}};
}

inline Vesk::Persistency::SoftwareVersionInfo softwareVersion() { return {"1.2.3", "b42"}; }

} // namespace PersistencyTesting
