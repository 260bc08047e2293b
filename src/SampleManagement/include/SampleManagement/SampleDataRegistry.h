#pragma once

// The one process-wide sample registry: it scans each sample file once until
// it changes, shares one entry and one open decoder per file among every
// sample map that uses it, preloads the frames sample maps ask for, and
// streams the rest on its worker threads as the audio thread asks.

#include "SampleManagement/SampleDataRegistryInterface.h"
#include "SampleManagement/SampleLoader.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Vesk::SampleManagement
{
// What a plug-in instance keeps of its registration: `afterProcess` after
// every processed block drives streaming.
class AbstractInstanceHandle
{
public:
    virtual ~AbstractInstanceHandle() = default;
    // offline false (the real-time audio thread): wakes the transfer thread
    // and returns at once, taking no lock. offline true: runs the transfer
    // job on the calling thread and waits until every load issued so far has
    // completed.
    virtual void afterProcess(bool offline) = 0;
};

class InstanceHandle final : public AbstractInstanceHandle
{
public:
    // `posted` is the registry's marker of posted requests. A real-time
    // block's end reads it beside the handle and calls `signal` only while it
    // is raised, so that an idle block touches no more than the marker.
    InstanceHandle(std::shared_ptr<const std::atomic<bool>> posted, std::function<void(bool)> signal) noexcept
        : posted_(std::move(posted)), signal_(std::move(signal))
    {
    }
    void afterProcess(bool offline) override
    {
        if (!offline && !posted_->load(std::memory_order_relaxed))
            return;
        if (signal_)
            signal_(offline);
    }

private:
    std::shared_ptr<const std::atomic<bool>> posted_;
    std::function<void(bool)> signal_;
};

class SampleDataRegistry final : public SampleDataRegistryInterface
{
public:
    // Starts two worker threads and the transfer thread; a thread that cannot
    // start is a system error "thread constructor failed".
    SampleDataRegistry();
    ~SampleDataRegistry() override;
    SampleDataRegistry(const SampleDataRegistry&) = delete;
    SampleDataRegistry& operator=(const SampleDataRegistry&) = delete;

    // Scans, builds the registration with one record per zone and schedules
    // the preloads; waits for no load. Every record is final on return: a
    // file that cannot be scanned or opened is a status, not an error.
    // Several threads may register at once; the audio thread never waits
    // for it.
    std::shared_ptr<SampleMapRegistration> registerSamples(std::string_view owner,
                                                           const SampleRequest& request) override;

    // Null when the name is taken.
    std::unique_ptr<AbstractInstanceHandle> registerInstance(std::string_view name);
    void unregisterInstance(std::string_view name, std::unique_ptr<AbstractInstanceHandle> handle);
    // Drops every sample no sample map holds any more, with its decoder.
    void freeUnusedSamples();
    // Replaces the loader; only before any registration runs.
    void registerLoader(SampleLoader loader);

    // For tests and diagnostics.
    struct Statistics
    {
        std::uint64_t loadsIssued = 0;
        std::uint64_t loadsCompleted = 0;
        std::map<SampleLocation, std::uint64_t> decoderKeys; // the registered samples
        std::size_t streamingRegistrations = 0;               // in the transfer list
        std::size_t residentDecoders = 0;
    };
    Statistics statistics() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The registry every plug-in instance of the process shares.
class SampleDataRegistrySingleton
{
public:
    static std::shared_ptr<SampleDataRegistry> get();

    // How the address space of the real-time allocator is reserved; tests
    // count it. Returns the previous call.
    using ReserveCall = int (*)(std::size_t bytes, bool commit, bool allowLarge);
    static ReserveCall setReserveCall(ReserveCall call) noexcept;

private:
    static void createInstance();
};

// The engine's registry: resolves every resource URI of a request against
// the calling application core's content roots, then forwards it.
class SampleRegistryPathWrapper final : public SampleDataRegistryInterface
{
public:
    using RootProvider = std::function<boost::filesystem::path()>;

    SampleRegistryPathWrapper(std::shared_ptr<SampleDataRegistryInterface> registry, RootProvider factoryRoot,
                              RootProvider userRoot, RootProvider defaultRoot);

    // A URI that cannot be resolved is logged at ERROR and forwarded
    // unchanged (its zones report NotFound). Locations that resolve to the
    // same file are merged: zones joined, preloads appended in request order.
    std::shared_ptr<SampleMapRegistration> registerSamples(std::string_view owner,
                                                           const SampleRequest& request) override;

private:
    std::shared_ptr<SampleDataRegistryInterface> registry_;
    RootProvider factoryRoot_;
    RootProvider userRoot_;
    RootProvider defaultRoot_;
};
} // namespace Vesk::SampleManagement
