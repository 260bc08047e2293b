#pragma once

#include "Engine/Records.h"

#include <cstddef>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace Vesk::Engine {

/// A list slot: the records in push order, at most `Capacity` of them. A push
/// into a full list replaces the oldest record in constant time and counts
/// it as dropped; clear empties the list and the count (and keeps the memory).
template <typename K, std::size_t Capacity>
class BoundedList {
    static_assert(Capacity > 0);

public:
    void push_back(K const& value)
    {
        if (m_items.size() < Capacity) {
            m_items.push_back(value);
            return;
        }
        K copy(value); // a failed copy leaves the list as it was
        m_items[m_oldest] = std::move(copy);
        m_oldest = (m_oldest + 1) % Capacity;
        ++m_dropped;
    }

    /// The i-th record in push order, 0 the oldest kept.
    K const& operator[](std::size_t i) const noexcept { return m_items[(m_oldest + i) % m_items.size()]; }
    std::size_t size() const noexcept { return m_items.size(); }
    bool empty() const noexcept { return m_items.empty(); }
    /// Records dropped since the last clear.
    std::size_t dropped() const noexcept { return m_dropped; }

    void clear() noexcept
    {
        m_items.clear();
        m_oldest = 0;
        m_dropped = 0;
    }

private:
    std::vector<K> m_items;
    std::size_t m_oldest = 0;
    std::size_t m_dropped = 0;
};

/// Every list slot keeps at most this many records between two drains.
inline constexpr std::size_t listCapacity = 4096;

namespace detail {
template <typename K, typename Placement = typename K::Placement, typename Cardinality = typename K::Cardinality>
struct SlotFor;

template <typename K>
struct SlotFor<K, Detached, SingleOnly> {
    using type = std::optional<K>;
};

template <typename K, typename E>
struct SlotFor<K, Attached<E>, SingleOnly> {
    using type = std::map<E const*, K>;
};

template <typename K>
struct SlotFor<K, Detached, Multiple> {
    using type = BoundedList<K, listCapacity>;
};
} // namespace detail

/// One slot per record kind, in kind order: the latest value of a single kind,
/// the latest record per element of an attached kind, the newest
/// `listCapacity` records of a list kind.
///
/// Threads: no lock and no atomic state. Every push, visit and clear runs on
/// the message thread; the audio thread never touches a collection (it posts
/// real-time notifications that the engine core turns into records there).
/// Records made on the host's state-restore thread (`ProjectStateChanged`,
/// `DeserialisationError`) are handed to the message thread by their pusher.
template <typename Record, typename... Kinds>
class ElementStoreT {
public:
    using Indices = std::index_sequence_for<Kinds...>;
    static constexpr std::size_t listCapacity = Engine::listCapacity;

    /// Stores the record when it holds kind I and answers false (stop);
    /// otherwise answers true and changes nothing.
    template <std::size_t I>
    bool indexedPush(Record const& record)
    {
        if (record.index() != I) {
            return true;
        }
        auto const& value = record.template get<I>();
        auto& slot = std::get<I>(m_slots);
        using Kind = std::tuple_element_t<I, std::tuple<Kinds...>>;
        using Cardinality = typename Kind::Cardinality;
        if constexpr (std::is_same_v<Cardinality, Multiple>) {
            slot.push_back(value);
        } else if constexpr (detail::IsAttached<typename Kind::Placement>::value) {
            slot.insert_or_assign(value.element, value);
        } else if (slot) {
            *slot = value;
        } else {
            slot.emplace(value);
        }
        return false;
    }

    void push(Record const& record) { push_impl(record, Indices{}); }

    /// Offers every stored value to the visitor, slot by slot in kind order;
    /// maps in ascending element order, lists in push order.
    template <std::size_t... I, typename Visitor>
    void visit_impl(std::index_sequence<I...>, Visitor& visitor) const
    {
        (visitSlot(std::get<I>(m_slots), visitor), ...);
    }

    /// Empties every slot (lists keep their capacity).
    template <std::size_t... I>
    void clear_impl(std::index_sequence<I...>)
    {
        (clearSlot(std::get<I>(m_slots)), ...);
    }

    template <typename Visitor>
    void visit(Visitor& visitor) const
    {
        visit_impl(Indices{}, visitor);
    }

    void clear() { clear_impl(Indices{}); }

    template <std::size_t I>
    auto const& slot() const noexcept
    {
        return std::get<I>(m_slots);
    }

    /// Records the list slots dropped since the last clear, all lists together.
    std::size_t droppedRecords() const noexcept
    {
        return std::apply([](auto const&... slots) { return (droppedFrom(slots) + ... + std::size_t{0}); }, m_slots);
    }

private:
    template <std::size_t... I>
    void push_impl(Record const& record, std::index_sequence<I...>)
    {
        (indexedPush<I>(record) && ...);
    }

    template <typename K, typename Visitor>
    static void visitSlot(std::optional<K> const& slot, Visitor& visitor)
    {
        if (slot) {
            visitor(*slot);
        }
    }

    template <typename E, typename K, typename Visitor>
    static void visitSlot(std::map<E const*, K> const& slot, Visitor& visitor)
    {
        for (auto const& entry : slot) {
            visitor(entry.second);
        }
    }

    template <typename K, std::size_t C, typename Visitor>
    static void visitSlot(BoundedList<K, C> const& slot, Visitor& visitor)
    {
        for (std::size_t i = 0; i < slot.size(); ++i) {
            visitor(slot[i]);
        }
    }

    template <typename K, std::size_t C>
    static std::size_t droppedFrom(BoundedList<K, C> const& slot) noexcept
    {
        return slot.dropped();
    }

    template <typename Slot>
    static std::size_t droppedFrom(Slot const&) noexcept
    {
        return 0;
    }

    template <typename K>
    static void clearSlot(std::optional<K>& slot)
    {
        slot.reset();
    }

    template <typename E, typename K>
    static void clearSlot(std::map<E const*, K>& slot)
    {
        slot.clear();
    }

    template <typename K, std::size_t C>
    static void clearSlot(BoundedList<K, C>& slot)
    {
        slot.clear();
    }

    std::tuple<typename detail::SlotFor<Kinds>::type...> m_slots;
};

namespace detail {
template <typename Record, typename Pack>
struct StoreOf;
template <typename Record, typename... Kinds>
struct StoreOf<Record, Utility::pack<Kinds...>> {
    using type = ElementStoreT<Record, Kinds...>;
};
} // namespace detail

using ChangeStore = detail::StoreOf<ChangeRecord, ChangeKinds>::type;
using ErrorStore = detail::StoreOf<ErrorRecord, ErrorKinds>::type;

/// Keeps, between two drains, what the UI needs of the change records.
class ChangeCollection final : public ChangeCollectionWritable {
public:
    void push(ChangeRecord const& record) override;

    ChangeStore& store() noexcept { return m_store; }
    ChangeStore const& store() const noexcept { return m_store; }

private:
    ChangeStore m_store;
};

/// Keeps, between two drains, what the UI needs of the error records.
class ErrorCollection final : public ErrorCollectionWritable {
public:
    void push(ErrorRecord const& record) override;

    ErrorStore& store() noexcept { return m_store; }
    ErrorStore const& store() const noexcept { return m_store; }

private:
    ErrorStore m_store;
};

} // namespace Vesk::Engine
