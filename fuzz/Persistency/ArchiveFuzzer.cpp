// Bytes as a stored archive text: parsed with the document options, converted
// element by element, unarchived into callbacks that only count, and every
// entry of every "instances" element read by the instance readers of
// versions 1 to 3. Exceptions are the readers' answers; crashes, leaks and
// undefined behaviour are the findings.

#include "Persistency/InstanceJson.h"
#include "Persistency/StateArchive.h"

#include "Json/Json.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace {

namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;

struct Counting {
    std::size_t* delivered;
    void operator()(E::Commands::GridState const& grid) const { *delivered += grid.vertices.size() + 1; }
    void operator()(std::vector<E::ModuleInstanceDescriptor> const& instances) const
    {
        *delivered += instances.size() + 1;
    }
    void operator()(P::CcMap const& cc) const { *delivered += cc.size() + 1; }
    void operator()(E::ParameterControlConnectionsDescriptor const& c) const { *delivered += c.size() + 1; }
    void operator()(E::HostAutomationMappingDescriptor const& h) const { *delivered += h.size() + 1; }
};

template <unsigned Version>
void readInstances(boost::json::array const& entries)
{
    for (auto const& entry : entries) {
        try {
            (void)P::fromJsonDetail::fromJson<E::ModuleInstanceDescriptor, Version>(entry);
        } catch (std::exception const&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Readers log what they skip; the fuzzer has no use for the text.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    boost::system::error_code ec;
    auto const document =
        Vesk::Json::parseDocument(std::string_view(reinterpret_cast<char const*>(data), size), ec);
    if (ec)
        return 0;

    std::vector<P::StateElement> archive;
    try {
        archive = P::Reader::parseArchive(document);
    } catch (std::exception const&) {
        return 0;
    }

    std::size_t delivered = 0;
    P::V1::detail::UnarchiveCallbacksModel<Counting> callbacks{Counting{&delivered}};
    try {
        P::V1::detail::unarchiveImpl(archive, callbacks);
    } catch (std::exception const&) {
    }

    for (auto const& element : archive) {
        if (element.domain != "instances")
            continue;
        auto const* entries = element.state.if_contains("instances");
        if (entries == nullptr || !entries->is_array())
            continue;
        readInstances<1>(entries->get_array());
        readInstances<2>(entries->get_array());
        readInstances<3>(entries->get_array());
        // What reads must write again.
        try {
            auto const instances = P::Chunks::Instances::parse(element);
            (void)P::Chunks::Instances::write(instances);
        } catch (std::exception const&) {
        }
    }
    return 0;
}
