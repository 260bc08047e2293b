#pragma once

// The host's audio workgroup handed to the engine. The plug-in framework of
// this platform reports none, so nothing calls this on Linux; it serves any
// framework whose workgroup type meets `Vesk::concurrency::Workgroup`'s model
// requirements.

#include "Concurrency/Workgroup.h"

namespace Vesk::Plugin {

/// An empty host workgroup changes nothing (false); a valid one is wrapped
/// and handed to the engine's `setWorkgroup`, which keeps its own copies (true).
template <typename OsWorkgroup, typename OsToken, typename Engine>
bool audioWorkgroupContextChanged(Engine& engine, OsWorkgroup const& hostWorkgroup)
{
    if (!static_cast<bool>(hostWorkgroup)) {
        return false;
    }
    concurrency::Workgroup const workgroup = concurrency::Workgroup::wrap<OsWorkgroup, OsToken>(hostWorkgroup);
    engine.setWorkgroup(workgroup);
    return true;
}

} // namespace Vesk::Plugin
