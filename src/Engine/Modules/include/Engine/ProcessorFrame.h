#pragma once

#include "Engine/Events.h"
#include "Engine/ParameterEvents.h"
#include "Engine/Parameters.h"
#include "Engine/Processor.h"
#include "Engine/RealtimeNotifications.h"

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <concepts>
#include <iterator>
#include <type_traits>
#include <cstdint>

namespace Vesk::Engine {

/// How every processor with parameter inputs handles them: one clamping
/// callback per parameter (callback i serves parameter input pin i), a ring of
/// the block's changes, the block rendered in stretches between change points,
/// and at the end of the block a notification per parameter whose value changed.
///
/// A processor holds one frame, built on the message thread from its settings'
/// parameter list (which must outlive the frame), and calls `renderBlock` and
/// then `publish` in `process`.
class ParameterFrame {
public:
    static constexpr std::size_t ChangeCapacity = ParameterChangeBuffer::capacity();

    explicit ParameterFrame(Parameters const& parameters)
        : m_parameters(&parameters), m_callbacks(makeParameterChangeCallbacks(parameters))
    {
    }

    /// Collects the block's parameter changes, orders them by time (equal times
    /// keep pin and arrival order) and renders the block of `frames` frames:
    /// `render(start, count)` for every stretch between change points, and
    /// `react(parameter)` after a change has been stored into its parameter.
    /// A change at or after the end of the block stops the walk; neither it nor
    /// any later change is applied. A block without changes is one render call
    /// (with a count of 0 for an empty block).
    template <typename Render, typename React>
        requires std::invocable<Render&, std::uint64_t, std::uint64_t> && std::invocable<React&, BaseParameter&>
    void renderBlock(ProcessingInfo const& info, std::uint64_t frames, Render&& render, React&& react) noexcept
    {
        collect(info);
        sortByTime(m_changes.begin(), m_changes.end());
        Walk<std::remove_reference_t<Render>> walk{frames, render};
        for (auto const& change : m_changes) {
            if (!walk.advanceTo(change.time)) {
                break;
            }
            if (applyParameterChange(change.value)) {
                react(*change.value.target);
            }
        }
        walk.finish();
    }

    /// End of block: reports every parameter whose value the block changed and
    /// empties the change ring.
    void publish(RealtimeNotificationQueue& notifications) noexcept
    {
        publishParameters(*m_parameters, notifications);
        m_changes.clear();
    }

    ParameterCallbacks const& callbacks() const noexcept { return m_callbacks; }

    /// Stable insertion sort by event time, in place and without allocation:
    /// an entry moves before the entries whose time is strictly greater.
    template <std::forward_iterator It>
    static void sortByTime(It first, It last) noexcept
    {
        for (It it = first; it != last; ++it) {
            auto const position = std::upper_bound(first, it, it->time,
                                                   [](std::uint64_t time, auto const& e) { return time < e.time; });
            std::rotate(position, it, std::next(it));
        }
    }

protected:
    void collect(ProcessingInfo const& info) noexcept
    {
        if (info.parameterInputs != nullptr) {
            createParameterEvents(*info.parameterInputs, m_callbacks, m_changes);
        }
    }

    /// The render position of a block walk.
    template <typename Render>
    struct Walk {
        std::uint64_t frames;
        Render& render;
        std::uint64_t position = 0;
        bool rendered = false;

        /// Renders up to `time`; false once `time` is at or past the end.
        bool advanceTo(std::uint64_t time) noexcept
        {
            if (time > position) {
                auto const end = std::min(time, frames);
                render(position, end - position);
                rendered = true;
                position = end;
            }
            return time < frames;
        }
        void finish() noexcept
        {
            if (position < frames || !rendered) {
                render(position, frames - position);
            }
        }
    };

    Parameters const* m_parameters;
    ParameterCallbacks m_callbacks;
    ParameterChangeBuffer m_changes;
};

/// The frame of processors with MIDI inputs: parameter changes and the MIDI
/// events of every input are merged into one time order (at equal times
/// parameter changes first, then MIDI by pin and arrival order) and applied
/// one by one between the rendered stretches.
class InstrumentFrame : public ParameterFrame {
public:
    static constexpr std::size_t MergedCapacity = 256;

    explicit InstrumentFrame(Parameters const& parameters) : ParameterFrame(parameters), m_merged(MergedCapacity) {}

    /// As `ParameterFrame::renderBlock`, and `midi(packet)` for every MIDI event
    /// in its place. More than 256 merged entries lose the first appended.
    template <typename Render, typename React, typename Midi>
        requires std::invocable<Render&, std::uint64_t, std::uint64_t> && std::invocable<React&, BaseParameter&> &&
                 std::invocable<Midi&, UniversalMidiPacket const&>
    void renderBlock(ProcessingInfo const& info, std::uint64_t frames, Render&& render, React&& react,
                     Midi&& midi) noexcept
    {
        collect(info);
        alignEvents(m_changes, info.midiInputs != nullptr ? *info.midiInputs : noMidiInputs, m_merged);
        Walk<std::remove_reference_t<Render>> walk{frames, render};
        for (auto const& entry : m_merged) {
            if (!walk.advanceTo(changeTime(entry))) {
                break;
            }
            if (auto const* change = boost::variant2::get_if<Event<ParameterChange> const*>(&entry)) {
                if (applyParameterChange((*change)->value)) {
                    react(*(*change)->value.target);
                }
            } else {
                midi((*boost::variant2::get<Event<UniversalMidiPacket> const*>(entry)).value);
            }
        }
        walk.finish();
        m_merged.clear();
    }

private:
    static inline PinBuffers<MidiEventBuffer> const noMidiInputs{};
    boost::circular_buffer<Changes> m_merged;
};

} // namespace Vesk::Engine
