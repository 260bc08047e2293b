/*
 * Checks how a voice's reader asks for sample data ahead of its position and how that data finds
 * its way back. A request step compares the voice's cache with an urgent and a longer refill
 * window, posts the gaps to the registration, marks them as pending and evicts what lies outside.
 * A delivery accepts a message only when its owner, voice id cell and receiving reader fit. The
 * tests use ramps whose sample values are their frame numbers, so a misplaced fragment shows up as
 * a wrong value. A random run compares the whole cycle with a slow per-frame model, and the last
 * test counts heap use.
 */
#include "Engine/Processors/Sampler/StreamReaderPredictor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Vesk::Engine {
namespace {

using SampleManagement::GenerationCounter;
using SampleManagement::SampleMapRegistration;
using SampleManagement::StreamDataRequest;

using Span = std::pair<std::uint64_t, std::uint64_t>; // [first, end)

/// A mono fragment of frames [first, end) whose samples are their frame numbers.
SampleManagement::SampleFragment rampFragment(std::uint64_t first, std::uint64_t end, bool preload = false)
{
    // An empty range gives a buffer of no frames, which the random play uses as the answer of a
    // failed load.
    SampleManagement::SampleBuffer buffer(end - first, Audio::DynamicChannelsTag{1});
    // A float holds whole numbers exactly up to 2^24, well above the longest sample here of
    // 1000000 frames, so values can be compared with ==.
    for (std::uint64_t f = first; f < end; ++f)
        buffer.data()[f - first] = static_cast<float>(f);
    return SampleManagement::SampleFragment(Audio::makeSharedSampleBuffer(std::move(buffer)), preload);
}

std::vector<Span> spansOf(SampleFragmentCache const& cache, bool pending)
{
    std::vector<Span> spans;
    // The cache is keyed by the end of an entry and keeps the start inside it. The spans come out
    // in frame order, whatever the order of insertion.
    for (auto const& [end, entry] : cache)
        if (entry.payload.isPending() == pending)
            spans.emplace_back(entry.start, end);
    return spans;
}

/// One registration with one mono sample of `total` frames, a voice on it
/// and the voice's id cell.
struct StreamFixture {
    explicit StreamFixture(std::uint64_t total)
    {
        // The record needs its cache before the last line can start a voice, as a record without
        // one starts none. The voice takes a copy of the still empty cache, so data added to the
        // record afterwards does not reach it.
        registration->sampleMap.samples.resize(1);
        auto& sample = registration->sampleMap.samples[0];
        sample.entry = SampleManagement::RetainingHandle<SampleManagement::SampleEntry>(entry);
        sample.fragmentCache.emplace(Audio::DynamicChannelsTag{1}, total);
        voice.emplace(startVoiceStream(*registration, 0)->reader);
    }

    // Taking the requests also removes them, so the next call returns only what was posted since.
    std::vector<StreamDataRequest> takeRequests()
    {
        std::vector<StreamDataRequest> taken;
        registration->takeRequests([&](StreamDataRequest const& r) noexcept { taken.push_back(r); });
        return taken;
    }
    // Turns offset and length into a half-open span: offset 3359 with length 8193 becomes [3359,
    // 11552).
    std::vector<Span> requestedSpans()
    {
        std::vector<Span> spans;
        for (auto const& r : takeRequests())
            spans.emplace_back(r.offset, r.offset + r.length);
        return spans;
    }
    // Returns the number of requests posted, which is 0 both when nothing is missing and when
    // posting failed.
    std::size_t step(std::uint64_t blockSize = 512)
    {
        return StreamRequestStep(registration, &owner, 48000.0F, blockSize).run(*voice, 0, voiceId, cell);
    }

