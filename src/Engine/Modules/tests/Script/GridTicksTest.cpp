// The musical grid against a brute-force oracle that walks each block frame
// by frame and finds where the position crosses offset + k x length, over
// random transports; then the documented examples and errors.

#include "Engine/Processors/GridTicks.h"
#include "ScriptEngine/Lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Vesk::Engine::apiV3 {
namespace {

constexpr double kRate = 48000.0;

/// A grid with a handler (a reference to nil: only its presence matters).
struct Grid {
    ScriptEngine::State state{[](void*, void* block, std::size_t, std::size_t size) -> void* {
                                  if (size == 0) {
                                      std::free(block);
                                      return nullptr;
                                  }
                                  return std::realloc(block, size);
                              },
                              nullptr};
    GridTicks ticks;
    Grid()
    {
        lua_pushnil(state.get());
        ticks.handler(ScriptEngine::ProtectedFunction(ScriptEngine::Reference::pop(state.get()), {}));
    }
};

struct Tick {
    std::int64_t index;
    std::uint64_t frame;
    friend bool operator==(Tick const&, Tick const&) = default;
};

std::vector<Tick> fire(GridTicks& grid, Transport::PlayheadInfo const* playhead, std::uint64_t frames)
{
    grid.collectForBlock(playhead, frames, kRate);
    std::vector<Tick> ticks;
    while (!grid.empty()) {
        ticks.push_back({grid.frontIndex(), grid.frontFrame()});
        grid.advance();
    }
    return ticks;
}

/// The oracle: which grid positions the block's frames pass, and on which
/// frame; the first one is dropped when it is the tick fired last or lies
/// less than a tick before it. A stopped block forgets the last tick.
struct Oracle {
    double length;
    double offset;
    std::optional<double> lastFired;

    std::vector<Tick> block(Transport::PlayheadInfo const& p, std::uint64_t frames)
    {
        if (!p.isPlaying) {
            lastFired.reset();
            return {};
        }
        double const perFrame = p.beatsPerSecond / kRate;
        double const start = p.ppqPosition;
        double const end = start + static_cast<double>(frames) / kRate * p.beatsPerSecond;
        std::vector<Tick> ticks;
        auto k = static_cast<std::int64_t>(std::floor((start - offset) / length)) - 2;
        for (;; ++k) {
            double const position = static_cast<double>(k) * length + offset;
            if (position >= end) {
                break;
            }
            if (position < start) {
                continue;
            }
            // The frame within which the position lies.
            std::uint64_t frame = 0;
            for (std::uint64_t f = 0; f < frames; ++f) {
                if (start + static_cast<double>(f) * perFrame <= position) {
                    frame = f;
                }
            }
            ticks.push_back({k, frame});
        }
        if (!ticks.empty() && lastFired) {
            double const first = static_cast<double>(ticks.front().index) * length + offset;
            if (*lastFired - length < first && first <= *lastFired + 1e-6 * length) {
                ticks.erase(ticks.begin());
            }
        }
        if (!ticks.empty()) {
            lastFired = static_cast<double>(ticks.back().index) * length + offset;
        }
        return ticks;
    }
};

TEST(GridTicks, AgreesWithAFrameByFrameOracleOverRandomTransports)
{
    std::mt19937_64 random(20261226);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    auto integer = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(random); };
    std::size_t fired = 0;
    for (int run = 0; run < 60; ++run) {
        Grid grid;
        int const dn = integer(1, 4), dd = integer(4, 64), on = integer(-8, 8), od = integer(1, 16);
        grid.ticks.division(dn, dd, std::nullopt);
        grid.ticks.offset(on, od, std::nullopt);
        auto const [length, offset] = grid.ticks.deriveGrid();
        Oracle oracle{length, offset, std::nullopt};
        Transport::PlayheadInfo p;
        p.isPlaying = true;
        p.bpm = uniform(40, 240);
        p.beatsPerSecond = p.bpm / 60.0;
        p.ppqPosition = uniform(-6, 10) + 1e-7 * uniform(0, 1);
        for (int block = 0; block < 60; ++block) {
            std::uint64_t const frames = static_cast<std::uint64_t>(integer(0, 3) == 0 ? integer(1, 64) : integer(256, 6000));
            SCOPED_TRACE("run " + std::to_string(run) + " block " + std::to_string(block) + " at " +
                         std::to_string(p.ppqPosition));
            auto const expected = oracle.block(p, frames);
            ASSERT_EQ(fire(grid.ticks, &p, frames), expected);
            fired += expected.size();
            double const advance = static_cast<double>(frames) / kRate * p.beatsPerSecond;
            switch (integer(0, 9)) {
            case 0: p.ppqPosition += advance - uniform(0, 0.001); break; // overlapping host blocks
            case 1: p.ppqPosition += advance - uniform(0.1, 0.9) * length; break; // a loop back shorter than a tick
            case 2: p.ppqPosition -= uniform(1.5, 3) * length; break;             // longer than a tick
            case 3: p.ppqPosition += uniform(2, 5) * length; break;               // a jump forward
            case 4: p.isPlaying = !p.isPlaying; break;                            // stop or restart
            case 5:
                p.bpm = uniform(40, 240);
                p.beatsPerSecond = p.bpm / 60.0;
                p.ppqPosition += advance;
                break;
            default: p.ppqPosition += advance; break;
            }
        }
    }
    EXPECT_GT(fired, 500u); // the transports do pass ticks
}

Transport::PlayheadInfo playing(double position, double bpm = 120)
{
    Transport::PlayheadInfo p;
    p.isPlaying = true;
    p.ppqPosition = position;
    p.bpm = bpm;
    p.beatsPerSecond = bpm / 60.0;
    return p;
}

