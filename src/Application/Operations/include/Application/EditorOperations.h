#pragma once

// The editor's long operations, each the work of one "rpc" command. Every one
// runs on the rpc worker and is called as
//
//     operation(core, complete, isCancelled, parameters...)
//
// with the parameters in the order the command reads them (after "rpcid").
// The rpc binder binds the core first (std::bind_front(operation, core)) and
// hands the rest over from its own copies; the two scans take no core.
//
// Each operation answers exactly once through `complete`. The operations that
// change files catch every standard exception and answer it as their failure
// object ({"success": false, "error": text}, "reason" for the remap), whose
// text is Json::errorText of the exception; the two scans catch nothing, so
// what escapes them is the binder's to answer. The follow-ups that reload the
// open instrument, or its metadata, run on the message thread after the reply
// and hold their own reference to the core.

#include "Application/RpcOperation.h"
#include "Application/TarnProcessorInterface.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>

namespace Vesk::Application {

using CorePointer = std::shared_ptr<TarnProcessorInterface>;

/// "release-instrument": instrumentID, patches, performanceUI, uriMap, keyset,
/// lineageID, revision. Success reloads the open instrument when it is this one.
/// The compact key-set text it builds is zeroed once the release returns or throws.
void releaseInstrument(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                       std::string const& instrumentId, boost::json::array const& patches,
                       boost::json::object const& performanceUi, boost::json::array const& uriMap,
                       boost::json::array const& keySet, std::string const& lineageId, long long revision);

/// "release-presets": presetPaths, keyset. Never reloads anything.
void releasePresets(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                    boost::json::array const& presetPaths, boost::json::array const& keySet);

/// "remap-asset-uris": instrumentID, uriMap; the failure text sits under "reason".
void remapAssetUris(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                    std::string const& instrumentId, boost::json::array const& uriMap);

/// "relocate-factory-folder": targetPath (UTF-8). Not cancellable.
void relocateFactoryFolder(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                           std::string const& targetPath);

/// "scan-folder": root, fileExtensions, includeFolders, depth, format. The
/// result is the entry array; a bad extension element throws.
void scanFolder(RpcComplete const& complete, RpcIsCancelled const& isCancelled, std::string const& root,
                boost::json::array const& fileExtensions, bool includeFolders, long long depth,
                std::optional<std::string> const& format);

/// "scan-factory-folder": root (a URI naming a folder below the factory
/// content folder), fileExtensions, includeFolders, depth. A root whose
/// decoded path holds a NUL byte or a "." or ".." segment is answered with
/// {"success": false, "error": "invalid resource URI"} and scans nothing.
void scanFactoryFolder(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                       std::string const& root, boost::json::array const& fileExtensions, bool includeFolders,
                       long long depth);

/// "compress-instrument": curUserID, instrumentID; hands the cancellation
/// check to the core. Success reloads the open instrument when it is this one.
void compressInstrument(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                        std::string const& userId, std::string const& instrumentId);

/// "write-textual-data": filename, location, payload; the result is a JSON
/// boolean, false for a core that is not the application's own, and for a
/// file name that `TarnProcessor::writeFileToDisk` would refuse.
void writeTextualData(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                      std::string const& filename, std::string const& location, std::string const& payload);

/// "update-instrument-meta": instrumentID, key, value; the result is
/// {"success", "error"} ("" on success). Success reloads the open
/// instrument's metadata when it is this one.
void updateInstrumentMeta(CorePointer const& core, RpcComplete const& complete, RpcIsCancelled const& isCancelled,
                          std::string const& instrumentId, std::string const& key, std::string const& value);

namespace EditorOperations_detail {

/// The two releases with the buffer their compact key-set text is built in
/// given by the caller, who finds it zeroed (its length kept) afterwards.
void releaseInstrument(std::string& keySetText, CorePointer const& core, RpcComplete const& complete,
                       std::string const& instrumentId, boost::json::array const& patches,
                       boost::json::object const& performanceUi, boost::json::array const& uriMap,
                       boost::json::array const& keySet, std::string const& lineageId, long long revision);
void releasePresets(std::string& keySetText, CorePointer const& core, RpcComplete const& complete,
                    boost::json::array const& presetPaths, boost::json::array const& keySet);

} // namespace EditorOperations_detail

} // namespace Vesk::Application

namespace Vesk::TarnProcessorEditor_detail {

/// The "uriMap" parameter: an array of {"from": s, "to": s} (other members
/// ignored) as a map; the first "to" of a repeated "from" stays. The first
/// element that is not an object, lacks "from" or "to" or holds a non-string
/// there throws the JSON accessor layer's boost::system::system_error.
TarnProcessorInterface::UriMap deserializeUriMap(boost::json::array const& uriMap);

} // namespace Vesk::TarnProcessorEditor_detail
