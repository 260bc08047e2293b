/*
 * Looks up module kinds in the moduleKinds table and turns a row into its descriptor. Descriptor
 * pins are derived from kindPins, so a module built from the same lists agrees with its
 * description. The migration helpers return a descriptor unchanged or report an unknown id.
 */
#include "Engine/ModuleRegistry.h"

#include "Logging/Logging.h"

#include <algorithm>
#include <stdexcept>

namespace Vesk::Engine {

// The match is exact, case included. The pointer refers into moduleKinds, and null means no such
// id.
ModuleKindInfo const* findModuleKind(std::string_view moduleId) noexcept
{
    auto const it = std::find_if(moduleKinds.begin(), moduleKinds.end(),
                                 [&](ModuleKindInfo const& k) { return k.moduleId == moduleId; });
    return it == moduleKinds.end() ? nullptr : &*it;
}

std::vector<ModulePin> kindPins(KindPin pin)
{
    switch (pin) {
    case KindPin::AudioIn: return {ModulePin(ModulePinType::Audio, "Audio Input 1", "AI1")};
    case KindPin::AudioOut: return {ModulePin(ModulePinType::Audio, "Audio Output 1", "AO1")};
    case KindPin::MidiIn: return {ModulePin(ModulePinType::Midi, "MIDI Input 1", "MI1")};
    case KindPin::MidiOut: return {ModulePin(ModulePinType::Midi, "MIDI Output 1", "MO1")};
    case KindPin::None: break;
    }
    // None gives an empty list: the kind has no pin on that side.
    return {};
}

ModuleDescriptor describeModuleKind(ModuleKindInfo const& kind)
{
    auto describeAll = [](KindPin pin) {
        std::vector<ModulePinDescriptor> pins;
        for (auto const& p : kindPins(pin)) {
            pins.push_back(describeModulePin(p));
        }
        return pins;
    };
    return ModuleDescriptor(std::string(kind.name), std::string(kind.moduleId), kind.category, describeAll(kind.input),
                            describeAll(kind.output));
}

// The stored version is kept too: 7 comes back as 7.
ModuleInstanceDescriptor defaultInstanceDescriptorMigrationFunc(ModuleInstanceDescriptor const& descriptor)
{
    return descriptor;
}

namespace detail {
void throwUnknownModuleForMigration(std::string const& moduleId)
{
    // The id goes into the log because the exception text leaves it out.
    VESK_LOG_ERROR << "Can't migrate module descriptor: unknown moduleID: " << moduleId;
    throw std::invalid_argument("Can't migrate module descriptor: unknown moduleID");
}
} // namespace detail

} // namespace Vesk::Engine
