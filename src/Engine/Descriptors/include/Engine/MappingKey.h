#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace Vesk::Engine {

/// The address of one item of one module instance: (instance id, item id).
/// Keys order by instance id, then item id, each compared byte-wise as
/// unsigned bytes (a shorter text before a longer one it begins).
struct MappingKey {
    MappingKey() = default;
    MappingKey(std::string_view instanceId, std::string_view itemId) : instanceId(instanceId), itemId(itemId) {}

    std::string instanceId;
    std::string itemId;

    friend bool operator==(MappingKey const&, MappingKey const&) = default;
    friend std::strong_ordering operator<=>(MappingKey const&, MappingKey const&) = default;
};

/// The item id is a parameter id.
struct ParameterMappingKey : MappingKey {
    using MappingKey::MappingKey;
};

/// The item id is a property id.
struct PropertyMappingKey : MappingKey {
    using MappingKey::MappingKey;
};

/// The item id is an observable id.
struct ObservableMappingKey : MappingKey {
    using MappingKey::MappingKey;
};

/// The item id is a control-signal id of the instance that owns the signal.
struct ParameterControlSignalMappingKey : MappingKey {
    using MappingKey::MappingKey;
};

} // namespace Vesk::Engine