    // Only its address is used, as the identity of the processor that asks.
    int owner = 0;
    std::uint64_t voiceId = 7;
    // Starts from the voice id, so the id must be declared above it; members are initialised in
    // the order of their declaration.
    std::shared_ptr<GenerationCounter> cell = std::make_shared<GenerationCounter>(voiceId);
    // Holds the entry for the sample's handle; 42 is the key a started voice reports as its stream
    // key.
    std::shared_ptr<SampleManagement::SampleEntry> entry = SampleManagement::SampleEntry::create(
        SampleManagement::SampleLocation::fromFilePath(std::string("/a.wav")), 42);
    std::shared_ptr<SampleMapRegistration> registration = std::make_shared<SampleMapRegistration>();
    // Optional because the reader can only be made once the record is filled. Its address serves
    // as the receiver in stream messages, so the reader must not move while messages are under
    // way.
    std::optional<StreamReaderPredictor> voice;
};

TEST(StreamRequestStep, WindowsAndTheRequestsTheyTrigger)
{
    struct Row {
        char const* what;
        std::uint64_t blockSize;
        float rate;
        std::uint64_t spread;
        std::uint64_t total;
        std::uint64_t position;
        std::uint64_t loadedUntil; // [0, loadedUntil) is loaded
        std::vector<Span> expected;
    };
    // The urgent window is the larger of 0.07 s, 3360 frames at 48 kHz, and two blocks: 1024 loses
    // to it, 4096 wins. The refill adds 8192 frames behind it plus the spread. At rate 0.5 both
    // windows double, to 6720 and 16384, and both stop at the sample's end. Most rows come in
    // pairs, one with the urgent window just covered and one with its last frame missing.
    std::vector<Row> const rows{
        {"0.07 s at 512 frames: urgent window covered", 512, 1.0F, 0, 1000000, 0, 3360, {}},
        {"0.07 s at 512 frames: its last frame missing", 512, 1.0F, 0, 1000000, 0, 3359, {{3359, 3360 + 8192}}},
        {"two blocks of 2048: covered", 2048, 1.0F, 0, 1000000, 0, 4096, {}},
        {"two blocks of 2048: its last frame missing", 2048, 1.0F, 0, 1000000, 0, 4095, {{4095, 4096 + 8192}}},
        {"the spread lengthens the refill", 512, 1.0F, 100, 1000000, 0, 3359, {{3359, 3360 + 8292}}},
        {"speed 2: covered", 512, 0.5F, 0, 1000000, 0, 6720, {}},
        {"speed 2 doubles both windows", 512, 0.5F, 0, 1000000, 0, 6719, {{6719, 6720 + 16384}}},
        {"from a later position", 512, 1.0F, 0, 1000000, 1000, 4359, {{4359, 4360 + 8192}}},
        {"the refill ends at the last frame", 512, 1.0F, 0, 6000, 0, 3359, {{3359, 6000}}},
        {"at the end: nothing", 512, 1.0F, 0, 5000, 5000, 0, {}},
        {"one frame before the end, held: nothing", 512, 1.0F, 0, 5000, 4999, 5000, {}},
        {"an earlier refill ended one frame short of the end", 512, 1.0F, 0, 5000, 2000, 4999, {{4999, 5000}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        StreamFixture f(row.total);
        // A loadedUntil of 0 stands for an empty cache; an entry of no frames would be a different
        // case.
        if (row.loadedUntil > 0)
            f.voice->cache.addFragment(0, rampFragment(0, row.loadedUntil));
        f.voice->position = row.position;
        f.voice->rate = row.rate;
        f.voice->requestSpread = row.spread;
        // The returned count must match what really reached the registration, which the next line
        // reads back.
        EXPECT_EQ(f.step(row.blockSize), row.expected.size());
        EXPECT_EQ(f.requestedSpans(), row.expected);
    }
}

TEST(StreamRequestStep, ARequestNamesTheRegistrationSampleVoiceAndOwner)
{
    StreamFixture f(100000);
    f.step();
    auto const requests = f.takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& r = requests[0];
    // The request holds the registration and the sample weakly, so a waiting request keeps neither
    // alive and the lock can fail later.
    EXPECT_EQ(r.registration.lock(), f.registration);
    EXPECT_EQ(r.sample.lock(), f.entry);
    // The cell is shared, not copied: the request sees the voice retire through it, by comparing
    // its value with the expected id 7.
    EXPECT_EQ(r.generation, f.cell);
    EXPECT_EQ(r.expectedGeneration, 7u);
    // Compared as the base class pointer, the type the request stores; the address of a base part
    // may differ from that of the whole object.
    EXPECT_EQ(r.reader, static_cast<CacheHolder const*>(&*f.voice));
    EXPECT_EQ(r.owner, &f.owner);
    EXPECT_EQ(r.offset, 0u);
    // Nothing is loaded, so one request covers the urgent window and the refill together, 11552
    // frames.
    EXPECT_EQ(r.length, 3360u + 8192u);
    EXPECT_TRUE(r.isCurrent());
}

TEST(StreamRequestStep, OnlyAGapInTheUrgentWindowTriggersAndPendingCountsAsHeld)
{
    // Position 0 at 512 frames: urgent [0, 3360), refill up to 11552.
    struct Row {
        char const* what;
        std::vector<Span> loaded;
        std::vector<Span> pending;
        std::vector<Span> expected;
    };
    // In the second row the hole from 1000 reaches into the urgent window and starts the request.
    // It is not split where that window ends at 3360, but runs on to 5000, and the hole behind
    // 6000 goes out in the same step. In the third row everything from 3360 on is missing, yet
    // nothing is asked, as the urgent window is held.
    std::vector<Row> const rows{
        {"a gap in the refill alone", {{0, 3360}}, {}, {}},
        {"every gap of both windows, merged", {{0, 1000}, {5000, 6000}}, {}, {{1000, 5000}, {6000, 11552}}},
        {"requested frames are not asked again", {{0, 1000}}, {{1000, 3360}}, {}},
        {"a pending region between two gaps", {{0, 1000}}, {{2000, 3000}}, {{1000, 2000}, {3000, 11552}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        StreamFixture f(1000000);
        for (auto [first, end] : row.loaded)
            f.voice->cache.addFragment(first, rampFragment(first, end));
        // A placeholder has a range but no samples; for the request step it counts as held all the
        // same.
        for (auto [first, end] : row.pending)
            f.voice->cache.markPending(first, end - first);
        f.step();
        EXPECT_EQ(f.requestedSpans(), row.expected);
    }
}

TEST(StreamRequestStep, PlaceholdersStopRepeatsUntilTheDataArrives)
{
    StreamFixture f(100000);
    // Posting the request and marking its frames belong together; without the mark the next step
    // would ask for the same 11552 frames again.
    EXPECT_EQ(f.step(), 1u);
    EXPECT_EQ(spansOf(f.voice->cache, true), (std::vector<Span>{{0, 11552}}));
    EXPECT_EQ(f.step(), 0u) << "the region is in flight";

    // Half the region arrives; the rest stays pending and is not asked again.
    ASSERT_TRUE(StreamDelivery(&f.owner).deliver(
        StreamMessage{7, f.cell, static_cast<CacheHolder const*>(&*f.voice), &f.owner, 0, rampFragment(0, 4096)}));
    // The delivered part replaces the front of the placeholder and leaves the rest as a shorter
    // one, with no frame lost between them.
    EXPECT_EQ(spansOf(f.voice->cache, false), (std::vector<Span>{{0, 4096}}));
    EXPECT_EQ(spansOf(f.voice->cache, true), (std::vector<Span>{{4096, 11552}}));
    EXPECT_EQ(f.step(), 0u);
    // Three steps ran, but the registration got a single request.
    EXPECT_EQ(f.takeRequests().size(), 1u);
}

TEST(StreamRequestStep, ARequestThatCouldNotBePostedIsAskedAgain)
{
    StreamFixture f(100000);
    // Claiming both request lists leaves the step no list to write to, which is how posting is
    // made to fail.
    auto& first = f.registration->requestLists.list(0);
    auto& second = f.registration->requestLists.list(1);
    ASSERT_TRUE(first.tryClaim());
    ASSERT_TRUE(second.tryClaim());
    EXPECT_EQ(f.step(), 0u);
    // A mark without a posted request would count as held although no data is on its way, and the
    // voice would run dry there without asking.
    EXPECT_TRUE(f.voice->cache.empty()) << "nothing is in flight, so nothing is marked";
    first.release();
    second.release();
    EXPECT_EQ(f.step(), 1u);
    EXPECT_EQ(f.requestedSpans(), (std::vector<Span>{{0, 11552}}));
}

TEST(StreamRequestStep, EvictionKeepsPreloadsPendingAndOverlappingEntries)
{
    struct Row {
        char const* what;
        std::uint64_t total;
        std::uint64_t position;
        // Pinned spans are added as preloads, pending ones as placeholders. The rows mix both with
        // loaded spans on either side of the windows.
        std::vector<Span> loaded, pinned, pending;
        // An entry that only touches the range from the position to the end of the refill stays
        // whole: [9800, 10100) holds frame 10000 and [21000, 21600) reaches past 21552. [9000,
        // 10000) goes, as its last frame is 9999.
        std::vector<Span> kept;
    };
    // Position 10000 at 512 frames: the refill window ends at 21552.
    std::vector<Row> const rows{
        {"behind the voice and beyond the refill",
         1000000,
         10000,
         {{0, 1000}, {9000, 9800}, {9800, 10100}, {10100, 21000}, {21000, 21600}, {21600, 22000}},
         {{1000, 2000}, {22000, 23000}},
         {{2000, 3000}, {23000, 24000}},
         {{1000, 2000}, {2000, 3000}, {9800, 10100}, {10100, 21000}, {21000, 21600}, {22000, 23000}, {23000, 24000}}},
        {"an entry ending at the position goes", 1000000, 10000, {{9000, 10000}, {10000, 21552}}, {}, {}, {{10000, 21552}}},
        {"at the end only preloads and pending entries stay",
         5000,
         5000,
         {{0, 1000}, {4000, 5000}},
         {{1000, 2000}},
         {{2000, 3000}},
         {{1000, 2000}, {2000, 3000}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        StreamFixture f(row.total);
        auto& cache = f.voice->cache;
        for (auto [first, end] : row.loaded)
            cache.addFragment(first, rampFragment(first, end));
        for (auto [first, end] : row.pinned)
            cache.addFragment(first, rampFragment(first, end, true));
        for (auto [first, end] : row.pending)
            cache.markPending(first, end - first);
        f.voice->position = row.position;
        // No request is posted in these rows, so eviction does not depend on one.
        EXPECT_EQ(f.step(), 0u);
        std::vector<Span> kept;
        for (auto const& [end, entry] : cache)
            kept.emplace_back(entry.start, end);
        EXPECT_EQ(kept, row.kept);
    }
}

// A voice played block by block, with loops back, partial, late and failed
// deliveries and a few preloads: every step asks exactly for what a per-frame
// look at the cache before the step says is missing (the maximal runs of
// frames without an entry in [position, far), only when [position, near) has
// one), and every read returns what the per-frame content of the cache says.
TEST(StreamRequestStep, AgreesWithAPerFrameLookAtTheCacheOverALongRandomPlay)
{
    // Short enough to keep one flag per frame and to let the voice reach the end of the sample in
    // places.
    std::uint64_t const total = 60000;
    // A fixed seed repeats the same play on each run, so a failure can be found again by its round
    // and block.
    std::mt19937_64 random(20261227);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StreamFixture f(total);
        auto& preloads = *f.registration->sampleMap.samples[0].fragmentCache;
        // The preload at the start grows from 2000 frames in round 0 to 7000 in round 5.
        preloads.addFragment(0, rampFragment(0, 2000 + 1000 * static_cast<std::uint64_t>(round), true));
        preloads.addFragment(30000, rampFragment(30000, 31000, true));
        // The fixture's voice copied the cache while it was empty; starting it again gives it the
        // two preloads.
        f.voice.emplace(startVoiceStream(*f.registration, 0)->reader);
        // Rounds 2 and 5 play at double speed, which doubles the windows.
        f.voice->rate = round % 3 == 2 ? 0.5F : 1.0F;
        f.voice->requestSpread = static_cast<std::uint64_t>(round) * 700;
        std::vector<Span> inFlight;
        std::vector<float> out(2048);
        for (int block = 0; block < 400; ++block) {
            // Deliver some of what is in flight: whole, its first part, or an
            // empty answer for a failed load.
            for (std::size_t i = 0; i < inFlight.size();) {
                // Two out of three requests stay in flight for at least another block, which makes
                // data late and mixes up its order.
                if (random() % 3 != 0) {
                    ++i;
                    continue;
                }
                auto [first, end] = inFlight[i];
                switch (random() % 4) {
                // Rounded up, so that even a request of one frame delivers something: (1 + 1) / 2
                // = 1. The empty answer is the separate last case.
                case 0: end = first + (end - first + 1) / 2; [[fallthrough]];
                case 1:
                case 2: f.voice->addFragment(first, rampFragment(first, end)); break;
                default: f.voice->addFragment(first, rampFragment(first, first)); break;
                }
                // The index is not advanced here, as the next request has moved into this place.
                inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // Read as a voice does, then move on (sometimes back to a loop start).
            std::uint64_t const wanted = 1 + random() % out.size();
            std::uint64_t const got =
                f.voice->readSamples(f.voice->position, Audio::InterleavedStaticBufferView<float, 1>{wanted, out.data()});
            std::uint64_t expectedGot = 0;
            // The model of a read: it goes on frame by frame until the first one without data,
            // even if there are loaded frames behind the gap.
            for (std::uint64_t p = f.voice->position; expectedGot < wanted; ++p, ++expectedGot) {
                auto const span = f.voice->framesAt(p);
                if (span.frames == 0)
                    break;
            }
            ASSERT_EQ(got, expectedGot) << "block " << block;
            // What could not be read must be cleared. With position 100 and 50 frames found, the
            // buffer holds 100 to 149 and then zeros, not the samples of an earlier block.
            for (std::uint64_t k = 0; k < wanted; ++k)
                ASSERT_EQ(out[k], k < got ? static_cast<float>(f.voice->position + k) : 0.0F) << "block " << block;
            // One block in twenty jumps back into the first 5000 frames, as a loop would;
            // otherwise the voice moves on by up to 699 frames and stops at the total.
            f.voice->position = random() % 20 == 0 ? random() % 5000
                                                   : std::min(total, f.voice->position + random() % 700);

            // What the step must ask for, from the entries as they are now.
            std::vector<bool> covered(total + 1, false);
            // Loaded and pending entries both count as covered. The flags must be taken before the
            // step runs, because it adds placeholders and evicts entries.
            for (auto const& [end, entry] : f.voice->cache)
                std::fill(covered.begin() + static_cast<std::ptrdiff_t>(entry.start),
                          covered.begin() + static_cast<std::ptrdiff_t>(end), true);
            StreamRequestStep const step(f.registration, &f.owner, 48000.0F, 512);
            // The window borders come from the step itself, so this comparison covers the search
            // for gaps and not the window sizes, which have their own table.
            auto const windows = step.windows(*f.voice, total);
            std::uint64_t const position = f.voice->position;
            std::vector<Span> expected;
            // When find returns the end of its range, the urgent window has no gap and nothing is
            // expected, however much of the refill is missing.
            if (position < total && std::find(covered.begin() + static_cast<std::ptrdiff_t>(position),
                                              covered.begin() + static_cast<std::ptrdiff_t>(windows.near),
                                              false) != covered.begin() + static_cast<std::ptrdiff_t>(windows.near))
                for (std::uint64_t p = position; p < windows.far; ++p)
                    if (!covered[p]) {
                        // Opens a new run unless the last one ends exactly at p. Missing frames 5,
                        // 6 and 9 give [5, 7) and [9, 10).
                        if (expected.empty() || expected.back().second != p)
                            expected.emplace_back(p, p);
                        ++expected.back().second;
                    }
            EXPECT_EQ(step.run(*f.voice, 0, f.voiceId, f.cell), expected.size()) << "block " << block;
            auto const asked = f.requestedSpans();
            ASSERT_EQ(asked, expected) << "block " << block << " at " << position;
            // New requests can be answered from the next block on.
            inFlight.insert(inFlight.end(), asked.begin(), asked.end());
        }
    }
}

TEST(StreamDelivery, AcceptsOnlyCurrentMessagesForItsOwners)
{
    StreamFixture f(1000);
    // The preview and the other processor are told apart by address only, like the fixture's
    // owner.
    int preview = 0;
    int otherProcessor = 0;
    auto const* reader = static_cast<CacheHolder const*>(&*f.voice);
    struct Row {
        char const* what;
        void const* owner;
        bool withCell;
        std::uint64_t id;
        bool withReader;
        bool acceptedByProcessor;
        bool acceptedWithPreview;
    };
    // Each rejected row differs from an accepted one in a single point, so each condition is seen
    // to matter by itself.
    std::vector<Row> const rows{
        {"current, for the processor", &f.owner, true, 7, true, true, true},
        {"current, for the preview", &preview, true, 7, true, false, true},
        {"a stale voice id", &f.owner, true, 6, true, false, false},
        {"another processor sharing the registration", &otherProcessor, true, 7, true, false, false},
        {"no cell", &f.owner, false, 7, true, false, false},
        {"no receiving voice", &f.owner, true, 7, false, false, false},
        {"no owner", nullptr, true, 7, true, false, false},
    };
    StreamDelivery const processorOnly(&f.owner);
    StreamDelivery const withPreview(&f.owner, &preview);
    std::uint64_t offset = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        StreamMessage const message{row.id, row.withCell ? f.cell : nullptr, row.withReader ? reader : nullptr,
                                    row.owner, offset, rampFragment(offset, offset + 10)};
        EXPECT_EQ(processorOnly.deliver(message), row.acceptedByProcessor);
        EXPECT_EQ(withPreview.deliver(message), row.acceptedWithPreview);
        // Every row writes to its own ten frames, so the cache shows afterwards which rows got
        // through.
        offset += 10;
    }
    // Only the first two rows left data. The first was delivered through both objects and still
    // gives a single entry.
    EXPECT_EQ(spansOf(f.voice->cache, false), (std::vector<Span>{{0, 10}, {10, 20}}));
    float frame[1]{};
    // Frame 15 lies in the fragment that came in for the preview, so the data is readable and not
    // just listed.
    EXPECT_EQ(f.voice->readSamples(15, Audio::InterleavedStaticBufferView<float, 1>{1, frame}), 1u);
    EXPECT_EQ(frame[0], 15.0F);

    // The message still names voice 7, but the cell no longer does, which is how data for a voice
    // that has ended is turned away.
    f.cell->store(0);
    EXPECT_FALSE(withPreview.deliver(StreamMessage{7, f.cell, reader, &f.owner, 500, rampFragment(500, 510)}))
        << "a retired voice's cell holds 0";
}

TEST(StreamDelivery, PerSampleMessagesReachVoicesStartedLaterOnly)
{
    StreamFixture f(1000);
    // This message goes to the sample's record at frame 100, the one after it to a single voice at
    // frame 300. The ranges differ, so the checks can tell the two caches apart.
    ASSERT_TRUE(f.registration->postMessage(SampleManagement::SampleMessage{0, 100, rampFragment(100, 200, true)}));
    ASSERT_TRUE(f.registration->postMessage(StreamMessage{7, f.cell, static_cast<CacheHolder const*>(&*f.voice),
                                                          &f.owner, 300, rampFragment(300, 400)}));
    ASSERT_TRUE(f.registration->processStreamUpdates(StreamDelivery(&f.owner)));

    EXPECT_EQ(spansOf(*f.registration->sampleMap.samples[0].fragmentCache, false), (std::vector<Span>{{100, 200}}));
    EXPECT_EQ(spansOf(f.voice->cache, false), (std::vector<Span>{{300, 400}})) << "the playing voice keeps its copy";
    // Started after the update, so its copy holds the preload; the data streamed for the other
    // voice is not in the record and does not come along.
    auto const later = startVoiceStream(*f.registration, 0);
    ASSERT_TRUE(later);
    EXPECT_EQ(spansOf(later->reader.cache, false), (std::vector<Span>{{100, 200}}));
    EXPECT_EQ(later->streamKey, 42u);
    EXPECT_TRUE(later->reader.cache.begin()->second.payload.isPreload) << "preloads stay pinned in the copy";
}

TEST(StreamReaderPredictor, StartsFromItsRecordsCacheOnly)
{
    StreamFixture f(1000);
    // Adds records 1 and 2 without a cache. Index 3 is one past the last record and must give no
    // voice either.
    f.registration->sampleMap.samples.resize(3);
    EXPECT_FALSE(startVoiceStream(*f.registration, 1)) << "a record without cache starts no voice";
    EXPECT_FALSE(startVoiceStream(*f.registration, 3));
    auto const start = startVoiceStream(*f.registration, 0);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->reader.position, 0u);
    EXPECT_EQ(start->reader.rate, 1.0F);
    EXPECT_EQ(start->reader.requestSpread, 0u);
    EXPECT_EQ(start->reader.channels(), 1u);
    EXPECT_EQ(start->reader.cache.totalFrames(), 1000u);
    // The fixture and the record both hold the entry, so both have to let go before it expires.
    // The voice still starts, as it only needs the cache.
    f.entry.reset();
    f.registration->sampleMap.samples[0].entry.reset();
    EXPECT_EQ(startVoiceStream(*f.registration, 0)->streamKey, 0u) << "an expired entry";
}

TEST(StreamingAudioThread, StartDeliveryRequestsAndEvictionTakeNoSystemHeap)
{
    StreamFixture f(1000000);
    f.registration->sampleMap.samples[0].fragmentCache->addFragment(0, rampFragment(0, 4800, true));
    // Built outside the guard and kept by the test, so evicting it from the voice drops one
    // reference to the samples and not the last.
    auto const fragment = rampFragment(4800, 9000);
    StreamDelivery const delivery(&f.owner);
    std::size_t posted = 0;
    std::uint64_t got = 0;
    float out[2 * 512];
    {
        Morvel::Testing::NoAllocationGuard guard;
        auto start = startVoiceStream(*f.registration, 0);
        auto& reader = start->reader;
        auto const* holder = static_cast<CacheHolder const*>(&reader);
        f.registration->postMessage(StreamMessage{7, f.cell, holder, &f.owner, 4800, fragment});
        f.registration->processStreamUpdates(delivery);
        // The 20 blocks ask for 10240 frames and 9000 are there: 17 full blocks give 8704, the
        // next one 296 and the last two nothing.
        for (int block = 0; block < 20; ++block) {
            got += reader.readSamples(reader.position, Audio::InterleavedStaticBufferView<float, 1>{512, out});
            reader.position += 512;
            // The loaded data covers the urgent window up to position 5632, as 5632 + 3360 = 8992.
            // At 6144 the window passes frame 9000 and [9000, 17696) is requested. From position
            // 9216 on, the fragment ending at 9000 is behind the voice and is evicted.
            posted += StreamRequestStep(f.registration, &f.owner, 48000.0F, 512).run(reader, 0, 7, f.cell);
        }
        // Taking the requests inside the guard makes their release count too.
        f.registration->takeRequests([](StreamDataRequest const&) noexcept {});
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }
    EXPECT_EQ(got, 9000u);
    EXPECT_GE(posted, 1u);
}

} // namespace
} // namespace Vesk::Engine
