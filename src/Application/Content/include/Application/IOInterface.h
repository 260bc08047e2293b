#pragma once

// The only way the application layer touches files, so that the core and the
// content services can run against a substitute.

#include <istream>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "IOAbstraction/MultipleFileWriting.h"

namespace Vesk::Application
{
using boost::filesystem::path;
using FileList = IOAbstraction::Filesystem::Algorithms::FileList;
using FileWriter = IOAbstraction::Filesystem::Algorithms::Writer;

class IOInterface
{
public:
    virtual ~IOInterface() = default;

    // True only when the folder was created now; never throw.
    virtual bool createDirectory(const path& p) = 0;
    virtual bool createDirectories(const path& p) = 0;
    // Links followed; false on any error; never throw.
    virtual bool directoryExists(const path& p) = 0;
    virtual bool fileExists(const path& p) = 0;
    // Regular files directly in the folder with exactly this extension (dot
    // included), unsorted. Throws the file-system error for an unreadable folder.
    virtual std::vector<path> enumerateFilesWithExtension(const path& folder, std::string_view extension) = 0;
    // A binary input stream without exceptions; test its state.
    virtual std::unique_ptr<std::istream> openFileRead(const path& p) = 0;
    // All files or none (see MultipleFileWriting.h); false when rolled back.
    virtual bool writeMultipleFiles(const FileList& files) = 0;
    // Throws std::runtime_error "can't determine if drive is local".
    virtual bool isOnLocalDrive(const path& p) = 0;
};

// The real file system.
class IOImplementation final : public IOInterface
{
public:
    bool createDirectory(const path& p) override;
    bool createDirectories(const path& p) override;
    bool directoryExists(const path& p) override;
    bool fileExists(const path& p) override;
    std::vector<path> enumerateFilesWithExtension(const path& folder, std::string_view extension) override;
    std::unique_ptr<std::istream> openFileRead(const path& p) override;
    bool writeMultipleFiles(const FileList& files) override;
    // A folder that does not exist yet is asked about through its nearest
    // existing ancestor, where it would be created.
    bool isOnLocalDrive(const path& p) override;
};
} // namespace Vesk::Application
