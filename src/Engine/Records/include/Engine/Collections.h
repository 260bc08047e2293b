#pragma once

#include "Engine/Records.h"

#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace Vesk::Engine {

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
    using type = std::vector<K>;
};
} // namespace detail

/// One slot per record kind, in kind order: the latest value of a single kind,
/// the latest record per element of an attached kind, every record of a list
/// kind. No lock: one thread at a time.
template <typename Record, typename... Kinds>
class ElementStoreT {
public:
    using Indices = std::index_sequence_for<Kinds...>;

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

    template <typename K, typename Visitor>
    static void visitSlot(std::vector<K> const& slot, Visitor& visitor)
    {
        for (auto const& value : slot) {
            visitor(value);
        }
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

    template <typename K>
    static void clearSlot(std::vector<K>& slot)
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