TEST(GridTicks, Examples)
{
    {
        Grid grid; // 1.99 to 2.01 at 120 bpm: tick 2 at frame 240
        auto const p = playing(1.99);
        EXPECT_EQ(fire(grid.ticks, &p, 480), (std::vector<Tick>{{2, 240}}));
    }
    struct Division {
        int n, d;
        double length;
    };
    for (auto [n, d, length] : {Division{1, 256, 1.0 / 64}, Division{256, 1, 1024}, Division{3, 8, 1.5}}) {
        Grid grid;
        grid.ticks.division(n, d, std::nullopt);
        EXPECT_EQ(grid.ticks.deriveGrid().first, length);
    }
    {
        Grid grid; // offset -1/8 of a 1/4 grid: ticks at 0.5, 1.5, ...
        grid.ticks.offset(-1, 8, std::nullopt);
        EXPECT_EQ(grid.ticks.deriveGrid().second, 0.5);
        grid.ticks.offset(5, 4, std::nullopt);
        EXPECT_EQ(grid.ticks.deriveGrid().second, 0.0);
    }
    {
        Grid grid; // a tick exactly at the block's end belongs to the next block
        auto const first = playing(1.5);
        EXPECT_TRUE(fire(grid.ticks, &first, 12000).empty()); // 1.5 .. 2.0
        auto const second = playing(2.0);
        EXPECT_EQ(fire(grid.ticks, &second, 100), (std::vector<Tick>{{2, 0}}));
    }
    {
        Grid grid; // a count-in: negative indices
        auto const p = playing(-2.5);
        EXPECT_EQ(fire(grid.ticks, &p, 48000), (std::vector<Tick>{{-2, 12000}, {-1, 36000}}));
    }
    {
        Grid grid; // stop, then restart at the tick fired before: it fires again
        auto const p = playing(3.0);
        EXPECT_EQ(fire(grid.ticks, &p, 10), (std::vector<Tick>{{3, 0}}));
        EXPECT_TRUE(fire(grid.ticks, &p, 10).empty());
        Transport::PlayheadInfo stopped = p;
        stopped.isPlaying = false;
        EXPECT_TRUE(fire(grid.ticks, &stopped, 10).empty());
        EXPECT_EQ(fire(grid.ticks, &p, 10), (std::vector<Tick>{{3, 0}}));
    }
    {
        Grid grid; // the division changed at tick 2 from 1/4 to 1/8: next is 2.5
        auto const p = playing(1.5);
        grid.ticks.collectForBlock(&p, 48000, kRate); // 1.5 .. 2.5 at 120 bpm... plus one frame
        ASSERT_FALSE(grid.ticks.empty());
        std::uint64_t const frame = grid.ticks.frontFrame();
        EXPECT_EQ(grid.ticks.frontIndex(), 2);
        grid.ticks.advance();
        grid.ticks.division(1, 8, frame);
        ASSERT_FALSE(grid.ticks.empty());
        EXPECT_EQ(grid.ticks.tickPpq(grid.ticks.frontIndex()), 2.5);
    }
    // No ticks: tempo 0, stopped, no handler, non-finite timing (which keeps
    // the last fired tick), an index beyond 64 bits.
    {
        Grid grid;
        auto p = playing(0.0);
        ASSERT_EQ(fire(grid.ticks, &p, 10).size(), 1u);
        for (double bad : {0.0, -5.0, double(NAN), double(INFINITY)}) {
            auto q = playing(0.0);
            q.bpm = bad;
            EXPECT_TRUE(fire(grid.ticks, &q, 10).empty()) << bad;
        }
        auto far = playing(1e300);
        EXPECT_TRUE(fire(grid.ticks, &far, 10).empty());
        auto nan = playing(double(NAN));
        EXPECT_TRUE(fire(grid.ticks, &nan, 10).empty());
        EXPECT_EQ(grid.ticks.lastFiredPpq(), 0.0);
        EXPECT_TRUE(fire(grid.ticks, nullptr, 10).empty());
        EXPECT_FALSE(grid.ticks.lastFiredPpq().has_value());
        GridTicks noHandler;
        EXPECT_TRUE(fire(noHandler, &p, 10).empty());
    }
}

TEST(GridTicks, RefusedValues)
{
    Grid grid;
    struct Case {
        bool division;
        std::int64_t n, d;
        char const* text;
    };
    Case const cases[] = {
        {true, 0, 4, "Invalid grid division: 0/4. Numerator and denominator must be between 1 and 256 (1/256 is the finest grid, 64 ticks per quarter note)."},
        {true, 257, 4, "Invalid grid division: 257/4. Numerator and denominator must be between 1 and 256 (1/256 is the finest grid, 64 ticks per quarter note)."},
        {true, 1, 0, "Invalid grid division: 1/0. Numerator and denominator must be between 1 and 256 (1/256 is the finest grid, 64 ticks per quarter note)."},
        {false, -257, 4, "Invalid grid offset: -257/4. The numerator must be between -256 and 256, the denominator between 1 and 256."},
        {false, 1, 0, "Invalid grid offset: 1/0. The numerator must be between -256 and 256, the denominator between 1 and 256."},
    };
    for (auto const& c : cases) {
        try {
            c.division ? grid.ticks.division(c.n, c.d, std::nullopt) : grid.ticks.offset(c.n, c.d, std::nullopt);
            ADD_FAILURE() << c.text;
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    EXPECT_EQ(grid.ticks.deriveGrid(), (std::pair<double, double>{1.0, 0.0})); // unchanged
}

} // namespace
} // namespace Vesk::Engine::apiV3
