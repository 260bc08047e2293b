#pragma once

// The checks of a module's parameter table, in two forms: by what the host
// reaches at mid travel, with the options of every enumeration
// (`expectParameterTable`), or along each float's scaling law at quarter
// travel, with the default of every switch (`expectParameterLaws`).

#include "Engine/Module.h"
#include "Engine/ParameterAccess.h"
#include "Engine/Parameters.h"
#include "Engine/Processor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Vesk::Engine::Testing {

/// One parameter as its module's table gives it. For an enumeration, `min`
/// and `max` are the first and last option index, `options` its texts.
struct ParameterRow {
    std::string_view id;
    std::string_view name;
    ParameterType kind;
    float min, max, initial;
    std::optional<std::string> unit; ///< nullopt: no unit at all
    float atHalf;                    ///< the value at normalised 0.5
    std::array<std::string_view, 3> display; ///< at the minimum, at mid travel, at the maximum
    std::vector<std::string> options = {};
};

/// Checks every parameter of `module` against `rows`, in list order.
inline void expectParameterTable(Module const& module, std::vector<ParameterRow> const& rows)
{
    auto const& parameters = module.getParameters();
    ASSERT_EQ(parameters.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        auto const& p = *parameters[i];
        SCOPED_TRACE(std::string(row.id));
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.name, row.name);
        ASSERT_EQ(p.type, row.kind);
        auto const half = ParameterAccess::parameterValueFromHostAutomation(&p, 0.5f);
        if (row.kind == ParameterType::Continuous) {
            auto const& f = static_cast<FloatParameter const&>(p);
            EXPECT_EQ(f.scaler.range().min, row.min);
            EXPECT_EQ(f.scaler.range().max, row.max);
            EXPECT_EQ(f.controlValue.load(), row.initial);
            EXPECT_EQ(f.audioValue.load(), row.initial);
            EXPECT_EQ(f.unit, row.unit);
            EXPECT_NEAR(std::get<DenormalisedValue<float>>(half).value, row.atHalf, 1e-4f * (row.max - row.min));
            auto const mid = f.scaler.denormalise(NormalisedValue{0.5f});
            EXPECT_EQ(f.formatter.format(DenormalisedValue<float>{row.min}), row.display[0]);
            EXPECT_EQ(f.formatter.format(mid), row.display[1]);
            EXPECT_EQ(f.formatter.format(DenormalisedValue<float>{row.max}), row.display[2]);
        } else if (row.kind == ParameterType::Enumeration) {
            auto const& e = static_cast<EnumParameter const&>(p);
            EXPECT_EQ(e.options, row.options);
            EXPECT_EQ(row.min, 0.0f);
            EXPECT_EQ(static_cast<float>(e.options.size() - 1), row.max);
            EXPECT_EQ(static_cast<float>(e.controlValue.load()), row.initial);
            EXPECT_EQ(static_cast<float>(std::get<unsigned>(half)), row.atHalf);
            auto const index = std::get<unsigned>(half);
            EXPECT_EQ(e.formatter.format(0), row.display[0]);
            EXPECT_EQ(e.formatter.format(index), row.display[1]);
            EXPECT_EQ(e.formatter.format(static_cast<unsigned>(e.options.size() - 1)), row.display[2]);
            EXPECT_FALSE(row.unit.has_value());
        }
    }
}

/// One row of a parameter table checked along its law. Floats give range,
/// default and, for logarithmic laws, the mid-travel value m of
/// value = min + (max − min)(h^n − 1)/(h − 1), h = ((max − min)/(m − min) − 1)²;
/// the law is checked at a quarter, half and three quarters of the travel.
struct ParameterLawRow {
    std::string id;
    std::string name;
    ParameterType type;
    float min = 0.0f;
    float max = 0.0f;
    float initial = 0.0f;
    std::optional<std::string> unit;
    std::optional<float> logCentre; ///< absent: linear
    std::array<std::string, 3> texts; ///< at the minimum, at mid travel, at the maximum
};

