/*
 * Drives a registry on real sound files through registration, which scans files, shares entries
 * and decoders and fetches preloads, and through transfer, which merges posted stream requests
 * into reads and answers them with windows. Requests are taken up at a block's end:
 * afterProcess(true) returns after the loads have completed, while afterProcess(false) returns at
 * once, so tests that use it poll the counters. Stream answers come out of drain() as messages,
 * whereas preloads land in the registration's fragment caches. LoaderCounts shows which scans,
 * openings and reads this took.
 */
#include "SampleManagement/SampleDataRegistry.h"

#include "RegistryFixtures.h"
#include "SampleManagement/Testing/FileStatusChanges.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace Vesk::SampleManagement
{
namespace
{
using namespace testing;
using Status = ScanResult::ResultStatus;
using Reads = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A half-open range of frames. Equality and the stream operator let the test macros compare and
// print whole vectors of it.
struct Span
{
    std::uint64_t start;
    std::uint64_t end;
    friend bool operator==(const Span&, const Span&) = default;
};
std::ostream& operator<<(std::ostream& out, const Span& s) { return out << "[" << s.start << ", " << s.end << ")"; }

// The cache is keyed by exclusive end. A preload range names its last frame instead, so
// PreloadFrameRange{0, 99} shows up here as [0, 100).
std::vector<Span> spans(const SampleFragmentCache& cache)
{
    std::vector<Span> out;
    for (const auto& [end, entry] : cache)
        out.push_back({entry.start, end});
    return out;
}

TEST(TransferJob, MergesRequestsOfOneSampleAndAnswersEachWithAWindow)
{
    struct Request
    {
        int registration;
        std::uint64_t offset;
        std::uint64_t length;
        // 0 stands for an answer with an empty buffer, which differs from no answer at all.
        std::optional<std::uint64_t> answeredFrames; // none: no answer
    };
    struct Row
    {
        const char* name;
        std::vector<Request> requests;
        Reads reads;
    };
    constexpr std::uint64_t frames = 5000;
    // Requests that overlap or touch share a read, even across registrations: [0, 100) and [50,
    // 150) become 150 frames from 0, but [0, 10) and [11, 20) stay apart. A request past the end
    // is read as far as the file goes yet answered empty: 20 frames from 4990 give a read of 10
    // and 0 frames. Length 0 is answered only inside a region that another request causes to be
    // read.
    const std::vector<Row> rows = {
        {"overlapping", {{0, 0, 100, 100}, {1, 50, 100, 100}}, {{0, 150}}},
        {"touching", {{0, 0, 10, 10}, {1, 10, 10, 10}}, {{0, 20}}},
        {"one frame apart", {{0, 0, 10, 10}, {1, 11, 9, 9}}, {{0, 10}, {11, 9}}},
        {"past the end", {{0, frames - 10, 20, 0}}, {{frames - 10, 10}}},
        {"length 0 inside a region", {{0, 0, 10, 10}, {1, 5, 0, 0}}, {{0, 10}}},
        {"length 0 alone", {{0, 5, 0, std::nullopt}}, {}},
    };
    for (const Row& row : rows)
    {
        RegistryHarness h;
        const auto path = h.file("s.wav", frames);
        const std::vector<float> expected = referenceFrames(path);
        // Two registrations of one file, so that requests from different owners can meet in one
        // read.
        const std::shared_ptr<SampleMapRegistration> registrations[2] = {h.registerOne(path), h.registerOne(path)};
        for (std::size_t k = 0; k < row.requests.size(); ++k)
        {
            const Request& r = row.requests[k];
            // The address of the row's request serves as reader and finds the answer below; the
            // rows are const, so it stays valid and distinct.
            ASSERT_TRUE(registrations[r.registration]->postRequest(
                RegistryHarness::request(registrations[r.registration], r.offset, r.length, {}, &row.requests[k])));
        }
        h.offline();
        EXPECT_EQ(h.counts->readLog(), row.reads) << row.name;

        std::map<const void*, StreamMessage> answers;
        for (const auto& registration : registrations)
            for (const StreamMessage& m : RegistryHarness::drain(*registration))
                answers.emplace(m.reader, m);
        for (const Request& r : row.requests)
        {
            const auto answer = answers.find(&r);
            ASSERT_EQ(answer != answers.end(), r.answeredFrames.has_value()) << row.name;
            if (answer == answers.end())
                continue;
            const SampleBuffer* buffer = answer->second.fragment.buffer();
            ASSERT_NE(buffer, nullptr) << row.name;
            EXPECT_FALSE(answer->second.fragment.isPreload);
            EXPECT_EQ(answer->second.offset, r.offset);
            ASSERT_EQ(buffer->frames(), *r.answeredFrames) << row.name;
            if (buffer->frames() > 0)
            {
                // An answer that isn't empty has the full length asked for, so r.length floats of
                // this mono file lie inside the buffer.
                EXPECT_EQ(std::memcmp(buffer->data().get(), expected.data() + r.offset, r.length * sizeof(float)), 0)
                    << row.name;
            }
        }
        // Only rows that merged two requests with frames into one read qualify. Their region
        // starts at frame 0, where the first request's window starts too, so the second window
        // lies its own offset further on: 50 floats for the overlapping row.
        if (row.requests.size() == 2 && row.reads.size() == 1 && row.requests[1].length > 0)
        {
            const float* first = answers.at(&row.requests[0]).fragment.buffer()->data().get();
            const float* second = answers.at(&row.requests[1]).fragment.buffer()->data().get();
            EXPECT_EQ(second, first + row.requests[1].offset) << row.name << ": windows share the region's storage";
        }
    }
}

// A block's end wakes the transfer thread only after a request was posted:
// quiet block ends leave the marker down, and a request posted after them is
// still served by the next one.
TEST(TransferJob, BlockEndsWakeTheThreadOnlyForPostedRequests)
{
    RegistryHarness h;
    const auto registration = h.registerOne(h.file("q.wav", 5000));
    // The marker is reached through a pointer, so its presence is checked before the lines below
    // read it.
    ASSERT_TRUE(registration->requestsPosted);
    for (int block = 0; block < 3; ++block)
        h.handle->afterProcess(false);
    EXPECT_FALSE(registration->requestsPosted->load());

    registration->postRequest(RegistryHarness::request(registration, 100, 10));
    EXPECT_TRUE(registration->requestsPosted->load());
    h.handle->afterProcess(false);
    EXPECT_FALSE(registration->requestsPosted->load()) << "the wake-up takes the marker";
    while (h.registry->statistics().loadsIssued < 1)
        std::this_thread::yield();
    h.settle();
    EXPECT_EQ(h.counts->readLog(), (Reads{{100, 10}}));
    EXPECT_EQ(RegistryHarness::drain(*registration).size(), 1u);
}

TEST(TransferJob, AGenerationChangeDropsTheRequestAtEveryStage)
{
    RegistryHarness h;
    const auto path = h.file("g.wav", 5000);
    const auto registration = h.registerOne(path);

    // Before the run: never read.
    auto before = std::make_shared<GenerationCounter>(1);
    registration->postRequest(RegistryHarness::request(registration, 0, 10, before));
    // The request carries the stamp 1 while the counter now says 2, so it is stale before a
    // block's end takes it up.
    ++*before;
    h.offline();
    EXPECT_TRUE(h.counts->readLog().empty());
    EXPECT_TRUE(RegistryHarness::drain(*registration).empty());

    // Between scheduling and the read: the read is skipped.
    h.counts->hold();
    auto first = std::make_shared<GenerationCounter>(1);
    auto second = std::make_shared<GenerationCounter>(1);
    registration->postRequest(RegistryHarness::request(registration, 0, 10, first));
    h.handle->afterProcess(false);
    while (h.counts->readsStarted.load() == 0)
        std::this_thread::yield();
    // Posted while the first read waits at the gate, so this region becomes a load of its own that
    // is issued but not yet read.
    registration->postRequest(RegistryHarness::request(registration, 1000, 10, second));
    h.handle->afterProcess(false); // returns at once although a read is held
    // The counter may move only after both loads are issued. Any earlier, the request would
    // already be dropped at scheduling, and the check just before the read would go untested.
    while (h.registry->statistics().loadsIssued < 2)
        std::this_thread::yield();
    ++*second;
    h.counts->release();
    h.settle();
    EXPECT_EQ(h.counts->readLog(), (Reads{{0, 10}})) << "the second region's only request went stale";
    auto messages = RegistryHarness::drain(*registration);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].offset, 0u);

    // After the read: the consumer sees that it is no longer current.
    auto after = std::make_shared<GenerationCounter>(1);
    registration->postRequest(RegistryHarness::request(registration, 2000, 10, after));
    h.offline();
    // The answer already lies in the message list and can't be called back. It still arrives
    // below, and isCurrent() is what tells the consumer to discard it.
    ++*after;
    messages = RegistryHarness::drain(*registration);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].isCurrent());
}

