#pragma once

// The settings of a core whose content folders all lie below one root: for
// the suites, benchmarks and fuzzers that run a real application core.

#include "Persistency/Settings.h"

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace Vesk::Testing {

struct FolderSettings final : Persistency::Settings {
    explicit FolderSettings(boost::filesystem::path root, std::optional<int> port = std::nullopt)
        : root(std::move(root)), port(port)
    {
    }
    boost::filesystem::path getFactoryContentDir() const override { return root / "factory"; }
    boost::filesystem::path getUserInstrumentDir() const override { return root / "instruments"; }
    boost::filesystem::path getUserResourceDir() const override { return root / "user-lib"; }
    boost::filesystem::path getPresetsDir() const override { return root / "presets"; }
    std::string getFrontendFlavorSetting() const override { return "ms"; }
    std::string getBackgroundServiceUrl() const override
    {
        if (!port) {
            throw Persistency::ServicePortUnavailable("no port");
        }
        return "http://127.0.0.1:" + std::to_string(*port);
    }
    boost::filesystem::path root;
    std::optional<int> port;
};

} // namespace Vesk::Testing
