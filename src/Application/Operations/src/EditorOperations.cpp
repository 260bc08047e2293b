/*
 * Carries out the editor's long operations: turns their JSON arguments into the core's types,
 * calls the core or the scan service and hands one reply to `complete`. The operations that change
 * instruments, presets or the factory folder catch exceptions and put their text into the reply;
 * the scans and the text file writer have no try block, so an exception there goes to the caller.
 * Operations that rewrite an instrument's files add a follow-up that reloads it if it is still the
 * open one. The two releases pass the key set through a buffer that is zeroed before the reply
 * goes out.
 */
#include "Application/EditorOperations.h"

#include "Application/ScanService.h"
#include "Application/TarnProcessor.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "Uri/Uri.h"

#include <boost/filesystem/path.hpp>
#include <boost/json/serializer.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <string.h> // explicit_bzero
#include <utility>
#include <vector>

namespace Vesk::Application {

namespace fs = boost::filesystem;

namespace {

/// Zeroes a buffer in a way the compiler may not drop as a dead store.
void wipe(char* bytes, std::size_t size) noexcept
{
    // With size 0 nothing is touched, so the pointer may then be anything, even null.
    if (size != 0) {
        ::explicit_bzero(bytes, size);
    }
}

/// Zeroes the text (keeping its length) when it leaves the scope, by return or throw.
struct WipeOnExit {
    // Held by reference, so the string must outlive this guard. The destructor zeroes what the
    // string holds at that moment, not what it held when the guard was made.
    std::string& text;
    ~WipeOnExit() { wipe(text.data(), text.size()); }
};

/// The compact JSON text of `value` into `text`, which is reserved at its final
/// size first, so that no copy of the text is left behind in freed memory.
void writeSecretText(boost::json::array const& value, std::string& text)
{
    // Both passes read through this buffer: the first only adds up the piece lengths, the second
    // copies the pieces. A text of 600 bytes read in full pieces comes as 256, 256 and 88, so
    // `size` ends at 600.
    char chunk[256];
    std::size_t size = 0;
    {
        boost::json::serializer serializer;
        serializer.reset(&value);
        while (!serializer.done()) {
            size += serializer.read(chunk, sizeof chunk).size();
        }
    }
    // The old content is zeroed before the reserve, because growing the string frees its old block
    // with the bytes still in it.
    wipe(text.data(), text.size());
    text.clear();
    text.reserve(size);
    boost::json::serializer serializer;
    serializer.reset(&value);
    while (!serializer.done()) {
        auto const part = serializer.read(chunk, sizeof chunk);
        text.append(part.data(), part.size());
    }
    // After the last read the stack buffer still holds a piece of the text.
    wipe(chunk, sizeof chunk);
}

/// Every element as a string, in array order; the accessor layer's error for the first that is none.
std::vector<std::string> stringList(boost::json::array const& array)
{
    std::vector<std::string> list;
    list.reserve(array.size());
    for (auto const& element : array) {
        list.emplace_back(Json::asString(element));
    }
    return list;
}

boost::json::object success() { return {{"success", true}}; }

// The caller names the member that carries the text, because the replies differ: remapAssetUris
// answers with "reason", the other operations with "error".
boost::json::object failure(char const* member, std::exception const& error)
{
    return {{"success", false}, {member, Json::errorText(error)}};
}

/// The scan service's depth: 2^31 and more is logged and walks every level;
/// below the 32-bit range it acts as 0, as every negative depth but -1 does.
std::int32_t scanDepth(long long depth, char const* complaint)
{
    // 2147483647 still passes unchanged, 2147483648 becomes -1, the depth without a limit. The
    // test comes before the cast, which would turn 4294967296 into 0 and scan one level without a
    // word in the log.
    if (depth > std::numeric_limits<std::int32_t>::max()) {
        VESK_LOG_ERROR << complaint;
        return -1;
    }
    // A plain cast would wrap here too: -4294967297 would become -1 and walk the whole tree
    // instead of one level.
    return depth < std::numeric_limits<std::int32_t>::min() ? 0 : static_cast<std::int32_t>(depth);
}

// Judges the project that is open at the moment of the call. An open instrument that has no id yet
// matches only when `idMayBeUnset` is set and the id asked for is empty.
bool isLoaded(TarnProcessorInterface const& core, std::string const& instrumentId, bool idMayBeUnset)
{
    auto const& context = core.projectContext();
    if (!context.holdsInstrument()) {
        return false;
    }
    auto const& id = context.asInstrument().id;
    return id ? *id == instrumentId : idMayBeUnset && instrumentId.empty();
}

/// Reloads the open instrument from disk when it is the one whose files were rewritten.
RpcFollowUp reloadWhenLoaded(CorePointer const& core, std::string const& instrumentId)
{
    // Pointer and id are captured by value, since the follow-up runs after the operation has
    // returned. The check sits inside it and not before it, so that a project opened in the
    // meantime is not replaced by a reload.
    return [core, instrumentId] {
        if (isLoaded(*core, instrumentId, false)) {
            core->reloadCurrentProjectFromDisk();
        }
    };
}

/// The decoded path of a factory scan's root, without leading separators, or
/// nothing when it could leave the factory content folder.
std::optional<std::string> factoryRootPath(std::string const& root)
{
    // The checks below work on the decoded text, so "%2e%2e" is seen as ".." and cannot slip past
    // them.
    auto path = Uri::Uri::pathComponent(root);
    if (path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::size_t begin = 0;
    // The `<=` lets the empty segment after a final '/' be visited as well. "/Drums/Kits" gives
    // "", "Drums" and "Kits"; then `begin` is 12, past the size of 11, and the loop ends. Only
    // whole segments count, so a name such as "..a" passes.
    while (begin <= path.size()) {
        auto end = path.find('/', begin);
        if (end == std::string::npos) {
            end = path.size();
        }
        auto const segment = std::string_view(path).substr(begin, end - begin);
        if (segment == "." || segment == "..") {
            return std::nullopt;
        }
        begin = end + 1;
    }
    // The result has to be relative, as the caller joins it to the factory folder. A path of
    // separators alone becomes empty, which the caller takes as the factory folder itself.
    auto const first = path.find_first_not_of('/');
    path.erase(0, first == std::string::npos ? path.size() : first);
    return path;
}

// Moves the entries out in their order, so the vector's values are used up afterwards.
boost::json::array toArray(std::vector<boost::json::value>&& entries)
{
    boost::json::array array;
    array.reserve(entries.size());
    for (auto& entry : entries) {
        array.push_back(std::move(entry));
    }
    return array;
}

} // namespace

namespace EditorOperations_detail {

// The buffer comes from the caller, who can look at it after the return and find it zeroed at its
// full length.
void releaseInstrument(std::string& keySetText, CorePointer const& core, RpcComplete const& complete,
                       std::string const& instrumentId, boost::json::array const& patches,
                       boost::json::object const& performanceUi, boost::json::array const& uriMap,
                       boost::json::array const& keySet, std::string const& lineageId, long long revision)
{
    boost::json::object result;
    RpcFollowUp followUp;
    try {
        // Declared inside the try block, so the buffer is zeroed before a handler builds the
        // failure reply and before `complete` runs.
        WipeOnExit const wiped{keySetText};
        auto const map = TarnProcessorEditor_detail::deserializeUriMap(uriMap);
        writeSecretText(keySet, keySetText);
        auto const patchIds = stringList(patches);
        core->releaseFactoryInstrument(instrumentId, map, patchIds, keySetText, performanceUi, lineageId, revision);
        result = success();
        // Set only once the core has returned normally; after a failure the follow-up stays empty
        // and nothing is reloaded.
        followUp = reloadWhenLoaded(core, instrumentId);
    } catch (std::exception const& error) {
        result = failure("error", error);
    }
    // Called outside the try block, so an exception thrown by `complete` itself does not lead to a
    // second reply.
    complete(std::move(result), std::move(followUp));
}

void releasePresets(std::string& keySetText, CorePointer const& core, RpcComplete const& complete,
                    boost::json::array const& presetPaths, boost::json::array const& keySet)
{
    boost::json::object result;
    try {
        WipeOnExit const wiped{keySetText};
        // The paths are converted before the key text is written, so a malformed list fails while
        // the buffer is still empty.
        auto const paths = stringList(presetPaths);
        writeSecretText(keySet, keySetText);
        core->releaseFactoryPresets(paths, keySetText);
        result = success();
    } catch (std::exception const& error) {
        result = failure("error", error);
    }
    complete(std::move(result), {});
}

} // namespace EditorOperations_detail

// Owns the key text buffer for the length of the call. The cancel check is not used: once started,
// a release runs until the core returns or throws.
void releaseInstrument(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const&,
                       std::string const& instrumentId, boost::json::array const& patches,
                       boost::json::object const& performanceUi, boost::json::array const& uriMap,
                       boost::json::array const& keySet, std::string const& lineageId, long long revision)
{
    std::string keySetText;
    EditorOperations_detail::releaseInstrument(keySetText, core, complete, instrumentId, patches, performanceUi,
                                               uriMap, keySet, lineageId, revision);
}

void releasePresets(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const&,
                    boost::json::array const& presetPaths, boost::json::array const& keySet)
{
    std::string keySetText;
    EditorOperations_detail::releasePresets(keySetText, core, complete, presetPaths, keySet);
}

void remapAssetUris(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const&,
                    std::string const& instrumentId, boost::json::array const& uriMap)
{
    boost::json::object result;
    RpcFollowUp followUp;
    try {
        // The map is built inside the try block, so that a malformed entry is answered as a
        // failure as well.
        core->remapSampleUrisForInstrument(instrumentId, TarnProcessorEditor_detail::deserializeUriMap(uriMap));
        result = success();
        followUp = reloadWhenLoaded(core, instrumentId);
    } catch (std::exception const& error) {
        result = failure("reason", error);
    }
    complete(std::move(result), std::move(followUp));
}

void relocateFactoryFolder(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const&,
                           std::string const& targetPath)
{
    boost::json::object result;
    try {
        core->relocateFactoryDir(fs::path(targetPath));
        result = success();
    } catch (std::exception const& error) {
        result = failure("error", error);
    }
    complete(std::move(result), {});
}

void scanFolder(RpcComplete const& complete, RpcIsCancelled const& isCancelled, std::string const& root,
                boost::json::array const& fileExtensions, bool includeFolders, long long depth,
                std::optional<std::string> const& format)
{
    auto extensions = stringList(fileExtensions);
    auto form = Frontend::ScanService::FolderScanResultFormat::absolute;
    // No format and "absolute" keep the default. Any other text, "" and "RELATIVE" included, is
    // logged and then scanned as absolute.
    if (format && *format == "relative") {
        form = Frontend::ScanService::FolderScanResultFormat::relative;
    } else if (format && *format != "absolute") {
        VESK_LOG_ERROR << "ScanFolder: invalid value for 'format' parameter";
    }
    auto const levels = scanDepth(depth, "ScanFolder: invalid value for 'depth' parameter");
    complete(toArray(Frontend::ScanService::scanFolder(root, std::move(extensions), includeFolders, levels, form,
                                                       isCancelled)),
             {});
}

void scanFactoryFolder(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                       std::string const& root, boost::json::array const& fileExtensions, bool includeFolders,
                       long long depth)
{
    auto extensions = stringList(fileExtensions);
    auto const levels = scanDepth(depth, "ScanFactoryDir: invalid value for 'depth' parameter");
    auto const factory = core->factoryContentDir();
    auto const below = factoryRootPath(root);
    // A refused root is answered here, before the scan service gets to see a path.
    if (!below) {
        complete(boost::json::object{{"success", false}, {"error", "invalid resource URI"}}, {});
        return;
    }
    auto const folder = below->empty() ? factory : factory / fs::path(*below);
    // Entries are named relative to the factory folder, not to the scanned one, so a scan of
    // "Drums" still yields URIs that contain "Drums".
    auto const toFactoryUri = [&factory](fs::path const& entry) {
        return Uri::Uri::toFactoryUri(entry.lexically_relative(factory));
    };
    complete(toArray(Frontend::ScanService::scanFolder(folder, std::move(extensions), includeFolders, levels,
                                                       toFactoryUri, "uri", isCancelled)),
             {});
}

void compressInstrument(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                        std::string const& userId, std::string const& instrumentId)
{
    boost::json::object result;
    RpcFollowUp followUp;
    try {
        // Unlike the other operations that change files, this one hands the cancel check on to the
        // core.
        core->compressInstrument(isCancelled, userId, instrumentId);
        result = success();
        followUp = reloadWhenLoaded(core, instrumentId);
    } catch (std::exception const& error) {
        result = failure("error", error);
    }
    complete(std::move(result), std::move(followUp));
}

void writeTextualData(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const&,
                      std::string const& filename, std::string const& location, std::string const& payload)
{
    // Writing text files belongs to the concrete processor, not to the interface. For another
    // implementation the cast gives null and the reply is false; the name is checked before
    // anything is written.
    auto const concrete = std::dynamic_pointer_cast<TarnProcessor>(core);
    bool const written = concrete && TarnProcessor_detail::isWritableProjectFileName(filename) &&
                         concrete->writeFileToDisk(filename, location, payload);
    complete(boost::json::value(written), {});
}

void updateInstrumentMeta(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const&,
                          std::string const& instrumentId, std::string const& key, std::string const& value)
{
    boost::json::object result;
    RpcFollowUp followUp;
    try {
        core->updateInstrumentMetadata(instrumentId, key, value);
        // This success reply carries an empty "error" member, which the plain success() lacks.
        result = {{"success", true}, {"error", ""}};
        // Reloads the metadata alone, not the project. The `true` also lets an open instrument
        // without an id match an empty id.
        followUp = [core, instrumentId] {
            if (isLoaded(*core, instrumentId, true)) {
                core->reloadInstrumentMetadataFromDisk();
            }
        };
    } catch (std::exception const& error) {
        result = failure("error", error);
    }
    complete(std::move(result), std::move(followUp));
}

} // namespace Vesk::Application

namespace Vesk::TarnProcessorEditor_detail {

TarnProcessorInterface::UriMap deserializeUriMap(boost::json::array const& uriMap)
{
    TarnProcessorInterface::UriMap map;
    for (auto const& element : uriMap) {
        auto const& pair = Json::asObject(element);
        auto const& from = Json::asString(Json::at(pair, "from"));
        auto const& to = Json::asString(Json::at(pair, "to"));
        // The first entry for a "from" wins: a to b followed by a to c leaves a mapped to b.
        if (map.find(std::string_view(from)) == map.end()) {
            map.emplace(std::string(from), std::string(to));
        }
    }
    return map;
}

} // namespace Vesk::TarnProcessorEditor_detail