TEST(TransferJob, AReleasedRegistrationLeavesTheTransferList)
{
    RegistryHarness h;
    const auto path = h.file("r.wav", 1000);
    const auto kept = h.registerOne(path);
    auto released = h.registerOne(path);
    EXPECT_EQ(h.registry->statistics().streamingRegistrations, 2u);
    released.reset();
    // Runs the transfer once after the release. The count is checked only then, so the test makes
    // no claim that the list shrinks at the reset itself.
    h.offline();
    EXPECT_EQ(h.registry->statistics().streamingRegistrations, 1u);
}

TEST(TransferJob, AFailingDecoderLosesOnlyItsRegion)
{
    Morvel::Testing::LogCapture<Logging::SeverityLevel> log;
    RegistryHarness h;
    const auto path = h.file("f.wav", 1000);
    const auto registration = h.registerOne(path); // no preload: nothing opened yet
    // Set after the registration, so the scan succeeds and the failure hits the opening that the
    // stream request triggers.
    h.counts->failOpen = true;
    registration->postRequest(RegistryHarness::request(registration, 0, 10));
    h.offline(); // returns: the ticket completed
    EXPECT_TRUE(RegistryHarness::drain(*registration).empty());
    EXPECT_EQ(log.count("ERROR: Sample streaming: cannot read '" + path.string() + "': the file went away"), 1u);
    const auto s = h.registry->statistics();
    // A failed load must count as completed too, or settle() would never return after one.
    EXPECT_EQ(s.loadsCompleted, s.loadsIssued);

    // The failure sticks neither to the sample nor to the registration: the same request is
    // answered as soon as the file can be opened.
    h.counts->failOpen = false;
    registration->postRequest(RegistryHarness::request(registration, 0, 10));
    h.offline();
    EXPECT_EQ(RegistryHarness::drain(*registration).size(), 1u);
}

