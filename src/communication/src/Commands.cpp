#include "communication/Commands.h"

#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <tuple>
#include <utility>

#include <string.h> // explicit_bzero

namespace Vesk::communication {

namespace {

/// Memory handed out first from a block inside the resource, then from heap
/// blocks of growing size, and given back all at once, so values made on it
/// skip freeing their parts one by one. Every byte handed out is overwritten
/// with zeros when the resource ends, so copies of key material do not outlive
/// it. `Locked` serialises the hand-outs, for memory that values on other
/// threads may still draw on.
template <std::size_t InitialBytes, bool Locked>
class WipingArena final : public boost::json::memory_resource {
public:
    WipingArena() noexcept = default;
    WipingArena(WipingArena const&) = delete;
    WipingArena& operator=(WipingArena const&) = delete;

    ~WipingArena() override
    {
        // The current block up to what was handed out; the earlier ones whole.
        ::explicit_bzero(m_begin, static_cast<std::size_t>(m_next - m_begin));
        if (m_begin != m_initial)
            ::explicit_bzero(m_initial, sizeof m_initial);
        while (m_blocks != nullptr) {
            Block* const previous = m_blocks->previous;
            if (previous != nullptr)
                ::explicit_bzero(previous + 1, previous->size);
            ::operator delete(m_blocks);
            m_blocks = previous;
        }
    }

private:
    /// The header of a heap block; its bytes follow it.
    struct alignas(std::max_align_t) Block {
        Block* previous;
        std::size_t size;
    };

    static constexpr std::size_t firstBlockBytes = 4096;

    void* do_allocate(std::size_t size, std::size_t alignment) override
    {
        Lock const lock(m_busy);
        if (void* pointer = bump(size, alignment))
            return pointer;
        std::size_t const bytes =
            std::max(m_blocks != nullptr ? 2 * m_blocks->size : firstBlockBytes, size + alignment);
        auto* block = static_cast<Block*>(::operator new(sizeof(Block) + bytes));
        block->previous = m_blocks;
        block->size = bytes;
        m_blocks = block;
        m_begin = m_next = reinterpret_cast<unsigned char*>(block + 1);
        m_end = m_begin + bytes;
        return bump(size, alignment);
    }

    void do_deallocate(void*, std::size_t, std::size_t) override {}

    bool do_is_equal(memory_resource const& other) const noexcept override { return this == &other; }

