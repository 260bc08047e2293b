/*
 * Wraps a real loader and its decoders so that a test can watch and disturb them while a registry
 * works on files in a temporary directory. RegistryHarness registers a CountingLoader, which hands
 * out CountingDecoders; both share one LoaderCounts with the test, because reads run on other
 * threads than the test body. A test usually writes a file, registers it, posts a request, ends
 * the block with offline() and collects the answers with drain().
 */
#pragma once

// A registry over real files behind a loader that counts scans, openings
// and reads, and can fail openings, shorten reads or hold them at a gate.

#include "SampleManagement/SampleDataRegistry.h"

#include "SampleManagement/Testing/SampleFixtures.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Vesk::SampleManagement::testing
{
// The atomics need no lock. holdReads and reads are touched only under the mutex, since loading
// threads wait on the one and append to the other.
struct LoaderCounts
{
    std::atomic<int> scans{0};
    std::atomic<int> opens{0};
    std::atomic<int> readsStarted{0};
    std::atomic<bool> failOpen{false};
    // Shrinks only the reported count, not the read itself: with 30, a read that delivers 100
    // frames reports 70.
    std::atomic<std::uint64_t> shortBy{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool holdReads = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads; // (first frame, frames asked)

    void hold()
    {
        const std::lock_guard lock(mutex);
        holdReads = true;
    }
    void release()
    {
        {
            const std::lock_guard lock(mutex);
            holdReads = false;
        }
        changed.notify_all();
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> readLog()
    {
        const std::lock_guard lock(mutex);
        return reads;
    }
};

struct CountingDecoder final : DecoderHandle::Concept
{
    CountingDecoder(DecoderHandle r, std::shared_ptr<LoaderCounts> c) : real(std::move(r)), counts(std::move(c)) {}
    std::optional<DecoderHandle::Span> isBetweenSeekpoints_(std::uint64_t frame) const override
    {
        return real.isBetweenSeekpoints(frame);
    }
    bool hasSeektable_() const override { return real.hasSeektable(); }
    std::uint64_t read_(const Audio::InterleavedBufferView<float>& view, std::uint64_t start) override
    {
        // Raised before the gate, so a test that closed the gate can spin on it until a read is
        // held.
        ++counts->readsStarted;
        {
            std::unique_lock lock(counts->mutex);
            // Logged before the wait and with the frames asked for, so held and shortened reads
            // appear in full.
            counts->reads.emplace_back(start, view.frames);
            counts->changed.wait(lock, [this] { return !counts->holdReads; });
        }
        const std::uint64_t got = real.read(view, start);
        const std::uint64_t cut = counts->shortBy.load();
        // A cut larger than the read gives 0 instead of wrapping around: 20 frames read and 30 cut
        // report 0.
        return got > cut ? got - cut : 0;
    }
    std::uint64_t frames_() const override { return real.frames(); }
    std::uint32_t channels_() const override { return real.channels(); }
    void closeStream_() override { real.closeStream(); }

    DecoderHandle real;
    std::shared_ptr<LoaderCounts> counts;
};

struct CountingLoader
{
    std::shared_ptr<LoaderCounts> counts;
    SampleFileLoader real;

    DecoderHandle openLocation(const SampleLocation& location) const
    {
        // Counted before the failure below, so refused openings count too.
        ++counts->opens;
        if (counts->failOpen)
            throw std::runtime_error("the file went away");
        return DecoderHandle(std::make_shared<CountingDecoder>(real.openLocation(location), counts));
    }
    std::uint64_t loadPartFromLocation(const SampleLocation& location, const Audio::InterleavedBufferView<float>& view,
                                       std::uint64_t start) const
    {
        return real.loadPartFromLocation(location, view, start);
    }
    ScanResult scanLocation(const SampleLocation& location) const
    {
        ++counts->scans;
        return real.scanLocation(location);
    }
    bool sampleHasBeenModifiedSince(const SampleLocation& location, const FileIdentity& identity) const
    {
        return real.sampleHasBeenModifiedSince(location, identity);
    }
};

using StreamMessage = SampleMapRegistration::StreamMessage;

struct RegistryHarness
{
    RegistryHarness()
    {
        registry->registerLoader(CountingLoader{counts, {}});
        handle = registry->registerInstance(instance);
    }

    std::filesystem::path file(const std::string& name, int frames, int channels = 1)
    {
        return wavFile(dir / name, SF_FORMAT_PCM_16, channels, frames);
    }

    static SampleLocation at(const std::filesystem::path& path) { return SampleLocation::fromFilePath(path.string()); }

    std::shared_ptr<SampleMapRegistration> registerOne(const std::filesystem::path& path, std::vector<PreloadZone> preloads = {},
                                                       const std::string& owner = instance)
    {
        SampleRequest request;
        request.zoneCount = 1;
        request.addZone(0, {at(path), std::move(preloads)});
        return registry->registerSamples(owner, request);
    }

    void offline() { handle->afterProcess(true); }

    // Waits (without a deadline) until every issued load has completed.
    void settle()
    {
        for (;;)
        {
            const auto s = registry->statistics();
            // Also true while a posted request has not become a load yet, so tests that end blocks
            // with afterProcess(false) first wait for loadsIssued to rise.
            if (s.loadsCompleted == s.loadsIssued)
                return;
            std::this_thread::yield();
        }
    }

    // Repeats until processStreamUpdates reports that it is done. Tests also call it before they
    // look at a fragment cache: preloads arrive there through these updates and yield no message
    // here.
    static std::vector<StreamMessage> drain(SampleMapRegistration& registration)
    {
        std::vector<StreamMessage> messages;
        while (!registration.processStreamUpdates([&](const StreamMessage& m) noexcept { messages.push_back(m); }))
        {
        }
        return messages;
    }

    // Asks for frames of the sample in zone 0, stamped with the counter's present value, so a
    // later increment makes the request stale. The reader is an opaque address by which a test
    // finds its answer again.
    static StreamDataRequest request(const std::shared_ptr<SampleMapRegistration>& registration, std::uint64_t offset,
                                     std::uint64_t length, std::shared_ptr<GenerationCounter> generation = {},
                                     const void* reader = nullptr)
    {
        return StreamDataRequest{registration,
                                 registration->sampleMap.samples.at(0).entry.lock(),
                                 generation,
                                 generation ? generation->load() : 0,
                                 reader,
                                 nullptr,
                                 offset,
                                 length};
    }

    static inline const std::string instance = "instance";
    Morvel::Testing::TemporaryDirectory dir;
    std::shared_ptr<LoaderCounts> counts = std::make_shared<LoaderCounts>();
    std::unique_ptr<SampleDataRegistry> registry = std::make_unique<SampleDataRegistry>();
    // Declared last and so destroyed first: the handle goes before its registry, and the registry
    // before the directory whose files its decoders may hold open.
    std::unique_ptr<AbstractInstanceHandle> handle;
};
} // namespace Vesk::SampleManagement::testing
