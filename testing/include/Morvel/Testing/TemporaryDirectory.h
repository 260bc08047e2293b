#pragma once

#include <filesystem>
#include <string>

namespace Morvel::Testing
{
// A fresh, empty folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The repository's top folder (for test data committed next to the tests).
std::filesystem::path sourceDirectory();
} // namespace Morvel::Testing
