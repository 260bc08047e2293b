#pragma once

#include "Engine/BuildBudget.h"
#include "Engine/Records.h"
#include "Streams/SeekableIStream.h"

#include <boost/filesystem/path.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Vesk::SampleManagement {
class SampleDataRegistryInterface;
}

namespace Vesk::Engine {

/// The services a graph edit and the modules it touches may use. A plain
/// value: it owns its name and callables, none of the services it points to.
struct EngineContext {
    using PathResolver = std::function<boost::filesystem::path(std::string_view)>;
    using StreamOpener = std::function<std::optional<Streams::SeekableIStream>(boost::filesystem::path const&)>;

    EngineContext(std::string_view name, ChangeCollectionWritable* changes, ErrorCollectionWritable* errors,
                  SampleManagement::SampleDataRegistryInterface& sampleRegistry,
                  std::function<void()> hostAutomationChanged, PathResolver resolvePath, StreamOpener openStream)
        : name(name)
        , changes(changes)
        , errors(errors)
        , sampleRegistry(sampleRegistry)
        , hostAutomationChanged(std::move(hostAutomationChanged))
        , resolvePath(std::move(resolvePath))
        , openStream(std::move(openStream))
    {
    }

    std::string name;                                             ///< the engine's identity
    ChangeCollectionWritable* changes;                            ///< may be null: then nothing is pushed
    ErrorCollectionWritable* errors;                              ///< may be null: then nothing is pushed
    SampleManagement::SampleDataRegistryInterface& sampleRegistry;
    std::function<void()> hostAutomationChanged; ///< re-announces host automation
    PathResolver resolvePath;                    ///< may be empty
    StreamOpener openStream;                     ///< may be empty
    /// What the modules of the load or property edit under way may still
    /// build; null outside those (then each value meets its own limits only).
    BuildBudget* buildBudget = nullptr;
    /// What one load of the instrument may hold (InstrumentLimits::loadBytes):
    /// a property edit keeps the instrument within it.
    std::size_t loadLimit = InstrumentLimits::loadBytes;
};

} // namespace Vesk::Engine