TEST(TransferJob, AShortReadHandsOnOnlyWhatItRead)
{
    RegistryHarness h;
    const auto path = h.file("s.wav", 1000);
    const auto registration = h.registerOne(path);
    // The two requests below merge into one read of 100 frames, which reports 70. The request for
    // 50 lies within those and gets all its frames; the one for 100 lacks 30 and gets an empty
    // buffer, not the 70 that were read.
    h.counts->shortBy = 30;
    // Only the addresses of these two matter, as reader tags; the values are never used.
    int inside = 0;
    int beyond = 0;
    registration->postRequest(RegistryHarness::request(registration, 0, 50, {}, &inside));
    registration->postRequest(RegistryHarness::request(registration, 0, 100, {}, &beyond));
    h.offline();
    EXPECT_EQ(h.counts->readLog(), (Reads{{0, 100}}));
    std::map<const void*, std::uint64_t> frames;
    for (const StreamMessage& m : RegistryHarness::drain(*registration))
        frames[m.reader] = m.fragment.buffer()->frames();
    EXPECT_EQ(frames[&inside], 50u);
    EXPECT_EQ(frames[&beyond], 0u) << "frames the read did not deliver never pass as sample data";
}

TEST(TransferJob, ShutdownRunsTheQueuedLoads)
{
    RegistryHarness h;
    const auto path = h.file("q.wav", 30000);
    h.counts->hold();
    // The three ranges lie far apart and so stay separate loads, none of which can finish while
    // the gate is closed.
    const auto registration = h.registerOne(
        path, {PreloadFrameRange{0, 99}, PreloadFrameRange{10000, 10099}, PreloadFrameRange{20000, 20099}});
    while (h.counts->readsStarted.load() == 0)
        std::this_thread::yield();
    // Destroying the registry waits for its loads. On this thread that would hang, since release()
    // below would never be reached. Whether the gate opens before or after the reset begins, all
    // three regions have to arrive.
    std::thread destroyer([&] {
        h.handle.reset();
        h.registry.reset();
    });
    h.counts->release();
    destroyer.join();
    // The registration outlives both handle and registry, and the finished loads are still waiting
    // in it to be moved into the cache.
    RegistryHarness::drain(*registration);
    EXPECT_EQ(spans(*registration->sampleMap.samples[0].fragmentCache),
              (std::vector<Span>{{0, 100}, {10000, 10100}, {20000, 20100}}));
}

