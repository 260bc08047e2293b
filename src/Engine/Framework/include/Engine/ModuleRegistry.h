#pragma once

#include "Engine/Module.h"
#include "Engine/ModuleDescriptors.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

/// Which version tags a kind's creator accepts.
struct VersionRule {
    enum class Kind {
        NoneOrExactly, ///< no version, or exactly `version`
        NoneOrAtMost,  ///< no version, or at most `version`
        Any,           ///< every tag; the migration decides what it can read
    };
    Kind kind;
    std::uint32_t version;

    constexpr bool accepts(ModuleVersionTag const& tag) const noexcept
    {
        if (!tag) {
            return true;
        }
        switch (kind) {
        case Kind::NoneOrExactly: return *tag == version;
        case Kind::NoneOrAtMost: return *tag <= version;
        case Kind::Any: return true;
        }
        return false;
    }
};

/// The pins a kind of the table has: at most one input and one output.
enum class KindPin { None, AudioIn, AudioOut, MidiIn, MidiOut };

/// One row of the table of every module kind of the system.
struct ModuleKindInfo {
    std::string_view moduleId;
    std::string_view name;
    ModuleCategory category;
    KindPin input;
    KindPin output;
    VersionRule versions;
    std::uint32_t currentVersion;
};

// clang-format off
/// Every module kind, in the order of the registry's class list and of the
/// available-modules listing.
inline constexpr std::array<ModuleKindInfo, 19> moduleKinds{{
    {"Io/AudioOut",                  "Audio Output",        ModuleCategory::AudioOutput, KindPin::AudioIn, KindPin::None,     {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"Io/MidiIn",                    "MIDI input",          ModuleCategory::MidiInput,   KindPin::None,    KindPin::MidiOut,  {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"MidiEffect/Script",            "Function",            ModuleCategory::MidiEffect,  KindPin::MidiIn,  KindPin::MidiOut,  {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"MidiEffect/MidiPatternPlayer", "MIDI Pattern Player", ModuleCategory::MidiEffect,  KindPin::MidiIn,  KindPin::MidiOut,  {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"Instrument/PluckSynth",        "Pluck Synth",         ModuleCategory::Instrument,  KindPin::MidiIn,  KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"Instrument/NoiseGenerator",    "Noise Generator",     ModuleCategory::Instrument,  KindPin::MidiIn,  KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"Instrument/ScriptableSampler", "Multi Sampler",       ModuleCategory::Instrument,  KindPin::MidiIn,  KindPin::AudioOut, {VersionRule::Kind::Any, 0},           4},
    {"Instrument/SignalGenerator",   "Signal Generator",    ModuleCategory::Instrument,  KindPin::MidiIn,  KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"Instrument/WavetableSynth",    "Wave Synth",          ModuleCategory::Instrument,  KindPin::MidiIn,  KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/Convolution",      "Convolution",         ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/Delay",            "Delay",               ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/Distortion",       "Distortion",          ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/Compressor",       "Compressor",          ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/Filter",           "Filter",              ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrAtMost, 2},  2},
    {"AudioEffect/Gain",             "Gain",                ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/ParametricEq",     "Parametric EQ",       ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrAtMost, 2},  2},
    {"AudioEffect/Reverb",           "Reverb",              ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrAtMost, 2},  2},
    {"AudioEffect/TapeDelay",        "Tape delay",          ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
    {"AudioEffect/GritDistortion",   "Grit",                ModuleCategory::AudioEffect, KindPin::AudioIn, KindPin::AudioOut, {VersionRule::Kind::NoneOrExactly, 1}, 1},
}};
// clang-format on

/// The table row of a kind id (exact, case-sensitive), or null.
ModuleKindInfo const* findModuleKind(std::string_view moduleId) noexcept;

/// The kind's pins as a module declares them: "Audio Input 1" / "AI1", ...
std::vector<ModulePin> kindPins(KindPin pin);

/// The descriptor the available-modules listing gives for a table row.
ModuleDescriptor describeModuleKind(ModuleKindInfo const& kind);

/// Returns an unchanged copy.
ModuleInstanceDescriptor defaultInstanceDescriptorMigrationFunc(ModuleInstanceDescriptor const& descriptor);

/// The creator every kind's `withVersion` follows: its current implementation
/// when the table's rule for `M::kindId` accepts the tag, null otherwise.
template <typename M>
std::unique_ptr<Module> createWithVersion(ModuleVersionTag const& tag)
{
    auto const* kind = findModuleKind(M::kindId);
    if (kind == nullptr || !kind->versions.accepts(tag)) {
        return nullptr;
    }
    return std::make_unique<M>();
}

namespace detail {
/// Logs "Can't migrate module descriptor: unknown moduleID: <id>" at ERROR and
/// throws std::invalid_argument without the id.
[[noreturn]] void throwUnknownModuleForMigration(std::string const& moduleId);
} // namespace detail

/// The registry over a closed list of module classes. Each class gives its
/// `kindId` (a row of `moduleKinds`), a static `withVersion` creator and,
/// when its descriptors need more than the identity, a static `migrateDescriptor`.
/// Both maps are built once, on first use, and never change.
template <typename... Classes>
class ModuleFactory {
public:
    using Creator = std::unique_ptr<Module> (*)(ModuleVersionTag const&);
    using Migration = ModuleInstanceDescriptor (*)(ModuleInstanceDescriptor const&);

    static std::map<std::string, Creator, std::less<>> const& factoryMap()
    {
        static std::map<std::string, Creator, std::less<>> const map{{std::string(Classes::kindId), &Classes::withVersion}...};
        return map;
    }

    static std::map<std::string, Migration, std::less<>> const& migrationMap()
    {
        static std::map<std::string, Migration, std::less<>> const map{
            {std::string(Classes::kindId), migrationOf<Classes>()}...};
        return map;
    }

    /// Null for an unknown kind id or a version the kind does not offer.
    static std::unique_ptr<Module> createModuleForUUID(std::string const& moduleId, ModuleVersionTag const& version)
    {
        auto const it = factoryMap().find(moduleId);
        return it == factoryMap().end() ? nullptr : it->second(version);
    }

    /// The descriptor in the kind's current form; the kind's own exceptions
    /// pass unchanged; an unknown id logs and throws std::invalid_argument.
    static ModuleInstanceDescriptor migrateModuleForUUID(std::string const& moduleId,
                                                         ModuleInstanceDescriptor const& descriptor)
    {
        auto const it = migrationMap().find(moduleId);
        if (it == migrationMap().end()) {
            detail::throwUnknownModuleForMigration(moduleId);
        }
        return it->second(descriptor);
    }

    /// A fresh list, one descriptor per class in list order.
    static std::vector<ModuleDescriptor> getAvailableModules()
    {
        std::vector<ModuleDescriptor> list;
        (list.push_back(describeModuleKind(*findModuleKind(Classes::kindId))), ...);
        return list;
    }

private:
    template <typename C>
    static constexpr Migration migrationOf()
    {
        if constexpr (requires(ModuleInstanceDescriptor const& d) { C::migrateDescriptor(d); }) {
            return &C::migrateDescriptor;
        } else {
            return &defaultInstanceDescriptorMigrationFunc;
        }
    }
};

} // namespace Vesk::Engine
