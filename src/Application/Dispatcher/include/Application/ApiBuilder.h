#pragma once

// The command table's builder: a handler written as an ordinary typed function
// becomes a table entry that fetches each named parameter, converts it to the
// handler's parameter type and calls the handler; beside it goes the
// description of those parameters that the protocol dump prints.
//
//     builder.withKey({"ui-global", "set-window-size"})
//         .withParameterNames("height", "width")
//         .bind([&](long long height, long long width) { ... });
//
// The first registration of a key wins; later ones are dropped silently.

#include "communication/Commands.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::communication {

/// The named parameters of one command.
using ParameterMap = std::map<std::string, CommandParameter>;

/// A table entry holds exactly one of the two: a handler of one command, or
/// a handler of a list of commands (the batchable form).
using SingleHandler = std::function<void(ParameterMap const&)>;
using BatchHandler = std::function<void(std::vector<ParameterMap> const&)>;
using ApiAction = std::variant<SingleHandler, BatchHandler>;

struct NamedParameterDocumentation {
    std::string name;
    std::string type;
    bool optional = false;
    friend bool operator==(NamedParameterDocumentation const&, NamedParameterDocumentation const&) = default;
};
using ParameterDocumentation = std::vector<NamedParameterDocumentation>;

/// Selects the batchable registration of `ApiBuilder::withKey`.
struct CanBeBatched_t {
    explicit constexpr CanBeBatched_t() = default;
};
inline constexpr CanBeBatched_t CanBeBatched{};

/// Raised when a batch meets a table entry that takes one command only.
class DoesNotAcceptBatchOperation : public std::runtime_error {
public:
    explicit DoesNotAcceptBatchOperation(std::string const& /*ignored*/)
        : std::runtime_error("Unable to handle batch operation")
    {
    }
};

