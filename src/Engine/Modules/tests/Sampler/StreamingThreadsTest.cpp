#include "RegistryStreaming.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

namespace Vesk::Engine {
namespace {

// Voices on one file stream against the registry's loader threads, woken
// after every block as in real-time rendering: every frame a read reports as
// present is the file's frame at that position. A voice advances only by
// what it read, so it plays the whole file however late its data comes.
TEST(StreamingThreads, VoicesReadOnlyTheFilesFramesWhileLoaderThreadsDeliver)
{
    constexpr std::uint64_t frames = 96000;
    constexpr std::size_t block = 256;
    Testing::RegistryStreaming stream(1, frames, {SampleManagement::PreloadStartWithRate{0, 1.0F}});
    StreamRequestStep const step(stream.registration, &stream.owner, 48000.0F, block);

    struct Voice {
        std::optional<StreamReaderPredictor> reader;
        std::shared_ptr<SampleManagement::GenerationCounter> cell;
        std::uint64_t id = 0;
    };
    std::array<Voice, 3> voices;
    std::array<std::uint64_t, 3> const starts{0, 20000, 70000};
    std::array<float, block> out{};
    std::uint64_t wrong = 0;
    std::uint64_t nextId = 1;
    for (bool playing = true; playing;) {
        stream.drain();
        playing = false;
        for (std::size_t v = 0; v < voices.size(); ++v) {
            auto& voice = voices[v];
            if (!voice.reader) {
                auto start = startVoiceStream(*stream.registration, 0);
                ASSERT_TRUE(start);
                voice.reader.emplace(std::move(start->reader));
                voice.reader->position = starts[v];
                voice.id = nextId++;
                voice.cell = std::make_shared<SampleManagement::GenerationCounter>(voice.id);
            }
            auto& reader = *voice.reader;
            if (reader.position >= frames)
                continue;
            playing = true;
            std::uint64_t const got =
                reader.readSamples(reader.position, Audio::InterleavedStaticBufferView<float, 1>{block, out.data()});
            for (std::uint64_t i = 0; i < got; ++i)
                wrong += out[i] != stream.file[reader.position + i] ? 1 : 0;
            reader.position += got;
            step.run(reader, 0, voice.id, voice.cell);
        }
        stream.handle->afterProcess(false);
        std::this_thread::yield();
    }
    EXPECT_EQ(wrong, 0u);
    for (auto& voice : voices) {
        voice.cell->store(0); // retired: what is still in flight is dropped
        voice.reader.reset();
    }
    stream.drain();
}

} // namespace
} // namespace Vesk::Engine
