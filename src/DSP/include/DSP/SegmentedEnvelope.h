#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

// Multi-segment envelope generator driven one step at a time by its owner.
// Each segment moves the output from where it is to a target over a number of
// steps along a curve c in -1..1: c = 0 is a straight line, c > 0 blends in an
// exponential approach, c < 0 follows a power law that starts slowly. The
// envelope parks at its sustain index until the owner releases or mutes it,
// and reports when its last segment has ended. Allocation-free.
namespace Vesk::DSP
{
// How a release runs: the level it ends on, its time and its curve.
struct ReleaseParameterSetting
{
    float end = 0.0f;
    float timeMs = 0.0f;
    float curve = 0.0f;
};

// The segment that is running.
struct SingleEnvelopeSegment
{
    float rate = 0.0f; // steps per second of the clock that drives the envelope
    float from = 0.0f;
    float to = 0.0f;
    float value = 0.0f;
    float linear = 0.0f;
    float exponential = 0.0f;
    float curve = 0.0f;
    std::uint64_t frames = 1;
    std::uint64_t count = 0;
    float increment = 0.0f;
    float coefficient = 1.0f;
    bool holding = false;

    // Starts a segment from start towards target over frames steps (0 counts as 1).
    void setUp(float start, float target, std::uint64_t steps, float curveValue) noexcept
    {
        from = start;
        linear = start;
        exponential = start;
        to = target;
        curve = curveValue;
        frames = steps == 0 ? 1 : steps;
        count = 0;
        holding = false;
        const float framesF = static_cast<float>(frames);
        if (curve >= 0.0f)
        {
            increment = (target - start) / framesF;
        }
        else
        {
            linear = 0.0f; // a phase from 0 to 1
            increment = 1.0f / framesF;
        }
        coefficient = std::abs(target - start) < 1e-9f
                          ? 1.0f
                          : 1.0f - std::exp(std::pow(1.5f, curve) * (-6.9077554f / framesF)); // ln 1000
    }

    // Restarts the running segment from its current value.
    void setNewTargetAndTime(float target, std::uint64_t steps, float curveValue) noexcept
    {
        setUp(value, target, steps, curveValue);
    }

    // One step of the running segment; the value becomes the output.
    float advance() noexcept
    {
        if (holding)
            return value;
        ++count;
        if (count < frames)
        {
            linear += increment;
            if (curve < 0.0f)
            {
                value = from + (to - from) * std::pow(linear, 1.0f - 3.0f * curve);
            }
            else
            {
                exponential += (to - exponential) * coefficient;
                value = linear * (1.0f - curve) + exponential * curve;
            }
        }
        else
        {
            value = to;
        }
        return value;
    }
};

template <std::size_t Segments>
class SegmentedEnvelope
{
    static_assert(Segments >= 1);

public:
    static constexpr std::size_t kSegments = Segments;

    struct Segment
    {
        std::uint64_t frames = 0;
        float target = 0.0f;
        float curve = 0.0f;
        float timeMs = 0.0f; // used only in synchronised mode
    };

    float stepsPerMillisecond = 1.0f;
    float startLevel = 0.0f;
    std::array<Segment, Segments> segments{};
    std::size_t index = 0;
    std::size_t sustainIndex = Segments; // Segments: no release can be started
    SingleEnvelopeSegment running;
    bool finished = true;
    bool loop = false;
    float cycleRate = 0.0f;
    bool synchronised = false;

    float value() const noexcept { return running.value; }

    void trigger() noexcept
    {
        index = 0;
        finished = false;
        running.setUp(startLevel, segments[0].target, framesOf(0), segments[0].curve);
    }

    float step() noexcept
    {
        if (finished)
            return running.value;
        const float output = running.advance();
        if ((index != sustainIndex || loop) && index < Segments && running.count >= running.frames)
        {
            ++index;
            if (index == Segments)
            {
                running.value = segments[Segments - 1].target;
                finished = true;
            }
            else if (index != sustainIndex || loop)
            {
                running.setUp(output, segments[index].target, framesOf(index), segments[index].curve);
            }
            else if (synchronised)
            {
                index = 0;
                running.setNewTargetAndTime(segments[0].target, computeFrames(0), segments[0].curve);
            }
            else
            {
                running.value = segments[sustainIndex].target;
                running.holding = true;
            }
        }
        return output;
    }

    // Synchronised mode: the segments before the sustain index share one cycle
    // of 1000 / cycle rate ms in proportion to their times. A degenerate cycle
    // (no time, rate 0, a count that is not a finite number) gives 1 frame.
    std::uint64_t computeFrames(std::size_t segment) const noexcept
    {
        double total = 0.0;
        for (std::size_t i = 0; i < sustainIndex && i < Segments; ++i)
            total += segments[i].timeMs;
        if (total == 0.0 || cycleRate == 0.0f)
            return 1;
        const double frames = 1000.0 / cycleRate / total * segments[segment].timeMs * stepsPerMillisecond;
        if (!std::isfinite(frames) || frames < 0.0)
            return 1;
        constexpr double largest = 9.0e18;
        return static_cast<std::uint64_t>(std::round(frames < largest ? frames : largest));
    }

    // Starts the release: the segment after the sustain index runs from the
    // current value to the setting's end level over truncate(time x rate / 1000)
    // steps (at least 1), after which the envelope finishes on that level.
    void release(const ReleaseParameterSetting& setting) noexcept
    {
        const double steps = static_cast<double>(setting.timeMs) * running.rate / 1000.0;
        startFinalSegment(setting.end, truncateSteps(steps), setting.curve, setting.timeMs);
    }

    // Fades linearly to 0 over truncate(rate x 0.001) steps, then finishes.
    void mute() noexcept
    {
        startFinalSegment(0.0f, truncateSteps(static_cast<double>(running.rate) * 0.001), 0.0f, 1.0f);
    }

private:
    std::uint64_t framesOf(std::size_t segment) const noexcept
    {
        return synchronised ? computeFrames(segment) : segments[segment].frames;
    }

    static std::uint64_t truncateSteps(double steps) noexcept
    {
        if (!(steps >= 1.0)) // also a time that is not a number
            return 1;
        return steps < 9.0e18 ? static_cast<std::uint64_t>(steps) : std::uint64_t{9'000'000'000'000'000'000u};
    }

    void startFinalSegment(float target, std::uint64_t steps, float curve, float timeMs) noexcept
    {
        if (loop || sustainIndex + 1 >= Segments)
            return;
        index = sustainIndex + 1;
        segments[index] = Segment{steps, target, curve, timeMs};
        running.setNewTargetAndTime(target, steps, curve);
    }
};
} // namespace Vesk::DSP
