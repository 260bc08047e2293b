#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace Morvel::Testing
{
// A FIFO for tests of readers that must refuse one without waiting on it. The
// test holds the FIFO open at both ends, so a reader that wrongly opens and
// reads it waits for data that never comes, and cannot hang the suite:
// returnsPromptly() then releases it and reports the failure.
class Fifo
{
public:
    explicit Fifo(std::filesystem::path path); // makes the FIFO; throws when it cannot
    ~Fifo();                                   // closes and removes it
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // Runs `call` on a thread of its own and waits up to `limit` for it. A
    // call still running then is released (every reader of the FIFO sees its
    // end, again and again until the call returns) and the result is false.
    bool returnsPromptly(const std::function<void()>& call,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::filesystem::path path_;
    int bothEnds_ = -1;
};
} // namespace Morvel::Testing