    void* bump(std::size_t size, std::size_t alignment) noexcept
    {
        auto const address = reinterpret_cast<std::uintptr_t>(m_next);
        auto const aligned = (address + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
        if (aligned + size > reinterpret_cast<std::uintptr_t>(m_end))
            return nullptr;
        m_next = reinterpret_cast<unsigned char*>(aligned + size);
        return reinterpret_cast<void*>(aligned);
    }

    class Lock {
    public:
        explicit Lock(std::atomic_flag& flag) noexcept : m_flag(flag)
        {
            if constexpr (Locked)
                while (m_flag.test_and_set(std::memory_order_acquire))
                    std::this_thread::yield();
        }
        ~Lock()
        {
            if constexpr (Locked)
                m_flag.clear(std::memory_order_release);
        }
        Lock(Lock const&) = delete;
        Lock& operator=(Lock const&) = delete;

    private:
        std::atomic_flag& m_flag;
    };

    std::atomic_flag m_busy;
    Block* m_blocks = nullptr;
    unsigned char* m_begin = m_initial;
    unsigned char* m_next = m_initial;
    unsigned char* m_end = m_initial + sizeof m_initial;
    alignas(std::max_align_t) unsigned char m_initial[InitialBytes];
};

} // namespace

} // namespace Vesk::communication

template <std::size_t InitialBytes, bool Locked>
struct boost::json::is_deallocate_trivial<Vesk::communication::WipingArena<InitialBytes, Locked>> {
    static constexpr bool value = true;
};

namespace Vesk::communication {

namespace {

/// Where a text is parsed: on the stack, without counting references, and
/// wiped when the parse's values are gone.
using ParseArena = WipingArena<4096, false>;
/// Where the commands' parameters live: as long as the last of them, which an
/// operation on the worker thread may hold.
using ParameterArena = WipingArena<512, true>;

boost::json::value parseText(std::string_view text, boost::system::error_code& code, ParseArena& arena)
{
    boost::json::storage_ptr const storage(&arena);
    boost::json::parse_options options;
    options.max_depth = Protocol::maxCommandDepth;
    // The parser's own stack holds partial strings too: it draws on the same memory.
    boost::json::parser parser(storage, options);
    parser.reset(storage);
    parser.write(text.data(), text.size(), code);
    if (code)
        return nullptr;
    return parser.release();
}

char const* kindText(boost::json::value const& value) noexcept
{
    switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int64";
    case boost::json::kind::uint64: return "uint64";
    case boost::json::kind::double_: return "double";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    }
    return "-unknown-";
}

void expect(CommandParameter const& parameter, boost::json::kind kind, char const* expected)
{
    if (parameter.kind() != kind)
        throw ArgumentTypeMismatch(std::string("expected ") + expected + ", got " + kindText(parameter));
}

boost::json::value redacted(boost::json::value const& value)
{
    if (auto const* object = value.if_object()) {
        boost::json::object copy;
        copy.reserve(object->size());
        for (auto const& member : *object) {
            bool const secret = member.key() == "keyset" || member.key() == "d";
            copy.emplace(member.key(), secret ? boost::json::value("<redacted>") : redacted(member.value()));
        }
        return copy;
    }
    if (auto const* array = value.if_array()) {
        boost::json::array copy;
        copy.reserve(array->size());
        for (auto const& element : *array)
            copy.emplace_back(redacted(element));
        return copy;
    }
    return boost::json::value(value, boost::json::storage_ptr());
}

} // namespace

namespace {

/// The command of one envelope, its parameters copied onto `storage`.
Command toCommand(boost::json::value const& value, boost::json::storage_ptr const& storage)
{
    auto const& object = Json::asObject(value);
    auto const& domain = Json::asString(Json::at(object, "domain"));
    auto const& body = Json::asObject(Json::at(object, "command"));
    auto const& action = Json::asString(Json::at(body, "action"));

    Command command{{std::string(domain), std::string(action)}, {}};
    if (auto const* parameters = Json::find(body, "parameters")) {
        auto const& members = Json::asObject(*parameters);
        auto hint = command.parameters.end();
        for (auto const& member : members) {
            // The copy is made in its node: no temporary to move from and destroy.
            hint = command.parameters.emplace_hint(hint, std::piecewise_construct,
                                                   std::forward_as_tuple(member.key().data(), member.key().size()),
                                                   std::forward_as_tuple(member.value(), storage));
            ++hint;
        }
    }
    return command;
}

} // namespace

Command tag_invoke(boost::json::value_to_tag<Command>, boost::json::value const& value)
{
    return toCommand(value, value.storage());
}

std::string CommandParameterAccessTrait<std::string>::get(CommandParameter const& parameter)
{
    expect(parameter, boost::json::kind::string, "string");
    return std::string(parameter.get_string());
}

boost::json::array const& CommandParameterAccessTrait<boost::json::array>::get(CommandParameter const& parameter)
{
    expect(parameter, boost::json::kind::array, "array");
    return parameter.get_array();
}

long long CommandParameterAccessTrait<long long>::get(CommandParameter const& parameter)
{
    expect(parameter, boost::json::kind::int64, "int64");
    return parameter.get_int64();
}

bool CommandParameterAccessTrait<bool>::get(CommandParameter const& parameter)
{
    expect(parameter, boost::json::kind::bool_, "bool");
    return parameter.get_bool();
}

boost::json::object const& CommandParameterAccessTrait<boost::json::object>::get(CommandParameter const& parameter)
{
    expect(parameter, boost::json::kind::object, "object");
    return parameter.get_object();
}

std::map<std::string, std::string>
CommandParameterAccessTrait<std::map<std::string, std::string>>::get(CommandParameter const& parameter)
{
    expect(parameter, boost::json::kind::object, "object");
    std::map<std::string, std::string> texts;
    for (auto const& member : parameter.get_object()) {
        auto const* text = member.value().if_string();
        if (text == nullptr)
            throw ArgumentTypeMismatch("value for key '" + std::string(member.key()) + "' should be string, but got " +
                                       kindText(member.value()));
        texts.emplace(std::string(member.key()), std::string(*text));
    }
    return texts;
}

namespace Protocol {

std::vector<Command> parseCommand(std::string_view text)
{
    ParseArena arena;
    boost::system::error_code code;
    auto const value = parseText(text, code, arena);
    if (code) {
        VESK_LOG_ERROR << Json::errorText(code);
        return {};
    }
    try {
        auto const storage = boost::json::make_shared_resource<ParameterArena>();
        std::vector<Command> commands;
        if (auto const* array = value.if_array()) {
            commands.reserve(array->size());
            for (auto const& element : *array)
                commands.push_back(toCommand(element, storage));
        } else {
            commands.push_back(toCommand(value, storage));
        }
        return commands;
    } catch (std::exception const& error) {
        VESK_LOG_ERROR << "Parse command failed, not a valid command: " << redactForLog(value) << " ("
                       << Json::errorText(error) << ")";
        return {};
    }
}

std::string redactForLog(std::string_view text)
{
    ParseArena arena;
    boost::system::error_code code;
    auto const value = parseText(text, code, arena);
    if (code)
        // '<' as a char: GCC 12 warns falsely (-Wrestrict, its bug 105329) where a one-character
        // string literal goes into a std::string.
        return '<' + std::to_string(text.size()) + " bytes, not JSON>";
    return redactForLog(value);
}

std::string redactForLog(boost::json::value const& value)
{
    return boost::json::serialize(redacted(value));
}

} // namespace Protocol

} // namespace Vesk::communication
