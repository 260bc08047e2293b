#pragma once

// A sample registry for tests of code that only hands the registry on or
// registers sample maps: it records every call and answers with a
// registration whose zones all report NotFound.

#include "SampleManagement/SampleDataRegistryInterface.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::SampleManagement::Testing
{
class RecordingSampleRegistry final : public SampleDataRegistryInterface
{
public:
    struct Call
    {
        std::string owner;
        SampleRequest request;
    };

    std::shared_ptr<SampleMapRegistration> registerSamples(std::string_view owner, const SampleRequest& request) override
    {
        auto registration = std::make_shared<SampleMapRegistration>();
        registration->sampleMap.samples.resize(request.zoneCount);
        const std::lock_guard lock(mutex_);
        calls_.push_back({std::string(owner), request});
        return registration;
    }

    std::vector<Call> calls() const
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};
} // namespace Vesk::SampleManagement::Testing
