#include "Engine/RealtimeNotifications.h"

namespace Vesk::Engine {

void RealtimeNotificationQueue::transferTo(RealtimeNotificationTransferQueue& transfer) noexcept
{
    for (auto const& notification : *this) {
        (void)transfer.push(notification); // dropped when the ring is full
    }
    clear();
}

} // namespace Vesk::Engine
