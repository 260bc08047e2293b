#include "SampleManagement/SampleDataRegistry.h"

#include "Memory/RtAllocator.h"

#include <atomic>
#include <mutex>

namespace Vesk::SampleManagement
{
namespace
{
constexpr std::size_t arenaBytes = 1073741824; // 1 GiB of address space, not committed

int reserveArena(std::size_t bytes, bool commit, bool allowLarge)
{
    return Memory::RawRtAllocator::reserve(bytes, commit, allowLarge);
}

std::atomic<SampleDataRegistrySingleton::ReserveCall> reserveCall{&reserveArena};
std::shared_ptr<SampleDataRegistry> s_instance;
std::once_flag s_createFlag;
} // namespace

std::shared_ptr<SampleDataRegistry> SampleDataRegistrySingleton::get()
{
    std::call_once(s_createFlag, &SampleDataRegistrySingleton::createInstance);
    return s_instance;
}

void SampleDataRegistrySingleton::createInstance()
{
    // A failed reservation is no error: the allocator then maps memory as it
    // needs it.
    (void)reserveCall.load()(arenaBytes, false, false);
    s_instance = std::make_shared<SampleDataRegistry>();
}

SampleDataRegistrySingleton::ReserveCall SampleDataRegistrySingleton::setReserveCall(ReserveCall call) noexcept
{
    return reserveCall.exchange(call != nullptr ? call : &reserveArena);
}
} // namespace Vesk::SampleManagement
