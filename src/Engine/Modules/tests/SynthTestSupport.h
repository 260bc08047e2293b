/*
 * Collects what an engine module reports while a test drives it, and measures the pitch of
 * recorded audio. RecordingSinks owns the sample registry and both sinks and hands out contexts
 * that point at them, so a test passes a context to the module and then reads the record lists.
 * The pitch measurement is independent of that state and works on plain sample vectors at 48 kHz.
 */
#pragma once

#include "Engine/Testing/BlockFixture.h"

#include "Engine/EngineContext.h"
#include "Engine/Module.h"
#include "Engine/Properties.h"
#include "Engine/Records.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine::Testing {

/// Change and error sinks that keep every record in arrival order.
struct RecordingSinks final {
    struct Changes final : ChangeCollectionWritable {
        void push(ChangeRecord const& record) override { records.push_back(record); }
        std::vector<ChangeRecord> records;
    };
    struct Errors final : ErrorCollectionWritable {
        void push(ErrorRecord const& record) override { records.push_back(record); }
        std::vector<ErrorRecord> records;
    };

    // The context holds pointers to the sinks and the property, and its descriptor callback refers
    // to the module, so these must outlive the context.
    PropertyChangeContext context(Module const& module, BaseProperty const& property, bool silent = false)
    {
        return PropertyChangeContext{EngineContext("engine", &changes, &errors, registry, {}, {}, {}), "inst",
                                     &property,
                                     [&module] {
                                         ModuleInstanceDescriptor d;
                                         d.instanceID = "inst";
                                         d.moduleID = module.moduleId();
                                         return d;
                                     },
                                     silent};
    }
    // Empties the two record lists; the registry keeps what it has recorded.
    void clear()
    {
        changes.records.clear();
        errors.records.clear();
    }

    SampleManagement::Testing::RecordingSampleRegistry registry;
    Changes changes;
    Errors errors;
};

/// The parameter input pin of `parameter` in `list`.
inline std::size_t pinOf(Parameters const& list, BaseParameter const& parameter)
{
    // Compares addresses, not ids, so the parameter must be the very object in the list. If it is
    // absent the result is list.size(), which is not a valid pin.
    auto const it = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
    return static_cast<std::size_t>(it - list.begin());
}

/// The fundamental near `expected` Hz, from the normalised autocorrelation
/// peak at a lag of several periods (parabolic interpolation between lags).
inline double measuredFrequency(std::vector<float> const& x, std::size_t from, std::size_t length, double expected)
{
    double const period = 48000.0 / expected;
    // Chooses the whole number of periods nearest 2000 samples: at 220 Hz a period is 218.18
    // samples, giving 9 periods and a centre lag of 1963.6. A long lag makes an error of a
    // fraction of a sample count for less.
    double const periods = std::clamp(std::round(2000.0 / period), 1.0, 16.0);
    auto const centre = periods * period;
    auto correlation = [&](std::size_t lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::size_t i = from; i + lag < from + length; ++i) {
            xy += double{x[i]} * x[i + lag];
            xx += double{x[i]} * x[i];
            yy += double{x[i + lag]} * x[i + lag];
        }
        return xy / std::sqrt(xx * yy);
    };
    // A quarter period either way, lags 1909 to 2019 for 220 Hz, keeps the neighbouring
    // correlation peaks out of the search.
    auto const low = static_cast<std::size_t>(centre - period / 4.0);
    auto const high = static_cast<std::size_t>(centre + period / 4.0) + 1;
    std::size_t best = low;
    double bestValue = -2.0;
    std::vector<double> values;
    // Goes one lag past the search range, while the search starts one lag into it, so the chosen
    // peak has a neighbour on both sides for the interpolation.
    for (std::size_t lag = low; lag <= high + 1; ++lag) {
        values.push_back(correlation(lag));
    }
    for (std::size_t lag = low + 1; lag <= high; ++lag) {
        if (values[lag - low] > bestValue) {
            bestValue = values[lag - low];
            best = lag;
        }
    }
    double const a = values[best - low - 1], b = values[best - low], c = values[best - low + 1];
    // Vertex of the parabola through the three values, in lags from best. With a = 0.8, b = 1.0
    // and c = 0.9 the shift is 0.17, towards the larger neighbour.
    double const shift = 0.5 * (a - c) / (a - 2.0 * b + c);
    return periods * 48000.0 / (static_cast<double>(best) + shift);
}

} // namespace Vesk::Engine::Testing