/// Checks every parameter of `list` against its row, in order.
inline void expectParameterLaws(Parameters const& list, std::vector<ParameterLawRow> const& rows)
{
    ASSERT_EQ(list.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        auto const& p = *list[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.name, row.name);
        ASSERT_EQ(p.type, row.type);
        if (row.type == ParameterType::Continuous) {
            auto const& f = static_cast<FloatParameter const&>(p);
            EXPECT_EQ(f.scaler.range().min, row.min);
            EXPECT_EQ(f.scaler.range().max, row.max);
            EXPECT_EQ(f.controlValue.load(), row.initial);
            EXPECT_EQ(f.unit, row.unit);
            double const span = double(row.max) - double(row.min);
            for (double n : {0.25, 0.5, 0.75}) {
                double expected = double(row.min) + n * span;
                if (row.logCentre) {
                    double const h = std::pow(span / (double(*row.logCentre) - double(row.min)) - 1.0, 2.0);
                    expected = double(row.min) + span * (std::pow(h, n) - 1.0) / (h - 1.0);
                }
                EXPECT_NEAR(f.scaler.denormalise(NormalisedValue{float(n)}).value, expected, 1e-5 * span) << n;
            }
            if (row.logCentre) {
                EXPECT_NEAR(f.scaler.denormalise(NormalisedValue{0.5f}).value, *row.logCentre, 1e-5 * span);
            }
            auto const text = [&](float v) { return f.formatter.format(DenormalisedValue<float>{v}); };
            EXPECT_EQ(text(row.min), row.texts[0]);
            EXPECT_EQ(text(f.scaler.denormalise(NormalisedValue{0.5f}).value), row.texts[1]);
            EXPECT_EQ(text(row.max), row.texts[2]);
        } else if (row.type == ParameterType::Enumeration) {
            auto const& e = static_cast<EnumParameter const&>(p);
            EXPECT_EQ(e.controlValue.load(), static_cast<unsigned>(row.initial));
            EXPECT_EQ(e.formatter.format(0), row.texts[0]);
            EXPECT_EQ(e.formatter.format(static_cast<unsigned>(row.initial)), row.texts[1]);
            EXPECT_EQ(e.formatter.format(static_cast<unsigned>(e.options.size() - 1)), row.texts[2]);
        } else if (row.type == ParameterType::Boolean) {
            auto const& b = static_cast<BooleanParameter const&>(p);
            EXPECT_EQ(b.controlValue.load(), row.initial != 0.0f);
            EXPECT_EQ(b.formatter.format(false), row.texts[0]);
            EXPECT_EQ(b.formatter.format(true), row.texts[2]);
        }
    }
}

} // namespace Vesk::Engine::Testing

namespace Vesk::Engine::Testing {

/// The effect modules' replacement rule, and what their processor says of
/// itself: stereo in and out, no MIDI, one parameter input per parameter.
inline void expectStereoEffectProcessor(Module& module, std::string_view processorName)
{
    module.updateProcessorConfiguration({48000.0f, 128});
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), processorName);
    EXPECT_EQ(first->numAudioInputPins(), 2u);
    EXPECT_EQ(first->numAudioOutputPins(), 2u);
    EXPECT_EQ(first->numMidiInputPins(), 0u);
    EXPECT_EQ(first->numMidiOutputPins(), 0u);
    EXPECT_EQ(first->numParameterInputPins(), module.getParameters().size());
    EXPECT_EQ(first->getParameters(), &module.getParameters());
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module.getProcessor(), first) << "equal settings keep the processor";
    module.updateProcessorConfiguration({48000.0f, 256});
    EXPECT_NE(module.getProcessor(), first) << "a new block size builds a new one";
    EXPECT_EQ(module.getProperties().size(), 0u);
    EXPECT_EQ(module.getObservables().size(), 0u);
    EXPECT_EQ(module.getParameterControlSignals().size(), 0u);
}

} // namespace Vesk::Engine::Testing