namespace detail {

template <typename T>
struct DocumentedType;
template <>
struct DocumentedType<std::string> {
    static constexpr char const* name = "string";
};
template <>
struct DocumentedType<bool> {
    static constexpr char const* name = "bool";
};
template <>
struct DocumentedType<long long> {
    static constexpr char const* name = "int64_t";
};
template <>
struct DocumentedType<boost::json::array> {
    static constexpr char const* name = "array";
};
template <>
struct DocumentedType<boost::json::object> {
    static constexpr char const* name = "object";
};
template <>
struct DocumentedType<boost::json::value> {
    static constexpr char const* name = "value";
};
template <>
struct DocumentedType<std::map<std::string, std::string>> {
    static constexpr char const* name = "map<string, string>";
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

/// Fetches parameter `name` as T: the required form throws MissingArgument
/// (the name alone) when it is absent; both forms wrap a failed conversion in
/// ArgumentTypeMismatch naming the parameter. An optional that is present
/// but null is a failure, not an absent value.
template <typename T>
struct getVariadicArgumentAs {
    static decltype(auto) get(CommandParameter const* found, std::string const& name)
    {
        if (found == nullptr)
            throw MissingArgument(name.c_str());
        try {
            return CommandParameterAccessTrait<T>::get(*found);
        } catch (std::exception const& error) {
            throw ArgumentTypeMismatch("type mismatch for '" + name + "' : " + error.what());
        }
    }
};

template <typename T>
struct getVariadicArgumentAs<std::optional<T>> {
    static std::optional<T> get(CommandParameter const* found, std::string const& name)
    {
        if (found == nullptr)
            return std::nullopt;
        try {
            return T(CommandParameterAccessTrait<T>::get(*found));
        } catch (std::exception const& error) {
            throw ArgumentTypeMismatch("type mismatch for optional parameter '" + name + "' : " + error.what());
        }
    }
};

/// What a fetch of T yields: a reference into the map for JSON arrays,
/// objects and values, a value otherwise.
template <typename T>
using Fetched = decltype(getVariadicArgumentAs<T>::get(std::declval<CommandParameter const*>(),
                                                       std::declval<std::string const&>()));

/// The parameter types of a handler (a lambda or another function object
/// with one call operator, or a plain function), without cv and reference.
template <typename F>
struct HandlerSignature : HandlerSignature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <typename R, typename... Args>
struct HandlerSignature<R (*)(Args...)> {
    using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
};
template <typename C, typename R, typename... Args>
struct HandlerSignature<R (C::*)(Args...) const> : HandlerSignature<R (*)(Args...)> {};
template <typename C, typename R, typename... Args>
struct HandlerSignature<R (C::*)(Args...)> : HandlerSignature<R (*)(Args...)> {};

template <typename Handler>
using HandlerArguments = typename HandlerSignature<Handler>::Arguments;

/// A handler's parameter names, with the order that sorts them.
template <std::size_t N>
struct ParameterNames {
    explicit ParameterNames(std::array<std::string, N> given) : names(std::move(given))
    {
        for (std::size_t i = 0; i < N; ++i)
            sorted[i] = i;
        std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    }
    std::array<std::string, N> names;
    std::array<std::size_t, N> sorted{};
};

/// Where each name's parameter is (null when absent): one walk of the map,
/// which is ordered like the sorted names, instead of one search per name.
template <std::size_t N>
std::array<CommandParameter const*, N> findAll(ParameterMap const& parameters, ParameterNames<N> const& names)
{
    std::array<CommandParameter const*, N> found{};
    auto entry = parameters.begin();
    for (std::size_t k = 0; k < N && entry != parameters.end();) {
        std::size_t const index = names.sorted[k];
        int const order = entry->first.compare(names.names[index]);
        if (order < 0) {
            ++entry;
            continue;
        }
        if (order == 0)
            found[index] = &entry->second;
        ++k;
    }
    return found;
}

/// Every parameter fetched in the order of the names (a braced list is
/// evaluated left to right), so the first bad one is the one reported.
template <typename... Args, std::size_t N, std::size_t... I>
std::tuple<Fetched<Args>...> fetchAll(ParameterMap const& parameters, ParameterNames<N> const& names,
                                      std::index_sequence<I...>)
{
    [[maybe_unused]] auto const found = findAll(parameters, names);
    return std::tuple<Fetched<Args>...>{getVariadicArgumentAs<Args>::get(found[I], names.names[I])...};
}

template <typename Handler, std::size_t N, typename... Args>
SingleHandler wrapImpl(Handler handler, std::array<std::string, N> names, std::tuple<Args...>*)
{
    static_assert(sizeof...(Args) == N, "a handler takes one parameter per registered name");
    return [handler = std::move(handler), names = ParameterNames<N>(std::move(names))](ParameterMap const& parameters) {
        std::apply(handler, fetchAll<Args...>(parameters, names, std::index_sequence_for<Args...>{}));
    };
}

template <typename Handler, std::size_t N>
SingleHandler wrapImpl(Handler handler, std::array<std::string, N> names)
{
    return wrapImpl(std::move(handler), std::move(names), static_cast<HandlerArguments<Handler>*>(nullptr));
}

/// The typed batch handler takes a list of records, each a tuple of the
/// converted parameters of one command; the whole list is read before the
/// handler runs, so a bad command anywhere applies nothing.
template <typename Handler, std::size_t N>
BatchHandler wrapBatchFunctionImpl(Handler handler, std::array<std::string, N> names)
{
    using Records = std::tuple_element_t<0, HandlerArguments<Handler>>;
    using Record = typename Records::value_type;
    return [handler = std::move(handler), names = ParameterNames<N>(std::move(names))](
               std::vector<ParameterMap> const& batch) {
        Records records;
        records.reserve(batch.size());
        for (auto const& parameters : batch)
            records.push_back([&]<typename... Args>(std::tuple<Args...>*) {
                return Record(fetchAll<Args...>(parameters, names, std::index_sequence_for<Args...>{}));
            }(static_cast<Record*>(nullptr)));
        handler(records);
    };
}

} // namespace detail

template <typename... Args, std::size_t N>
ParameterDocumentation generateDocumentationImpl(std::array<std::string, N> const& names, std::tuple<Args...>*)
{
    static_assert(sizeof...(Args) == N);
    ParameterDocumentation documentation;
    documentation.reserve(N);
    std::size_t index = 0;
    [[maybe_unused]] auto const add = [&]<typename T>(T*) {
        if constexpr (detail::IsOptional<T>::value)
            documentation.push_back({names[index++], detail::DocumentedType<typename detail::IsOptional<T>::Inner>::name,
                                     true});
        else
            documentation.push_back({names[index++], detail::DocumentedType<T>::name, false});
    };
    (add(static_cast<Args*>(nullptr)), ...);
    return documentation;
}

class ApiBuilder;

/// Registration stages: values that live for one registration expression.
template <std::size_t N, bool Batch>
class _withParameterNames {
public:
    using Handler = std::conditional_t<Batch, BatchHandler, SingleHandler>;
    using Registrar = std::function<void(DomainAndAction, Handler, ParameterDocumentation)>;

