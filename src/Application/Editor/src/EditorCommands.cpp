/*
 * Fills the command table with the window and cancel commands, which act directly when invoked,
 * and with the long operations, which the binder hands to the service's worker. An rpc entry ties
 * together three lists that must agree in order: the template types, the names after "rpcid", and
 * the parameters of the operation. The handlers keep references to `editor` and `service`, so both
 * must outlive the table.
 */
#include "Application/TarnProcessorEditor.h"

#include "Application/EditorOperations.h"
#include "Application/RpcBinder.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace Vesk::Application {

namespace {

using Array = boost::json::array;
using Object = boost::json::object;
using Text = std::string;
// One below the largest std::int32_t, so a side that passes the check fits the casts in
// set-window-size.
constexpr long long largestWindowSide = 2147483646;

} // namespace

void registerEditorCommands(communication::ApiBuilder& api, TarnProcessorEditor& editor, AsyncRpcService& service,
                            CorePointer const& core, ReplyFunction const& reply)
{
    using detail::RpcBindOperationStructAsync_;
    auto const rpc = [&api](char const* action) { return api.withKey({RpcBinder::s_rpcDomain, action}); };

    api.withKey({"ui-global", "set-window-size"})
        .withParameterNames("height", "width")
        .bind([&editor](long long height, long long width) {
            // Checked while still 64 bits wide: 4294967297 cast first would turn into 1 and pass.
            if (height < 1 || height > largestWindowSide || width < 1 || width > largestWindowSide)
                throw std::invalid_argument("height and width must be > 0");
            // The slots run before the command returns; with none connected the size is simply
            // dropped.
            editor.windowSizeSignal(EditorWindowSize{static_cast<std::int32_t>(height), static_cast<std::int32_t>(width)});
        });
    // Bound without the rpc binder, so "rpcid" names the call to stop and this command sends no
    // reply of its own.
    api.withKey({"ui-global", "cancel-rpc"})
        .withParameterNames("rpcid")
        .bind([&service](Text const& id) { service.cancelOperation(id); });

    // The binder's stage type makes the build fail if the number of names isn't the number of
    // types plus one, here eight for seven. Order is not checked: "uriMap" and "keyset" are both
    // Arrays, and swapping them would still compile. `bind_front` stores its own copy of `core`,
    // which is copied again into each launched work.
    RpcBindOperationStructAsync_<Text, Array, Object, Array, Array, Text, long long>::bind(
        reply, service,
        rpc("release-instrument")
            .withParameterNames("rpcid", "instrumentID", "patches", "performanceUI", "uriMap", "keyset", "lineageID",
                                "revision"),
        std::bind_front(&releaseInstrument, core));
    RpcBindOperationStructAsync_<Text, Array>::bind(
        reply, service, rpc("remap-asset-uris").withParameterNames("rpcid", "instrumentID", "uriMap"),
        std::bind_front(&remapAssetUris, core));
    RpcBindOperationStructAsync_<Text>::bind(reply, service,
                                             rpc("relocate-factory-folder").withParameterNames("rpcid", "targetPath"),
                                             std::bind_front(&relocateFactoryFolder, core));
    RpcBindOperationStructAsync_<Array, Array>::bind(
        reply, service, rpc("release-presets").withParameterNames("rpcid", "presetPaths", "keyset"),
        std::bind_front(&releasePresets, core));
    // Passed without `bind_front` because this scan takes no core.
    RpcBindOperationStructAsync_<Text, Array, bool, long long, std::optional<Text>>::bind(
        reply, service,
        rpc("scan-folder").withParameterNames("rpcid", "root", "fileExtensions", "includeFolders", "depth", "format"),
        &scanFolder);
    RpcBindOperationStructAsync_<Text, Text>::bind(
        reply, service, rpc("compress-instrument").withParameterNames("rpcid", "curUserID", "instrumentID"),
        std::bind_front(&compressInstrument, core));
    RpcBindOperationStructAsync_<Text, Array, bool, long long>::bind(
        reply, service,
        rpc("scan-factory-folder").withParameterNames("rpcid", "root", "fileExtensions", "includeFolders", "depth"),
        std::bind_front(&scanFactoryFolder, core));
    // With three Texts in a row, only the order of the names decides which value reaches which
    // parameter.
    RpcBindOperationStructAsync_<Text, Text, Text>::bind(
        reply, service, rpc("write-textual-data").withParameterNames("rpcid", "filename", "location", "payload"),
        std::bind_front(&writeTextualData, core));
    RpcBindOperationStructAsync_<Text, Text, Text>::bind(
        reply, service, rpc("update-instrument-meta").withParameterNames("rpcid", "instrumentID", "key", "value"),
        std::bind_front(&updateInstrumentMeta, core));
}

} // namespace Vesk::Application
