/*
 * Turns the resource URIs in a request into file paths and passes the result to the wrapped
 * registry, whose registration it returns. The roots are asked for anew on each call, so a changed
 * root affects later registrations only. Locations without a URI go through as they are.
 */
#include "SampleManagement/SampleDataRegistry.h"

#include "Logging/Logging.h"
#include "Uri/Uri.h"

#include <stdexcept>

namespace Vesk::SampleManagement
{
SampleRegistryPathWrapper::SampleRegistryPathWrapper(std::shared_ptr<SampleDataRegistryInterface> registry,
                                                     RootProvider factoryRoot, RootProvider userRoot,
                                                     RootProvider defaultRoot)
    : registry_(std::move(registry)), factoryRoot_(std::move(factoryRoot)), userRoot_(std::move(userRoot)),
      defaultRoot_(std::move(defaultRoot))
{
}

std::shared_ptr<SampleMapRegistration> SampleRegistryPathWrapper::registerSamples(std::string_view owner,
                                                                                  const SampleRequest& request)
{
    const boost::filesystem::path factoryRoot = factoryRoot_();
    const boost::filesystem::path userRoot = userRoot_();
    const boost::filesystem::path defaultRoot = defaultRoot_();

    // Starts empty instead of as a copy, because resolving changes the map's keys and can make two
    // of them equal.
    SampleRequest resolved;
    resolved.zoneCount = request.zoneCount;
    for (const auto& [location, zones] : request.locations)
    {
        SampleLocation target = location;
        if (const std::string* uri = location.uri())
        {
            try
            {
                target = SampleLocation::fromFilePath(Uri::resolveResourceUri(*uri, userRoot, factoryRoot, defaultRoot));
            }
            catch (const std::invalid_argument& error)
            {
                // target still holds the URI location, so its zones stay in the request. Only
                // std::invalid_argument is caught; another exception leaves before the registry is
                // called.
                VESK_LOG(Logging::ERROR) << "Unsupported URI:'" << *uri << "' : " << error.what();
            }
        }
        // Two locations of one file share it: zones joined, preloads in
        // request order.
        SampleRequest::LocationZones& merged = resolved.locations[target];
        merged.zones.insert(zones.zones.begin(), zones.zones.end());
        merged.preloads.insert(merged.preloads.end(), zones.preloads.begin(), zones.preloads.end());
    }
    return registry_->registerSamples(owner, resolved);
}
} // namespace Vesk::SampleManagement