TEST(SampleDataRegistry, ASecondRegistrationReusesTheScanTheEntryAndTheDecoder)
{
    RegistryHarness h;
    const auto path = h.file("a.wav", 20000, 2);
    const auto first = h.registerOne(path, {PreloadFrameRange{0, 999}});
    // Completes the first preload, so its decoder is open before the second registration asks for
    // the same frames.
    h.offline();
    const auto second = h.registerOne(path, {PreloadFrameRange{0, 999}});
    h.offline();
    EXPECT_EQ(h.counts->scans.load(), 1);
    EXPECT_EQ(h.counts->opens.load(), 1);
    EXPECT_EQ(first->sampleMap.samples[0].entry.lock(), second->sampleMap.samples[0].entry.lock());
    EXPECT_EQ(first->sampleMap.samples[0].entry.lock()->registrationCount(), 2u);
    RegistryHarness::drain(*first);
    RegistryHarness::drain(*second);
    for (const auto& registration : {first, second})
    {
        const auto& sample = registration->sampleMap.samples[0];
        EXPECT_EQ(sample.scan.status, Status::Ok);
        EXPECT_EQ(spans(*sample.fragmentCache), (std::vector<Span>{{0, 1000}}));
        EXPECT_EQ(sample.fragmentCache->channels(), 2u);
        // The whole file's length, although only 1000 frames are cached.
        EXPECT_EQ(sample.fragmentCache->totalFrames(), 20000u);
        EXPECT_TRUE(sample.fragmentCache->begin()->second.payload.isPreload);
    }
}

// Modification times seen through the loader's file-system seam, shifted.
std::atomic<std::time_t> timeShift{0};
// Keeps the real identity and moves only the seconds of its modification time. A file without an
// identity stays without one. The shift is atomic, so it may be read on another thread than the
// one that sets it.
std::optional<FileIdentity> shiftedTime(const boost::filesystem::path& path)
{
    std::optional<FileIdentity> real = loader_detail::defaultFileSystemCalls().fileIdentity(path);
    if (real)
        real->modified.seconds += timeShift.load();
    return real;
}

TEST(SampleDataRegistry, AChangedModificationTimeRescansAndReopens)
{
    RegistryHarness h;
    const auto path = h.file("m.wav", 5000);
    // The calls are replaced through a free function, not per harness, so the previous ones and a
    // shift of 0 are put back before the results are checked.
    const auto previous = loader_detail::setFileSystemCalls({nullptr, &shiftedTime});
    const auto first = h.registerOne(path, {PreloadFrameRange{0, 99}});
    h.offline();
    // The file itself stays untouched; a reported time ten seconds later is enough to make it
    // count as changed.
    timeShift = 10;
    const auto second = h.registerOne(path, {PreloadFrameRange{0, 99}});
    h.offline();
    loader_detail::setFileSystemCalls(previous);
    timeShift = 0;
    EXPECT_EQ(h.counts->scans.load(), 2);
    EXPECT_EQ(h.counts->opens.load(), 2) << "the decoder was erased, the next load opened the file again";
    // The entry that the first registration refers to is kept and serves both; only its scan and
    // its decoder are renewed.
    EXPECT_EQ(first->sampleMap.samples[0].entry.lock(), second->sampleMap.samples[0].entry.lock());
}

// A file replaced within the same whole second, while one instance still
// holds it, is scanned again: the next instance hears the new audio, from its
// preload and from streaming, and gets the new length.
TEST(SampleDataRegistry, AFileReplacedWithinTheSameSecondIsScannedAndReadAgain)
{
    // Old and new stamps share this whole second and differ at most in their nanoseconds, so
    // comparing seconds alone would take the file for unchanged.
    constexpr std::time_t second = 1700000000;
    struct Row
    {
        const char* name;
        int frames;
        bool renamedOver;
        long nanoseconds; // of the new file's modification time
    };
    // Each row leaves a different trace of the replacement: the length in the first, another file
    // behind the same name in the second, and the nanoseconds of the time stamp in the third.
    const std::vector<Row> rows = {
        {"a quarter as long, same time stamp, rewritten in place", 5000, false, 200000000},
        {"same length and time stamp, another file renamed over it", 20000, true, 200000000},
        {"same length, half a second later, rewritten in place", 20000, false, 700000000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RegistryHarness h;
        const auto path = h.file("s.wav", 20000);
        setModificationTime(path, second, 200000000);
        // Keeps the entry in use, so the later registration meets existing state instead of
        // starting afresh.
        const auto holder = h.registerOne(path, {PreloadFrameRange{0, 999}});
        h.offline();
        RegistryHarness::drain(*holder);

        // Writing to the path itself changes the existing file, while renaming puts a different
        // file under its name.
        const auto written = row.renamedOver ? h.dir / "new.wav" : path;
        wavFile(written, SF_FORMAT_PCM_16, 1, row.frames, 48000, nullptr, 7);
        setModificationTime(written, second, row.nanoseconds);
        if (row.renamedOver)
            std::filesystem::rename(written, path);
        // Taken after the replacement, so preload and stream are compared with the new content.
        const std::vector<float> expected = referenceFrames(path);

        auto instance = h.registry->registerInstance("restored");
        const auto restored = h.registerOne(path, {PreloadFrameRange{0, 999}}, "restored");
        // Starts right behind the preloaded frames [0, 1000), which makes this a read of its own.
        restored->postRequest(RegistryHarness::request(restored, 1000, 100));
        instance->afterProcess(true);
        EXPECT_EQ(h.counts->scans.load(), 2);
        const auto& sample = restored->sampleMap.samples[0];
        ASSERT_TRUE(sample.scan.metadata);
        EXPECT_EQ(sample.scan.metadata->frames, static_cast<std::uint64_t>(row.frames));
        EXPECT_EQ(sample.fragmentCache->totalFrames(), static_cast<std::uint64_t>(row.frames));

        // Has to come before the cache is examined, for this call also moves the preload into it.
        const auto messages = RegistryHarness::drain(*restored);
        ASSERT_EQ(spans(*sample.fragmentCache), (std::vector<Span>{{0, 1000}}));
        EXPECT_EQ(std::memcmp(sample.fragmentCache->begin()->second.payload.buffer()->data().get(), expected.data(),
                              1000 * sizeof(float)),
                  0)
            << "the preload is the new file's";
        // One message for the stream request and none for the preload.
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_EQ(messages[0].fragment.buffer()->frames(), 100u);
        EXPECT_EQ(std::memcmp(messages[0].fragment.buffer()->data().get(), expected.data() + 1000, 100 * sizeof(float)),
                  0)
            << "streaming reads the new file";
        h.registry->unregisterInstance("restored", std::move(instance));
    }
}

// Whether the process holds a descriptor of the file.
bool isOpen(const std::filesystem::path& path)
{
    // The links under /proc/self/fd name resolved paths, so a path that leads through a symbolic
    // link would not match them unless resolved first.
    const std::filesystem::path file = std::filesystem::canonical(path);
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        // A descriptor can be closed between the listing and this read. The overload with an error
        // code lets the loop pass over it, where the other would throw.
        std::error_code error;
        if (std::filesystem::read_symlink(descriptor.path(), error) == file && !error)
            return true;
    }
    return false;
}

