// The host's state block: the signed plug-in chunk of the running instrument,
// and the restore that keeps a chunk it cannot use unchanged.

#include "Application/TarnProcessor.h"

#include "Logging/Logging.h"
#include "Persistency/DescriptorJson.h"
#include "Persistency/PluginChunk.h"
#include "Persistency/SignedContent.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/system/system_error.hpp>

#include <sstream>
#include <stdexcept>

namespace Vesk {

namespace fs = boost::filesystem;

// Runs the work in place when no runner is set or the caller is already on the message thread,
// where waiting for itself would deadlock. Otherwise it blocks until the work is done, which is
// why both callers below may capture by reference.
void TarnProcessor::onMessageThread(std::function<void()> const& work)
{
    auto const& runner = m_messageThreadRunner;
    // The emptiness tests must come first: calling an empty std::function throws
    // std::bad_function_call.
    if (!runner.isMessageThread || !runner.runAndWait || runner.isMessageThread()) {
        work();
        return;
    }
    // An exception cannot unwind from one thread into another, so it returns as a pointer. Null
    // means success and must not reach rethrow_exception.
    if (auto const error = runner.runAndWait(work)) {
        std::rethrow_exception(error);
    }
}

void TarnProcessor::projectSaveToHost(std::ostream& out)
{
    onMessageThread([&] { projectSaveToHostHere(out); });
}

// The span merely views the host's memory, which has to stay valid until this call returns.
void TarnProcessor::projectLoadFromHost(std::span<std::uint8_t const> chunk)
{
    onMessageThread([&] { projectLoadFromHostHere(chunk); });
}

void TarnProcessor::projectSaveToHostHere(std::ostream& out)
{
    try {
        writeHostState(out);
    } catch (std::exception const& e) {
        // The caller keeps the last state it saved; the user hears why this one failed.
        VESK_LOG_ERROR << "Unable to save the instrument to the host: " << e.what();
        Engine::push(*m_errors, Engine::GraphError{std::string("Unable to save the instrument to the host (it keeps "
                                                               "the state saved before): ") +
                                                   e.what()});
        // A bare throw passes on the original exception object; throwing e would slice it to
        // std::exception.
        throw;
    }
}

void TarnProcessor::writeHostState(std::ostream& out)
{
    // A refused chunk goes back byte for byte, without a new signature or version stamp. A project
    // made by newer software thus survives being opened and saved here.
    if (!m_projectContext.holdsInstrument()) {
        auto const& bytes = m_projectContext.asInvalidStateData().bytes;
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    auto const& instrument = m_projectContext.asInstrument();
    // The content is written out and dropped: its archive needs no
    // deallocation of its own.
    boost::json::monotonic_resource archiveStorage;
    // Declared after the resource and so destroyed before it. The archive's values live in that
    // memory through a pointer that does not own it.
    Persistency::PluginChunk::Content content;
    content.archive = getInstrumentArchive(&archiveStorage);
    content.visuals = instrument.performanceUI;
    // Falls back to default metadata so that the dereference on the next line is valid.
    content.metadata = m_loadedInstrumentMetadata.value_or(Persistency::Instrument::Metadata{});
    // Stamps the copy, not the loaded metadata. As major and minor are compared on restore, a
    // chunk saved by 2.3.1 opens in 2.3.0 but is refused by 2.2.9.
    content.metadata->minRequiredAppVersion = m_version;
    if (instrument.patch) {
        auto const& patch = *instrument.patch;
        content.patchContext = Persistency::PluginChunk::Content::PatchContext{
            patch.name, patch.id, patch.creatorUid, patch.creatorNickname, patch.isFactory};
    }
    content.uiState = m_uiState;
    Persistency::PluginChunk::Writer::write(out, content);
}

// Reads the chunk, checks its version, loads the engine and then replaces the context, in that
// order. A failure along the way ends in keepInvalid, so the next save can return the same bytes.
void TarnProcessor::projectLoadFromHostHere(std::span<std::uint8_t const> chunk)
{
    // Copied up front because the invalid state must keep the bytes after the host's span is gone.
    std::vector<std::uint8_t> bytes(chunk.begin(), chunk.end());
    // Moves the bytes out, so a second call would store an empty chunk; the callers in the try
    // block return straight after it.
    auto const keepInvalid = [&](std::optional<std::string> minimumVersion) {
        setProjectContext(Application::ProjectContext(
            Application::ProjectContext::InvalidStateData{std::move(bytes), std::move(minimumVersion)}));
    };
    try {
        std::istringstream stream(std::string(reinterpret_cast<char const*>(chunk.data()), chunk.size()));
        auto content = Persistency::PluginChunk::Reader::read(stream);
        // Comes before the engine load, so a chunk that needs newer software leaves the engine
        // untouched. A chunk without metadata skips the check.
        if (content.metadata &&
            !TarnProcessor_detail::checkMinimumRequiredAppVersion(m_version, *content.metadata)) {
            keepInvalid(content.metadata->minRequiredAppVersion);
            return;
        }
        // The empty list means that no patch instances are laid over the archive.
        if (!loadInstrument(content.archive, {}, true)) {
            keepInvalid(std::nullopt);
            return;
        }
        Application::ProjectContext::LoadedInstrumentContext next;
        next.performanceUI = std::move(content.visuals);
        // Without an id the instrument still loads, but with its visuals alone: no root, name or
        // patch context.
        if (content.metadata && content.metadata->id) {
            auto const& metadata = *content.metadata;
            // The id becomes a folder name below the user instrument folder, so it must be one
            // path step; ".." would name the parent instead.
            if (TarnProcessor_detail::isSinglePathComponent(*metadata.id)) {
                next.root = m_settings->getUserInstrumentDir() / fs::path(*metadata.id);
                next.name = metadata.name;
                next.id = metadata.id;
                next.creatorNickname = metadata.creatorNickname;
                next.creatorUid = metadata.creatorUid;
                next.isFactory = metadata.isFactory;
                if (content.patchContext) {
                    auto const& patch = *content.patchContext;
                    next.patch = Application::ProjectContext::Patch{patch.patchName, patch.patchId, patch.creatorUid,
                                                                    patch.creatorNickname, patch.isFactory};
                }
            } else {
                VESK_LOG_WARN << "Host chunk names an invalid instrument id '" << *metadata.id
                              << "'; loaded without identity";
            }
        }
        // The context is set before the slots and the change record, which both read from it; next
        // is moved from here and must not be used again.
        setProjectContext(Application::ProjectContext(std::move(next)));
        m_loadedInstrumentMetadata = std::move(content.metadata);
        m_uiState = std::move(content.uiState);
        auto const& loaded = m_projectContext.asInstrument();
        // Slots get an empty path when the chunk carried no usable id.
        m_instrumentRootChanged(loaded.root.value_or(fs::path()));
        Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
        // Runs after the load, so that use is judged by the new instrument and not the previous
        // one.
        m_sampleRegistry->freeUnusedSamples();
    } catch (Persistency::PropertyTooLarge const& e) {
        // Refused whole, naming the value: the instrument that plays keeps playing.
        VESK_LOG_ERROR << "Unable to load instrument: " << e.what();
        // Shows the exception's own text, since it names the value; the handlers below show a
        // fixed message and leave details to the log.
        Engine::push(*m_errors, Engine::DeserialisationError{e.what()});
        keepInvalid(std::nullopt);
    } catch (std::invalid_argument const& e) {
        VESK_LOG_ERROR << "Can't load plugin chunk: " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{"Can't load plugin chunk"});
        keepInvalid(std::nullopt);
    } catch (boost::system::system_error const& e) {
        VESK_LOG_ERROR << "Unable to parse JSON stream: " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{"Unable to parse JSON"});
        keepInvalid(std::nullopt);
    } catch (Persistency::SignedContent::UnsignedContentException const&) {
        VESK_LOG_ERROR << "unsupported: unsigned plugin chunk";
        Engine::push(*m_errors, Engine::DeserialisationError{"Invalid plugin chunk"});
        keepInvalid(std::nullopt);
    } catch (Persistency::SignedContent::InvalidSignatureException const&) {
        VESK_LOG_ERROR << "Invalid plugin chunk; signature broken";
        Engine::push(*m_errors, Engine::DeserialisationError{"Invalid plugin chunk"});
        keepInvalid(std::nullopt);
    } catch (std::exception const& e) {
        // Handlers are tried in order, so this general one has to stay last. Unlike the save, a
        // failed restore is reported and not rethrown.
        VESK_LOG_ERROR << "Unable to parse instrument data stream : " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{"Unable to parse instrument data stream"});
        keepInvalid(std::nullopt);
    }
}

} // namespace Vesk
