/*
 * Test doubles that store what the engine pushes, so that a suite can inspect it afterwards.
 * RecordingSink implements either the change or the error collection and appends a copy of each
 * record, while FakeHost stands in for the plug-in host. Neither locks, so pushing and reading
 * must not overlap between threads.
 */
#pragma once

// Recording sinks and a recording host for the engine-core suites.

#include "Engine/HostAutomation.h"
#include "Engine/Records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Vesk::Engine::Testing {

/// Keeps every record in push order.
template <typename Sink, typename Record>
class RecordingSink final : public Sink {
public:
    void push(Record const& record) override { records.push_back(record); }

    /// Every record of kind K, in push order.
    template <typename K>
    std::vector<K> all() const
    {
        std::vector<K> found;
        for (auto const& record : records) {
            // The template keyword is required because Record is a template parameter; without it
            // the < would parse as a comparison.
            if (auto const* k = record.template getIf<K>()) {
                found.push_back(*k);
            }
        }
        return found;
    }

    std::vector<Record> records;
};

using RecordingChanges = RecordingSink<ChangeCollectionWritable, ChangeRecord>;
using RecordingErrors = RecordingSink<ErrorCollectionWritable, ErrorRecord>;

/// Records what the engine tells the host, keeping the latest of each kind.
class FakeHost final : public HostAutomationInterface {
public:
    void updateParameterFormatters(Formatters const& f) const override
    {
        formatters = f;
        ++formatterUpdates;
    }
    void updateParameterNames(Names const& n) const override
    {
        // Throws before anything is stored, so names and nameUpdates keep their values from the
        // last accepted call.
        if (failAnnouncements) {
            throw std::runtime_error("the host refused the names");
        }
        names = n;
        ++nameUpdates;
    }
    void updateParameterName(std::uint16_t index, std::optional<std::string> const& name) const override
    {
        singleNames.emplace_back(index, name);
    }
    // Begins and ends share one list, which keeps their order; value changes go to a separate
    // list, so their order relative to gestures is not kept.
    void beginChangeGesture(std::uint16_t index) const override { gestures.emplace_back(index, true); }
    void endChangeGesture(std::uint16_t index) const override { gestures.emplace_back(index, false); }
    void changeParameter(std::uint16_t index, float value) const override { changes.emplace_back(index, value); }

    bool failAnnouncements = false;
    // Mutable because the host interface's methods are const, yet have to record.
    mutable Formatters formatters;
    mutable Names names;
    mutable int formatterUpdates = 0;
    mutable int nameUpdates = 0;
    mutable std::vector<std::pair<std::uint16_t, std::optional<std::string>>> singleNames;
    mutable std::vector<std::pair<std::uint16_t, bool>> gestures; ///< (index, begin)
    mutable std::vector<std::pair<std::uint16_t, float>> changes;
};

} // namespace Vesk::Engine::Testing
