/*
 * Keeps the registrations that use one sample and hands them the fragments that arrive for it.
 * Registrations are held weakly, so the entry never keeps one alive, and those that have gone are
 * dropped during the next distribution. One mutex guards the list for adding, distributing and
 * counting.
 */
#include "SampleManagement/SampleDataRegistryInterface.h"

namespace Vesk::SampleManagement
{
std::shared_ptr<SampleEntry> SampleEntry::create(SampleLocation location, std::uint64_t decoderKey)
{
    return std::allocate_shared<SampleEntry>(Memory::private_detail::RtAllocator<SampleEntry>(), std::move(location),
                                             decoderKey);
}

void SampleEntry::addRegistration(std::vector<std::uint64_t> indices,
                                  const std::shared_ptr<SampleMapRegistration>& registration)
{
    const std::lock_guard lock(mutex_);
    registrations_.emplace_back(std::move(indices), registration);
}

void SampleEntry::distributeMessage(std::uint64_t offset, const SampleFragment& fragment)
{
    const SampleBuffer* buffer = fragment.buffer();
    const std::lock_guard lock(mutex_);
    for (auto receiver = registrations_.begin(); receiver != registrations_.end();)
    {
        const std::shared_ptr<SampleMapRegistration> registration = receiver->second.lock();
        if (!registration)
        {
            receiver = registrations_.erase(receiver);
            continue;
        }
        // Each index gets its own buffer made from the fragment's samples: indices {2, 5} give two
        // messages with the same offset. A null buffer still yields a message, with an empty
        // reference.
        for (const std::uint64_t index : receiver->first)
        {
            SampleFragment copy(buffer != nullptr ? Audio::makeSharedSampleBuffer(*buffer, RtFloatAllocator())
                                                  : SampleFragment::BufferReference(),
                                fragment.isPreload);
            registration->postMessage(SampleMessage{index, offset, std::move(copy)});
        }
        ++receiver;
    }
}

std::size_t SampleEntry::registrationCount() const
{
    // May include registrations already gone, until distributeMessage() erases them.
    const std::lock_guard lock(mutex_);
    return registrations_.size();
}
} // namespace Vesk::SampleManagement