    _withParameterNames(DomainAndAction key, std::array<std::string, N> names, Registrar registrar)
        : key_(std::move(key)), names_(std::move(names)), registrar_(std::move(registrar))
    {
    }

    template <typename F>
    void bind(F handler) &&
    {
        if constexpr (Batch) {
            registrar_(std::move(key_), detail::wrapBatchFunctionImpl(std::move(handler), std::move(names_)), {});
        } else {
            auto documentation =
                generateDocumentationImpl(names_, static_cast<detail::HandlerArguments<F>*>(nullptr));
            registrar_(std::move(key_), detail::wrapImpl(std::move(handler), std::move(names_)),
                       std::move(documentation));
        }
    }

    DomainAndAction const& key() const noexcept { return key_; }
    std::array<std::string, N> const& names() const noexcept { return names_; }
    Registrar const& registrar() const noexcept { return registrar_; }

private:
    DomainAndAction key_;
    std::array<std::string, N> names_;
    Registrar registrar_;
};

template <bool Batch>
class _withKey {
public:
    using Handler = std::conditional_t<Batch, BatchHandler, SingleHandler>;
    using Registrar = std::function<void(DomainAndAction, Handler, ParameterDocumentation)>;

    _withKey(DomainAndAction key, Registrar registrar) : key_(std::move(key)), registrar_(std::move(registrar)) {}

    template <typename... Names>
    _withParameterNames<sizeof...(Names), Batch> withParameterNames(Names&&... names) &&
    {
        return {std::move(key_), std::array<std::string, sizeof...(Names)>{std::string(names)...},
                std::move(registrar_)};
    }

private:
    DomainAndAction key_;
    Registrar registrar_;
};

/// Generic in principle over key and parameter; built for the one pair the
/// system uses, `DomainAndAction` keys and `CommandParameter` parameters.
class ApiBuilder {
public:
    using Actions = std::map<DomainAndAction, ApiAction>;
    using Documentation = std::map<DomainAndAction, ParameterDocumentation>;

    _withKey<false> withKey(DomainAndAction key)
    {
        return {std::move(key), [this](DomainAndAction k, SingleHandler h, ParameterDocumentation d) {
                    insert(std::move(k), ApiAction(std::in_place_index<0>, std::move(h)), std::move(d));
                }};
    }

    _withKey<true> withKey(DomainAndAction key, CanBeBatched_t)
    {
        return {std::move(key), [this](DomainAndAction k, BatchHandler h, ParameterDocumentation d) {
                    insert(std::move(k), ApiAction(std::in_place_index<1>, std::move(h)), std::move(d));
                }};
    }

    /// The registrar: each map keeps what it was given first for a key.
    void insert(DomainAndAction key, ApiAction action, ParameterDocumentation documentation)
    {
        actions.try_emplace(key, std::move(action));
        this->documentation.try_emplace(std::move(key), std::move(documentation));
    }

    Actions actions;
    Documentation documentation;
};

} // namespace Vesk::communication