// The frames a mono sample's registration streams from `from` to its end,
// with the instance's block run offline; empty when the read delivered none.
std::vector<float> streamToTheEnd(const std::shared_ptr<SampleMapRegistration>& registration,
                                  AbstractInstanceHandle& instance, std::uint64_t from)
{
    // Needs a successful scan, whose metadata is dereferenced here, and a start no greater than
    // the frame count, or the unsigned length below would wrap around.
    const std::uint64_t frames = registration->sampleMap.samples[0].scan.metadata->frames;
    registration->postRequest(RegistryHarness::request(registration, from, frames - from));
    instance.afterProcess(true);
    std::vector<float> streamed;
    for (const StreamMessage& message : RegistryHarness::drain(*registration))
        if (const auto& buffer = message.fragment.buffer())
            streamed.insert(streamed.end(), buffer->data().get(), buffer->data().get() + buffer->frames());
    return streamed;
}

// An instrument of more streamed files than there are resident decoders: a
// sample whose decoder was evicted (its file closed) plays whole after a
// change of its file's status alone. A rewrite in place that puts the old
// time stamp back is not mixed into the old stream. Either way a new
// instance plays the file as it is now, from its preload and its stream.
TEST(SampleDataRegistry, AnEvictedSampleKeepsPlayingAfterAChangeOfItsFileStatusAlone)
{
    constexpr int frames = 20000;
    struct Row
    {
        StatusChange change;
        // Whether the audio stays the same, which decides if the old registration must stream in
        // full or get nothing.
        bool statusOnly;
    };
    std::vector<Row> rows;
    for (StatusChange& change : statusChanges())
        rows.push_back({std::move(change), true});
    rows.push_back({{"rewritten in place with other audio and the old time stamp",
                     [](const auto& path) {
                         // Same length and same time stamp, so neither of them gives the new audio
                         // away.
                         rewriteKeepingTheTimeStamp(path, [&] { wavFile(path, SF_FORMAT_PCM_16, 1, frames, 48000, nullptr, 7); });
                         return true;
                     }},
                    false});
    // Names the changes that the file system refused. The remaining rows still run, and the test
    // ends as skipped instead of passing without having tried them.
    std::string unsupported;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.change.name);
        RegistryHarness h;
        const auto path = h.file("s.wav", frames);
        const std::vector<float> original = referenceFrames(path);
        const auto holder = h.registerOne(path, {PreloadFrameRange{0, 999}});
        h.offline();
        RegistryHarness::drain(*holder);

        // Each of these 200 files has a preload, which opens a decoder for it. Together they
        // exceed the number kept resident, so the decoder of the first sample is pushed out.
        SampleRequest others;
        others.zoneCount = 200;
        for (std::uint64_t zone = 0; zone < others.zoneCount; ++zone)
            others.addZone(zone, {RegistryHarness::at(h.file("other" + std::to_string(zone) + ".wav", 100)),
                                  {PreloadFrameRange{0, 9}}});
        const auto instrument = h.registry->registerSamples(RegistryHarness::instance, others);
        h.offline();
        ASSERT_FALSE(isOpen(path)) << "the sample's decoder was evicted and its stream detached";

        // Change times have a limited resolution. Without the wait, the change below could carry
        // the same time as the file had before and pass unnoticed.
        waitForTheChangeTimeToMove(path);
        if (!row.change.apply(path))
        {
            unsupported += std::string(" ") + row.change.name;
            continue;
        }
        const std::vector<float> now = referenceFrames(path);
        // Checks the row itself: a change of status must leave the audio alone, and the rewrite
        // must really alter it.
        ASSERT_EQ(now == original, row.statusOnly);

        // The old registration goes on behind its preload, for which the evicted decoder's file
        // has to be opened again.
        const std::vector<float> streamed = streamToTheEnd(holder, *h.handle, 1000);
        // Given both ends of both ranges, std::equal compares the lengths too, so a stream of
        // fewer than 19000 frames fails.
        if (row.statusOnly)
            EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), original.begin() + 1000, original.end()))
                << "the sample plays whole; frames streamed: " << streamed.size();
        else
            EXPECT_TRUE(streamed.empty()) << "the old stream reads nothing of the new audio";

        auto instance = h.registry->registerInstance("restored");
        const auto restored = h.registerOne(path, {PreloadFrameRange{0, 999}}, "restored");
        // Streams first, because the block's end and the draining inside this call also bring the
        // preload into the cache. The preload is then put in front, so played covers the file from
        // frame 0 to its end.
        std::vector<float> played = streamToTheEnd(restored, *instance, 1000);
        const SampleFragmentCache& preloaded = *restored->sampleMap.samples[0].fragmentCache;
        ASSERT_EQ(spans(preloaded), (std::vector<Span>{{0, 1000}}));
        const auto& preload = *preloaded.begin()->second.payload.buffer();
        played.insert(played.begin(), preload.data().get(), preload.data().get() + preload.frames());
        EXPECT_TRUE(played == now) << "a new instance plays the file as it is now";
        h.registry->unregisterInstance("restored", std::move(instance));
    }
    if (!unsupported.empty())
        GTEST_SKIP() << "the file system does not offer:" << unsupported;
}

