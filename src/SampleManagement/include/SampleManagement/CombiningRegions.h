#pragma once

#include "SampleManagement/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace Vesk::Audio
{
// A set of half-open frame regions that merges overlapping and touching
// regions as they are added. Held as a map from end frame to start frame;
// after every operation the regions are non-empty, disjoint, never touch,
// and iterate in ascending order.
template <class Allocator = Memory::private_detail::RtAllocator<std::pair<const std::uint64_t, Fragment<Empty>>>>
class CombiningRegions
{
public:
    using value_type = std::pair<const std::uint64_t, Fragment<Empty>>;
    using Map = std::map<std::uint64_t, Fragment<Empty>, std::less<>,
                         typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>>;
    using const_iterator = typename Map::const_iterator;

    CombiningRegions() = default;
    explicit CombiningRegions(const Allocator& allocator) : regions_(typename Map::allocator_type(allocator)) {}

    // Adds [offset, offset + length); a region reaching past the last frame
    // number ends there.
    void addRegion(std::uint64_t offset, std::uint64_t length)
    {
        if (length == 0)
            return;
        const std::uint64_t end = offset + std::min(length, std::numeric_limits<std::uint64_t>::max() - offset);
        if (end == offset)
            return;

        // The first region that overlaps or touches the new one from the left.
        const auto first = regions_.lower_bound(offset);
        if (first == regions_.end())
        {
            regions_.try_emplace(end, Fragment<Empty>{{}, offset});
            return;
        }
        const std::uint64_t newStart = std::min(offset, first->second.start);

        auto last = regions_.lower_bound(end);
        std::uint64_t newEnd = end;
        auto hint = last;
        if (last != regions_.end() && end >= last->second.start)
        {
            newEnd = last->first;
            hint = std::next(last);
        }
        regions_.erase(first, hint);
        regions_.emplace_hint(hint, newEnd, Fragment<Empty>{{}, newStart});
    }

    void clear() noexcept { regions_.clear(); }
    bool empty() const noexcept { return regions_.empty(); }
    std::size_t size() const noexcept { return regions_.size(); }
    const_iterator begin() const noexcept { return regions_.begin(); }
    const_iterator end() const noexcept { return regions_.end(); }

private:
    Map regions_;
};
} // namespace Vesk::Audio
