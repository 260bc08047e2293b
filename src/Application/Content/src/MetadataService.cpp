/*
 * Changes one text field of a stored instrument by reading its container, replacing the metadata
 * and writing the whole container back. The key is checked before any file is touched, and each
 * refusal or failure is reported as an exception.
 */
#include "Application/MetadataService.h"

#include <stdexcept>

#include "Application/ProjectFilepaths.h"
#include "ContainerReading.h"
#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"

namespace Vesk::Application::MetadataService
{
namespace
{
using Persistency::Instrument::Metadata;

// Yields a pointer to the matching member, so one assignment serves the three fields. The match is
// exact: "Description" gives nullptr.
std::optional<std::string> Metadata::*fieldOf(const std::string& key)
{
    if (key == "instrumentName")
        return &Metadata::name;
    if (key == "description")
        return &Metadata::description;
    if (key == "subtitle")
        return &Metadata::subtitle;
    return nullptr;
}
} // namespace

void updateInstrumentMetadata(IOInterface& io, const path& instrumentRoot, const std::string& key,
                              const std::string& value)
{
    if (!fieldOf(key))
        throw std::invalid_argument("Key must be one of {description, subtitle, instrumentName}");
    const auto containerPath = ProjectFilepaths::instrumentContainerFilepath(instrumentRoot);
    if (!io.directoryExists(instrumentRoot))
        throw std::runtime_error("instrument root does not exist!");
    // Comes before the general check, because a folder with just the legacy file also lacks the
    // container and would get the less helpful message.
    if (io.fileExists(ProjectFilepaths::instrumentFilepath(instrumentRoot)) && !io.fileExists(containerPath))
        throw std::runtime_error("instrument is in legacy format; re-save to upgrade!");
    if (!io.fileExists(containerPath))
        throw std::runtime_error("file does not exist");

    // Declared outside the block so that the stream is closed before the same file is written.
    Persistency::Instrument::Container container;
    {
        const auto stream = io.openFileRead(containerPath);
        if (!stream)
        {
            VESK_LOG_ERROR << "Unable to open instrument container '"
                           << IOAbstraction::Filesystem::pathAsUtf8String(containerPath)
                           << "' for description text update: stream is null";
            throw std::runtime_error("Can't open container file");
        }
        container = Persistency::Instrument::Reader::readContainer(*stream);
    }
    container.updateMetadata([&](const Metadata& metadata) {
        const auto field = fieldOf(key);
        if (!field)
            throw std::runtime_error("invalid metadata key");
        // The copy keeps the other fields. Empty text is stored as a present but empty field, not
        // as an absent one.
        Metadata updated = metadata;
        updated.*field = value;
        return updated;
    });

    // No key set is passed, so the result is signed with the user key and an edited factory
    // instrument becomes user content.
    const bool written = io.writeMultipleFiles({{containerPath, [container](std::ostream& out, const path&) {
                                                     Persistency::Instrument::Writer::writeContainer(out, container, "");
                                                 }}});
    if (!written)
    {
        VESK_LOG_ERROR << "Error while writing updated instrument container at '"
                       << IOAbstraction::Filesystem::pathAsUtf8String(containerPath) << "'";
        throw std::runtime_error("Error writing instrument container!");
    }
}
} // namespace Vesk::Application::MetadataService