TEST(SampleDataRegistry, FailedScansAreRetriedAndGapsReportNotFound)
{
    RegistryHarness h;
    const auto good = h.file("good.wav", 1000);
    SampleRequest request;
    request.zoneCount = 3;
    request.addZone(0, {RegistryHarness::at(good), {}});
    request.addZone(2, {RegistryHarness::at(h.dir / "missing.wav"), {}});
    // The second round shows which results are kept: the good scan is used again, while the failed
    // one is not, so a file that turns up later can still be found.
    for (int k = 0; k < 2; ++k)
    {
        const auto registration = h.registry->registerSamples(RegistryHarness::instance, request);
        ASSERT_EQ(registration->sampleMap.samples.size(), 3u);
        EXPECT_EQ(registration->sampleMap.samples[0].scan.status, Status::Ok);
        EXPECT_EQ(registration->sampleMap.samples[1].scan.status, Status::NotFound) << "no location names zone 1";
        EXPECT_FALSE(registration->sampleMap.samples[1].entry.lock());
        EXPECT_FALSE(registration->sampleMap.samples[1].fragmentCache);
        EXPECT_EQ(registration->sampleMap.samples[2].scan.status, Status::NotFound);
        EXPECT_FALSE(registration->sampleMap.samples[2].fragmentCache);
    }
    EXPECT_EQ(h.counts->scans.load(), 3) << "the good file once, the missing one every time";
}

