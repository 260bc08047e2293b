#pragma once

// The state archive: an ordered array of self-describing elements (domain,
// payload version, payload object) headed by a "content" element, and its
// chunks, one per domain, each with a static write and parse.
//
// Unarchiving sorts failures by exception class: std::invalid_argument means
// malformed content inside a well-formed element (logged, the element is
// skipped), anything else (std::runtime_error for unknown versions,
// boost::system::system_error for missing keys and wrong JSON kinds) ends it.

#include "Engine/InstrumentLimits.h"
#include "Persistency/ToJson.h"

#include "Engine/GridState.h"
#include "Engine/HostAutomationMapping.h"
#include "Engine/ModuleDescriptors.h"

#include <boost/json/conversion.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Persistency {

struct StateElement {
    std::string domain;
    std::uint32_t version = 1;
    boost::json::object state;
    friend bool operator==(StateElement const&, StateElement const&) = default;
};

/// Reads {"domain", "version" (optional, default 1), "state"}. A present
/// "version" that is not a JSON integer in 1..4294967295 is logged at ERROR
/// and refused with std::runtime_error "invalid version number"; the other
/// failures are boost.json's system_error.
StateElement tag_invoke(boost::json::value_to_tag<StateElement>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, StateElement const& element);

struct SoftwareVersionInfo {
    std::string softwareVersion;
    std::string softwareBuild;
};

namespace Reader {
/// Each element of the array, in order; a non-array is boost.json's not_array.
std::vector<StateElement> parseArchive(boost::json::value const& value);
/// The same, moving each payload out of the document instead of copying it.
std::vector<StateElement> parseArchive(boost::json::value&& value);
} // namespace Reader

namespace Writer {
/// The archive as one compact JSON array text, keys in insertion order.
void writeArchive(std::ostream& out, std::vector<StateElement> const& archive);
} // namespace Writer

namespace Chunks {

struct ArchiveHeader {
    ArchiveHeader(std::uint32_t version, std::string_view softwareVersion, std::string_view softwareBuild)
        : version(version), softwareVersion(softwareVersion), softwareBuild(softwareBuild)
    {
    }

    std::uint32_t version;
    std::string softwareVersion;
    std::string softwareBuild;

    static StateElement write(ArchiveHeader const& header);
    /// Versions 0 and 1 and the legacy "0.1" carry no software texts; from 2
    /// on both must be strings (std::invalid_argument "originating software
    /// information is missing or malformed"). Another kind of "version" is
    /// std::invalid_argument "invalid archive header"; an integer outside
    /// 0..4294967295 std::runtime_error "Unknown archive version".
    static ArchiveHeader parse(StateElement const& element);
    friend bool operator==(ArchiveHeader const&, ArchiveHeader const&) = default;
};

struct Grid {
    static StateElement write(SavedGridState const& grid, boost::json::storage_ptr const& storage = {});
    static Engine::Commands::GridState parse(StateElement const& element);
};

struct Instances {
    /// Always element version 3.
    static StateElement write(std::vector<Engine::ModuleInstanceDescriptor> const& instances,
                              boost::json::storage_ptr const& storage = {});
    /// Element versions 1, 2 and 3, each with its own instance reader; the
    /// texts of all JSON values together are held to `textsLimit` (the
    /// instrument's document limit), PropertyTooLarge naming the one past it.
    static std::vector<Engine::ModuleInstanceDescriptor>
    parse(StateElement const& element, std::size_t textsLimit = Engine::InstrumentLimits::documentBytes);
    /// Frees in an "instances" element, once it is parsed, the stored values
    /// of the properties that `replacing` gives values for (by instance and
    /// property id), as a patch does: a load that builds from the parsed
    /// descriptors need not hold them. The element is not meant to be parsed
    /// again. Nothing is freed in another element, nor in one whose memory is
    /// only given back all at once (a monotonic resource), so that what its
    /// document measures is what it holds.
    static void releaseValues(StateElement& element, std::vector<Engine::ModuleInstanceDescriptor> const& replacing);
};

struct CcMapping {
    static StateElement write(CcMap const& ccMapping, boost::json::storage_ptr const& storage = {});
    static CcMap parse(StateElement const& element);
};

struct SignalConnections {
    static StateElement write(Engine::ParameterControlConnectionsDescriptor const& connections,
                              boost::json::storage_ptr const& storage = {});
    static Engine::ParameterControlConnectionsDescriptor parse(StateElement const& element);
};

struct HostAutomationMapping {
    static StateElement write(Engine::HostAutomationMappingDescriptor const& hostAutomation,
                              boost::json::storage_ptr const& storage = {});
    static Engine::HostAutomationMappingDescriptor parse(StateElement const& element);
};

} // namespace Chunks

namespace V1 {

/// Archive version 2: the header, then "grid", "instances", "ccMapping",
/// "controlledParameters" and "hostAutomationMapping", each always written.
/// The payloads live on `storage` (a shared monotonic resource makes an
/// archive that is only written out much cheaper to build and drop).
std::vector<StateElement> archive(SavedGridState const& grid,
                                  std::vector<Engine::ModuleInstanceDescriptor> const& instances,
                                  CcMap const& ccMapping,
                                  Engine::ParameterControlConnectionsDescriptor const& connections,
                                  Engine::HostAutomationMappingDescriptor const& hostAutomation,
                                  SoftwareVersionInfo const& software,
                                  boost::json::storage_ptr const& storage = {});

namespace detail {

/// The receiver of decoded domains.
class UnarchiveCallbacksConcept {
public:
    virtual ~UnarchiveCallbacksConcept() = default;
    virtual void operator()(Engine::Commands::GridState const& grid) = 0;
    virtual void operator()(std::vector<Engine::ModuleInstanceDescriptor> const& instances) = 0;
    virtual void operator()(CcMap const& ccMapping) = 0;
    virtual void operator()(Engine::ParameterControlConnectionsDescriptor const& connections) = 0;
    virtual void operator()(Engine::HostAutomationMappingDescriptor const& hostAutomation) = 0;
};

/// Forwards each decoded domain to one callable (an overload set).
template <typename Callable>
class UnarchiveCallbacksModel final : public UnarchiveCallbacksConcept {
public:
    explicit UnarchiveCallbacksModel(Callable callable) : m_callable(std::move(callable)) {}

    void operator()(Engine::Commands::GridState const& grid) override { m_callable(grid); }
    void operator()(std::vector<Engine::ModuleInstanceDescriptor> const& instances) override { m_callable(instances); }
    void operator()(CcMap const& ccMapping) override { m_callable(ccMapping); }
    void operator()(Engine::ParameterControlConnectionsDescriptor const& connections) override
    {
        m_callable(connections);
    }
    void operator()(Engine::HostAutomationMappingDescriptor const& hostAutomation) override
    {
        m_callable(hostAutomation);
    }

private:
    Callable m_callable;
};

/// Finds the first "content" element (std::invalid_argument "no archive
/// header found!" when there is none) and refuses an archive version above 2
/// (std::runtime_error "Unknown archive version") before delivering anything.
/// Then delivers every element in archive order: an unknown domain is logged
/// and passed over, an std::invalid_argument of a chunk is logged ("Unable to
/// load chunk for '<domain>' : <message>") and the chunk skipped; any other
/// exception reaches the caller at once.
void unarchiveImpl(std::vector<StateElement> const& archive, UnarchiveCallbacksConcept& callbacks);

} // namespace detail
} // namespace V1
} // namespace Vesk::Persistency
