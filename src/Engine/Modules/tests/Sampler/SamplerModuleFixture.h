#pragma once

// A multi-sampler module under test: a sample registry that answers every
// location as a short looping mono sample held wholly in memory, the change
// and error records the module pushes, and property changes made as the
// engine makes them.

#include "Engine/Testing/CacheReader.h"

#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace Vesk::Engine::Testing {

/// Answers every location as a mono sample of `frames` frames (a sine of
/// 48 periods) with one loop over its second half, loaded whole; keeps every
/// request.
class AnsweringRegistry final : public SampleManagement::SampleDataRegistryInterface {
public:
    explicit AnsweringRegistry(std::uint64_t frames = 4800) : frames_(frames), samples_(frames)
    {
        for (std::uint64_t i = 0; i < frames; ++i)
            samples_[i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 48.0 * static_cast<double>(i) /
                                                             static_cast<double>(frames)));
    }

    std::shared_ptr<SampleManagement::SampleMapRegistration>
    registerSamples(std::string_view, SampleManagement::SampleRequest const& request) override
    {
        requests.push_back(request);
        auto registration = std::make_shared<SampleManagement::SampleMapRegistration>();
        registration->sampleMap.samples.resize(request.zoneCount);
        SampleManagement::ScannedAudioMetadata const metadata{frames_, 1, 48000.0F, {{frames_ / 2, frames_ - 1}}};
        for (auto const& [location, zones] : request.locations)
            for (auto const zone : zones.zones) {
                if (zone >= registration->sampleMap.samples.size())
                    continue;
                auto& sample = registration->sampleMap.samples[zone];
                sample.scan = SampleManagement::ScanResult{SampleManagement::ScanResult::ResultStatus::Ok, metadata, 0};
                sample.fragmentCache.emplace(cacheOf(samples_, 1, {{0, frames_}}));
            }
        return registration;
    }

    std::vector<SampleManagement::SampleRequest> requests;

private:
    std::uint64_t frames_;
    std::vector<float> samples_;
};

/// What the module pushes, in order.
struct ModuleRecords final : ChangeCollectionWritable, ErrorCollectionWritable {
    explicit ModuleRecords(std::uint64_t sampleFrames = 4800) : registry(sampleFrames) {}

    void push(ChangeRecord const& record) override
    {
        changes.push_back(record);
        order += 'c';
    }
    void push(ErrorRecord const& record) override
    {
        errors.push_back(record);
        order += 'e';
    }

    PropertyChangeContext context(BaseProperty const& property, bool silent = false)
    {
        EngineContext engine("engine", this, this, registry, {}, {}, {});
        engine.buildBudget = budget;
        return PropertyChangeContext{std::move(engine), instanceId, &property,
                                     [] { return ModuleInstanceDescriptor{}; }, silent};
    }

    /// Every change, as "<property id>=<value>" or "descriptor".
    std::vector<std::string> trace() const
    {
        std::vector<std::string> list;
        for (auto const& c : changes) {
            if (auto const* p = c.getIf<PropertyChanged<JSONString>>())
                list.push_back(p->propertyId + "=" + p->value.value);
            else if (auto const* b = c.getIf<PropertyChanged<bool>>())
                list.push_back(b->propertyId + "=" + (b->value ? "true" : "false"));
            else if (auto const* i = c.getIf<PropertyChanged<int>>())
                list.push_back(i->propertyId + "=" + std::to_string(i->value));
            else if (c.getIf<ModuleDescriptorChanged>() != nullptr)
                list.push_back("descriptor");
            else
                list.push_back("other");
        }
        return list;
    }

    /// Every error, as "<kind> <first> <second>".
    std::vector<std::string> errorTexts() const
    {
        std::vector<std::string> list;
        for (auto const& r : errors) {
            if (auto const* e = r.getIf<PropertyError<TypeMismatch>>())
                list.push_back("TypeMismatch " + e->error.propertyType + " " + e->error.invalidType);
            else if (auto const* v = r.getIf<PropertyError<ScriptVersionError>>())
                list.push_back("ScriptVersionError " + std::to_string(v->error.expectedVersion) + " " +
                               std::to_string(v->error.actualVersion));
            else if (auto const* s = r.getIf<PropertyError<ScriptSyntaxError>>())
                list.push_back("ScriptSyntaxError " + std::to_string(s->error.line) + " " + s->error.message);
            else if (auto const* t = r.getIf<PropertyError<ScriptRuntimeError>>())
                list.push_back("ScriptRuntimeError " + std::to_string(t->error.line) + " " + t->error.message);
            else if (r.getIf<PropertyError<SamplesLoadError>>() != nullptr)
                list.push_back("SamplesLoadError");
            else
                list.push_back("other");
        }
        return list;
    }

    void clear()
    {
        changes.clear();
        errors.clear();
        order.clear();
    }

    AnsweringRegistry registry;
    std::string instanceId = "sampler"; ///< of the module changed
    BuildBudget* budget = nullptr;      ///< the load's, when a change is part of one
    std::vector<ChangeRecord> changes;
    std::vector<ErrorRecord> errors;
    std::string order; ///< 'c' per change, 'e' per error, as pushed
};

inline BaseProperty& propertyOf(Module const& module, std::string_view id)
{
    for (auto const& property : module.getProperties())
        if (property->id == id)
            return *property;
    throw std::invalid_argument("no such property");
}

/// Sets a property as the engine does; the handler's result.
inline bool change(ModuleRecords& records, Module const& module, std::string_view id, PropertyValue const& value,
                   bool silent = false)
{
    auto& property = propertyOf(module, id);
    return property.changeProperty(value, records.context(property, silent));
}

inline std::string storedText(Module const& module, std::string_view id)
{
    return std::get<JSONString>(propertyOf(module, id).value()).value;
}

/// A mapping text of the given zone elements.
inline std::string mappingOf(std::string const& zones)
{
    return R"({"version":1,"zones":[)" + zones + R"(],"velocitycrossfades":[]})";
}

} // namespace Vesk::Engine::Testing
