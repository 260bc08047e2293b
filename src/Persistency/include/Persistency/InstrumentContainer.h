#pragma once

// The instrument container: a signed JSON text holding an instrument's state
// archive, metadata, performance UI state and manifest. Factory content loads
// only under the factory signature.

#include "Persistency/Manifest.h"
#include "Persistency/SignedContent.h"
#include "Persistency/StateArchive.h"

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Persistency::Instrument
{
// Absent and present-but-empty texts differ.
struct Metadata
{
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> creatorNickname;
    std::optional<std::string> creatorUid;
    std::optional<std::string> description;
    std::optional<std::string> subtitle;
    std::optional<std::string> minRequiredAppVersion;
    std::optional<std::string> lineageID;
    std::optional<std::int64_t> revision;
    bool isFactory = false;
    friend bool operator==(Metadata const&, Metadata const&) = default;
};

// The "meta" object: read in its legacy form and versions 1 and 2 (other
// versions read as empty metadata, logged); written as version 2.
Metadata tag_invoke(boost::json::value_to_tag<Metadata>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Metadata const& metadata);

struct Container
{
    std::vector<StateElement> archive;
    boost::json::value performanceUI;
    Metadata metadata;
    Manifest::Manifest manifest;

    void updateMetadata(std::function<Metadata(Metadata const&)> const& transform);
};

using Keyset = SignedContent::KindKeyset<SignedContent::instrumentKind>;

namespace Reader
{
Container readContainer(std::istream& in);
Metadata readMetadata(std::istream& in);
} // namespace Reader

namespace Writer
{
// User-signed (an empty factoryKeySet) containers are written with "isFactory": false.
void writeContainer(std::ostream& out, std::vector<StateElement> const& archive,
                    boost::json::value const& performanceUI, Metadata const& metadata,
                    Manifest::Manifest const& manifest, std::string_view factoryKeySet);
void writeContainer(std::ostream& out, Container const& container, std::string_view factoryKeySet);
void writeMetadata(std::ostream& out, Metadata const& metadata);
} // namespace Writer

namespace detail
{
// The payload stage of the reader, after the signature step.
Container readPayload(std::string_view payload, bool factorySigned);
// The payload text the writer signs.
std::string writePayload(std::vector<StateElement> const& archive, boost::json::value const& performanceUI,
                         Metadata const& metadata, Manifest::Manifest const& manifest);
} // namespace detail
} // namespace Vesk::Persistency::Instrument
