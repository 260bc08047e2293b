// Bytes as a message of the page, through the editor controller's intake:
// parsed into commands and handed to the command table (one command), to its
// batch path (several) or logged as malformed (none), then one editor tick,
// which answers the remote-procedure calls that have finished. Every failure
// must end as a log line or a failure reply; an escaping exception, a crash,
// a leak or undefined behaviour is a finding.
//
// The two folder scans are left out: over arbitrary roots they would walk the
// machine's file system, which is their job but no fuzzer's.

#include "Application/TarnProcessorEditor.h"
#include "Application/Testing/NullTarnProcessor.h"

#include "communication/Channel.h"
#include "communication/Commands.h"

#include "Platform/Platform.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace A = Vesk::Application;

class NullChannel final : public Vesk::communication::Channel {
public:
    void sendToWebApp(std::string const&) override {}
    void replyToWebApp(std::string const&) override {}
    void pushToWebApp(std::string const&) override {}
};

bool scansFolders(std::string_view text)
{
    for (auto const& command : Vesk::communication::Protocol::parseCommand(text))
        if (command.key.domain == "rpc" && command.key.action.starts_with("scan-"))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refusals are logged; the fuzzer has no use for the text.
    boost::log::core::get()->set_logging_enabled(false);
    // "openUrlInExternalBrowser" must start nothing.
    Vesk::Platform::setLauncher([](std::vector<std::string> const&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static A::TarnProcessorEditor editor(std::make_shared<A::Testing::NullTarnProcessor>(),
                                         std::make_unique<NullChannel>());
    std::string text(reinterpret_cast<char const*>(data), size);
    if (scansFolders(text))
        return 0;
    editor.onMessageFromWebApp(std::move(text));
    editor.onTimer();
    return 0;
}
