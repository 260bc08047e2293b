// Bytes as a message of the page, through the intake of the editor: parsed
// into commands and handed to the dispatcher (one command) or to its batch
// path (several). Every failure must end as a log line inside the dispatcher;
// an escaping exception, a crash, a leak or undefined behaviour is a finding.

#include "Application/Dispatcher.h"
#include "Application/Testing/NullTarnProcessor.h"

#include "communication/Commands.h"

#include "Platform/Platform.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace A = Vesk::Application;

class NullEditor final : public A::TarnEditorInterface {
public:
    void sendFullStateDump() override {}
    void onShowCustomAudioSettingsPanel() const override {}
};

struct Intake {
    A::Testing::NullTarnProcessor core;
    NullEditor editor;
    A::Dispatcher dispatcher{editor, core, [](std::string const&) {}};
};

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
    static Intake intake;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    intake.dispatcher.doCommands(Vesk::communication::Protocol::parseCommand(text));
    return 0;
}