TEST(SampleDataRegistry, PreloadsMergeAndAreCheckedAgainstTheFile)
{
    constexpr std::uint64_t frames = 20000;
    // NaN compares false with every number, so a plain test for rates at or below 0 would let it
    // through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row
    {
        const char* name;
        std::vector<PreloadZone> preloads;
        // Empty where the preload is rejected or starts past the end. Otherwise clipped to the
        // file: the last frame 2^64 - 1 has no exclusive end of its own, since adding 1 gives 0,
        // and must still yield [19000, 20000).
        std::vector<Span> cached;
    };
    // A start covers 4800 frames of this file times its rate, so rate 2 from frame 100 gives [100,
    // 9700). At rate 1 from frame 0 it is [0, 4800), which touches the range from 4800 to 9599 and
    // merges with it into [0, 9600).
    const std::vector<Row> rows = {
        {"a start and a range merge", {PreloadStartWithRate{0, 1.0f}, PreloadFrameRange{4800, 9599}}, {{0, 9600}}},
        {"rate 0.5", {PreloadStartWithRate{0, 0.5f}}, {{0, 2400}}},
        {"rate 2", {PreloadStartWithRate{100, 2.0f}}, {{100, 9700}}},
        {"one frame", {PreloadFrameRange{100, 100}}, {{100, 101}}},
        {"apart", {PreloadFrameRange{0, 9}, PreloadFrameRange{11, 20}}, {{0, 10}, {11, 21}}},
        {"last before first", {PreloadFrameRange{10, 5}}, {}},
        {"NaN rate", {PreloadStartWithRate{0, nan}}, {}},
        {"infinite rate", {PreloadStartWithRate{0, inf}}, {}},
        {"zero rate", {PreloadStartWithRate{0, 0.0f}}, {}},
        {"negative rate", {PreloadStartWithRate{0, -1.0f}}, {}},
        {"last frame 2^64 - 1", {PreloadFrameRange{19000, std::numeric_limits<std::uint64_t>::max()}}, {{19000, frames}}},
        {"a rate past the end", {PreloadStartWithRate{19000, 1.0f}}, {{19000, frames}}},
        {"a start past the end", {PreloadFrameRange{frames, frames + 10}}, {}},
    };
    RegistryHarness h;
    const auto path = h.file("p.wav", static_cast<int>(frames));
    for (const Row& row : rows)
    {
        // One harness serves all rows and its counter keeps growing, so each row looks at the
        // difference. A rejected preload must not issue a load at all.
        const auto before = h.registry->statistics().loadsIssued;
        const auto registration = h.registerOne(path, row.preloads);
        h.offline();
        RegistryHarness::drain(*registration);
        EXPECT_EQ(spans(*registration->sampleMap.samples[0].fragmentCache), row.cached) << row.name;
        EXPECT_EQ(h.registry->statistics().loadsIssued - before, row.cached.size()) << row.name << ": one load per region";
    }
}

TEST(SampleDataRegistry, FreeUnusedSamplesDropsOnlyUnusedEntries)
{
    RegistryHarness h;
    const auto a = h.file("a.wav", 1000);
    const auto b = h.file("b.wav", 1000);
    auto usesA = h.registerOne(a, {PreloadFrameRange{0, 9}});
    const auto usesB = h.registerOne(b, {PreloadFrameRange{0, 9}});
    h.offline();
    EXPECT_EQ(h.registry->statistics().residentDecoders, 2u);
    // Both files are still registered, so this call may drop nothing.
    h.registry->freeUnusedSamples();
    EXPECT_EQ(h.registry->statistics().decoderKeys.size(), 2u);
    // Releases the only registration of the first file, which makes its entry unused.
    usesA.reset();
    h.registry->freeUnusedSamples();
    const auto s = h.registry->statistics();
    ASSERT_EQ(s.decoderKeys.size(), 1u);
    EXPECT_EQ(s.decoderKeys.begin()->first, RegistryHarness::at(b));
    EXPECT_EQ(s.residentDecoders, 1u);
    // A later registration skips the scan but gets a new entry.
    const auto again = h.registerOne(a);
    // One scan for each file: the result outlives the entry that was dropped.
    EXPECT_EQ(h.counts->scans.load(), 2);
    // The new entry gets a fresh key, not the one its predecessor had. Two keys were given out
    // before, so this one is 2.
    EXPECT_EQ(h.registry->statistics().decoderKeys.at(RegistryHarness::at(a)), 2u);
}

TEST(SampleDataRegistry, InstancesAndTheirStreaming)
{
    RegistryHarness h;
    EXPECT_EQ(h.registry->registerInstance(RegistryHarness::instance), nullptr) << "a taken name gets no handle";
    const auto path = h.file("i.wav", 5000);
    // No instance of this name is registered, yet the registration itself succeeds.
    const auto stranger = h.registerOne(path, {PreloadFrameRange{0, 99}}, "nobody");
    EXPECT_EQ(h.registry->statistics().streamingRegistrations, 0u);
    stranger->postRequest(RegistryHarness::request(stranger, 1000, 10));
    // This block's end belongs to another instance. It waits for the stranger's preload as well
    // but does not take up the request posted above.
    h.offline();
    EXPECT_TRUE(RegistryHarness::drain(*stranger).empty()) << "no streaming without an instance";
    EXPECT_EQ(spans(*stranger->sampleMap.samples[0].fragmentCache), (std::vector<Span>{{0, 100}}))
        << "but its preloads arrive";

    auto second = h.registry->registerInstance("second");
    ASSERT_NE(second, nullptr);
    // The name is freed by handing the handle back along with it.
    h.registry->unregisterInstance("second", std::move(second));
    EXPECT_NE(h.registry->registerInstance("second"), nullptr) << "the name is free again";
}

