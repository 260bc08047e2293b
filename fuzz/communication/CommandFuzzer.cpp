// Bytes as a command text from the page: parsed into commands, every
// parameter read through every typed access, "vertices" (element by element)
// and "edges" read by the graph readers, and the text redacted for the log.
// Exceptions are the readers' answers; crashes, leaks and undefined
// behaviour are the findings.

#include "communication/Commands.h"
#include "communication/GraphJson.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace {

namespace C = Vesk::communication;
using Grid = Vesk::Engine::Commands::GridChange;

template <typename Call>
void attempt(Call const& call)
{
    try {
        call();
    } catch (std::exception const&) {
    }
}

template <typename T>
void access(C::CommandParameter const& parameter)
{
    attempt([&] { (void)C::CommandParameterAccessTrait<T>::get(parameter); });
}

void readGrid(C::Command const& command)
{
    if (auto const vertices = command.parameters.find("vertices"); vertices != command.parameters.end()) {
        if (auto const* array = vertices->second.if_array()) {
            for (auto const& vertex : *array)
                attempt([&] { (void)C::fromJsonDetail::fromJson<Grid::Vertex>(vertex); });
        }
    }
    if (auto const edges = command.parameters.find("edges"); edges != command.parameters.end())
        attempt([&] { (void)C::fromJsonDetail::fromJson<Grid::Edges>(edges->second); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refusals are logged; the fuzzer has no use for the text.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    for (auto const& command : C::Protocol::parseCommand(text)) {
        for (auto const& [name, parameter] : command.parameters) {
            access<std::string>(parameter);
            access<boost::json::array>(parameter);
            access<long long>(parameter);
            access<bool>(parameter);
            access<boost::json::object>(parameter);
            access<std::map<std::string, std::string>>(parameter);
            access<boost::json::value>(parameter);
        }
        readGrid(command);
    }
    (void)C::Protocol::redactForLog(text);
    return 0;
}
