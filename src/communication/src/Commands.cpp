#include "communication/Commands.h"

#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <exception>
#include <new>
#include <utility>

namespace Vesk::communication {

namespace {

/// Heap memory that is overwritten with zeros before it is freed, so the
/// parse's copies of key material do not outlive the commands.
class WipingResource final : public boost::json::memory_resource {
    void* do_allocate(std::size_t size, std::size_t alignment) override
    {
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return ::operator new(size, std::align_val_t(alignment));
        return ::operator new(size);
    }

    void do_deallocate(void* pointer, std::size_t size, std::size_t alignment) override
    {
        auto* bytes = static_cast<unsigned char volatile*>(pointer);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = 0;
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            ::operator delete(pointer, std::align_val_t(alignment));
        else
            ::operator delete(pointer);
    }

    bool do_is_equal(memory_resource const& other) const noexcept override { return this == &other; }
};

boost::json::value parseText(std::string_view text, boost::system::error_code& code)
{
    auto storage = boost::json::make_shared_resource<WipingResource>();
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

Command tag_invoke(boost::json::value_to_tag<Command>, boost::json::value const& value)
{
    auto const& object = Json::asObject(value);
    auto const& domain = Json::asString(Json::at(object, "domain"));
    auto const& body = Json::asObject(Json::at(object, "command"));
    auto const& action = Json::asString(Json::at(body, "action"));

    Command command{{std::string(domain), std::string(action)}, {}};
    if (auto const* parameters = Json::find(body, "parameters"))
        for (auto const& member : Json::asObject(*parameters))
            command.parameters.emplace(std::string(member.key()),
                                       CommandParameter(member.value(), member.value().storage()));
    return command;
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
    boost::system::error_code code;
    auto const value = parseText(text, code);
    if (code) {
        VESK_LOG_ERROR << Json::errorText(code);
        return {};
    }
    try {
        std::vector<Command> commands;
        if (auto const* array = value.if_array()) {
            commands.reserve(array->size());
            for (auto const& element : *array)
                commands.push_back(boost::json::value_to<Command>(element));
        } else {
            commands.push_back(boost::json::value_to<Command>(value));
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
    boost::system::error_code code;
    auto const value = parseText(text, code);
    if (code)
        return "<" + std::to_string(text.size()) + " bytes, not JSON>";
    return redactForLog(value);
}

std::string redactForLog(boost::json::value const& value)
{
    return boost::json::serialize(redacted(value));
}

} // namespace Protocol

} // namespace Vesk::communication
