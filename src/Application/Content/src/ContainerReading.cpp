/*
 * Opens content files through the given IOInterface and passes the streams to the persistency
 * readers. The container is required, so each obstacle to opening it is logged and thrown, while a
 * patch that gives no usable stream yields an empty result the caller can pass over.
 */
#include "ContainerReading.h"

#include <stdexcept>

#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"

namespace Vesk::Application::detail
{
Persistency::Instrument::Container readInstrumentContainer(IOInterface& io, const path& containerPath)
{
    // Asked first so that a missing file is reported with its path, apart from the stream failures
    // below.
    if (!io.fileExists(containerPath))
    {
        VESK_LOG_ERROR << "Cant open instrument container: file does not exist: '"
                       << IOAbstraction::Filesystem::pathAsUtf8String(containerPath) << "'";
        throw std::runtime_error("no such file!");
    }
    const auto stream = io.openFileRead(containerPath);
    if (!stream)
    {
        VESK_LOG_ERROR << "Cant load instrument container: stream is null";
        throw std::runtime_error("stream is null");
    }
    if (stream->bad())
    {
        VESK_LOG_ERROR << "Cant load instrument container: bad stream";
        throw std::runtime_error("bad stream");
    }
    return Persistency::Instrument::Reader::readContainer(*stream);
}

std::optional<Persistency::Patch::Patch> readPatchFile(IOInterface& io, const path& patchPath)
{
    const auto stream = io.openFileRead(patchPath);
    if (!stream || stream->bad())
        return std::nullopt;
    return Persistency::Patch::Reader::readPatch(*stream);
}
} // namespace Vesk::Application::detail
