#pragma once

// A real engine core over the registry of every landed module kind, for the
// round-trip tests and the host block benchmark. The first engine core of a
// process installs the module kinds for all of them.

#include "Persistency/StateArchive.h"

#include "Engine/EngineCore.h"
#include "Engine/ModuleCreator.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace PersistencyTesting {

namespace E = Vesk::Engine;

struct NoChanges final : E::ChangeCollectionWritable {
    void push(E::ChangeRecord const&) override {}
};
struct NoErrors final : E::ErrorCollectionWritable {
    void push(E::ErrorRecord const&) override { ++count; }
    int count = 0;
};
inline constexpr std::size_t blockSize = 128;

/// A real engine core over the registry of every landed module kind, keeping
/// the last block the host received.
struct Engine {
    Engine()
        : errors(std::make_shared<NoErrors>())
        , core([](E::MidiEventBuffer&) {}, [](E::HostParameterEventBuffer&) {},
               [this](float const* samples, std::size_t count, std::size_t channel) {
                   if (channel < 2)
                       std::copy_n(samples, std::min(count, blockSize), output[channel].begin());
               },
               std::make_shared<NoChanges>(), errors, std::make_shared<E::SilentHostAutomation>(),
               E::EngineCore::Identity{"persistency-round-trip", true}, registry,
               E::ModuleCreator::getCreatorFunction(), E::ModuleCreator::getMigrationFunction(),
               [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
    }

    std::array<std::array<float, blockSize>, 2> block()
    {
        output = {};
        core.process(blockSize, E::Transport::PlayheadInfo{}, false);
        return output;
    }

    void settle()
    {
        for (int i = 0; i < 8; ++i) {
            block();
            core.onTimer();
        }
    }

    E::HostAutomationMappingDescriptor hostAutomation() const
    {
        E::HostAutomationMappingDescriptor table;
        for (auto const& [index, key] : core.getHostAutomationMap())
            table[index].first = key;
        for (auto const& [index, name] : core.getHostAutomationNaming())
            table[index].second = name;
        return table;
    }

    /// The state archive of what the core holds, as the application core writes it.
    std::vector<Vesk::Persistency::StateElement> archive() const
    {
        return Vesk::Persistency::V1::archive(core.getGridSaveState(), core.getInstantiatedModules(),
                                              core.getMidiCCMapping(), core.getParameterControlConnections(),
                                              hostAutomation(), {"0.1.0", "test"});
    }

    Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<NoErrors> errors;
    std::array<std::array<float, blockSize>, 2> output{};
    E::EngineCore core;
};

inline std::string const midiIn{E::NullGraph::midiInputInstanceId};
inline std::string const audioOut{E::NullGraph::audioOutputInstanceId};

} // namespace PersistencyTesting