TEST(SampleDataRegistry, OfflineProcessingWaitsForEveryEarlierLoad)
{
    RegistryHarness h;
    const auto path = h.file("o.wav", 40000);
    const auto registration = h.registerOne(path, {PreloadFrameRange{0, 9999}, PreloadFrameRange{20000, 29999}});
    registration->postRequest(RegistryHarness::request(registration, 35000, 1000));
    h.offline();
    const auto s = h.registry->statistics();
    EXPECT_EQ(s.loadsCompleted, s.loadsIssued);
    // Two preloads, which are too far apart to merge, and the streamed region [35000, 36000).
    EXPECT_EQ(s.loadsIssued, 3u);
    EXPECT_EQ(RegistryHarness::drain(*registration).size(), 1u) << "already in the message lists";
}

TEST(SampleDataRegistry, ASampleThatCannotBeOpenedFailsOnlyItsZones)
{
    Morvel::Testing::LogCapture<Logging::SeverityLevel> log;
    RegistryHarness h;
    const auto good = h.file("good.wav", 1000);
    const auto gone = h.file("gone.wav", 1000);
    SampleRequest request;
    request.zoneCount = 3;
    request.addZone(0, {RegistryHarness::at(gone), {PreloadFrameRange{0, 99}}});
    // Names the same file as zone 0 with other frames, so one failed opening has to reach both
    // zones.
    request.addZone(1, {RegistryHarness::at(gone), {PreloadFrameRange{500, 599}}});
    request.addZone(2, {RegistryHarness::at(good), {PreloadFrameRange{0, 99}}});
    // The good file's decoder is open already; then every opening fails, as
    // if the other file had been replaced after its scan.
    const auto warmUp = h.registerOne(good, {PreloadFrameRange{0, 99}});
    h.offline();
    h.counts->failOpen = true;
    const auto registration = h.registry->registerSamples(RegistryHarness::instance, request);
    h.offline();
    // The scan of this file succeeded, but the failed opening turns the status into ReadError and
    // takes entry and cache away, so these zones look like ones whose scan failed.
    for (const std::size_t zone : {0u, 1u})
    {
        const auto& sample = registration->sampleMap.samples[zone];
        EXPECT_EQ(sample.scan.status, Status::ReadError) << zone;
        EXPECT_FALSE(sample.entry.lock()) << zone;
        EXPECT_FALSE(sample.fragmentCache) << zone;
    }
    EXPECT_EQ(registration->sampleMap.samples[2].scan.status, Status::Ok);
    RegistryHarness::drain(*registration);
    // This zone needs no opening, since the decoder from the warm-up registration is still there.
    EXPECT_EQ(spans(*registration->sampleMap.samples[2].fragmentCache), (std::vector<Span>{{0, 100}}));
    // Logged once, although two zones use the file.
    EXPECT_EQ(log.count("ERROR: Cannot open sample '" + gone.string() + "': the file went away"), 1u);
    const auto s = h.registry->statistics();
    EXPECT_EQ(s.loadsCompleted, s.loadsIssued);
}

TEST(SampleDataRegistry, ZoneIndicesAtOrAboveTheZoneCountAreIgnored)
{
    RegistryHarness h;
    const auto a = h.file("a.wav", 1000);
    const auto b = h.file("b.wav", 1000);
    SampleRequest request;
    request.zoneCount = 2;
    // Filled in directly, not through addZone. With a count of 2, zone 5 is dropped while zone 1
    // of the same location still gets its sample.
    request.locations[RegistryHarness::at(a)].zones = {1, 5};
    request.locations[RegistryHarness::at(b)].zones = {7};
    const auto registration = h.registry->registerSamples(RegistryHarness::instance, request);
    ASSERT_EQ(registration->sampleMap.samples.size(), 2u);
    // No location names zone 0, so it remains as a gap.
    EXPECT_EQ(registration->sampleMap.samples[0].scan.status, Status::NotFound);
    EXPECT_EQ(registration->sampleMap.samples[1].scan.status, Status::Ok);
    EXPECT_EQ(h.registry->statistics().decoderKeys.count(RegistryHarness::at(b)), 0u)
        << "a location with no zone below the count is skipped";
}
} // namespace
} // namespace Vesk::SampleManagement
