#include "communication/Messages.h"

#include <boost/json/serializer.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Vesk::communication {

namespace {

/// Writes the envelopes' text straight from the notifications, byte for byte
/// what serialising encodeNotification's objects gives, without copying the
/// parameter values into them first.
class EnvelopeWriter {
public:
    explicit EnvelopeWriter(std::string& out) noexcept : m_out(out) {}

    void write(Notification const& notification)
    {
        m_out += R"({"domain":)";
        text(notification.key.domain);
        m_out += R"(,"notification":{"action":)";
        text(notification.key.action);
        m_out += R"(,"parameters":{)";
        bool first = true;
        for (auto const& [name, value] : notification.parameters) {
            if (!first)
                m_out += ',';
            first = false;
            text(name);
            m_out += ':';
            if (auto const* string = value.if_string()) {
                text(std::string_view(string->data(), string->size()));
                continue;
            }
            m_serializer.reset(&value);
            drain();
        }
        m_out += "}}}";
    }

private:
    /// A JSON string, escaped as boost.json's serializer escapes it: the quote,
    /// the backslash and the control characters, the five with a short form
    /// by it, the others as \u00xx; every other byte as it is.
    void text(std::string_view value)
    {
        m_out += '"';
        if (!needsEscape(value)) {
            m_out.append(value.data(), value.size());
            m_out += '"';
            return;
        }
        auto const* run = value.data();
        auto const* const end = run + value.size();
        for (auto const* at = run; at != end; ++at) {
            auto const byte = static_cast<unsigned char>(*at);
            if (byte >= 0x20 && byte != '"' && byte != '\\')
                continue;
            m_out.append(run, static_cast<std::size_t>(at - run));
            run = at + 1;
            escape(byte);
        }
        m_out.append(run, static_cast<std::size_t>(end - run));
        m_out += '"';
    }

    /// Whether a byte of the text is one `escape` writes, eight bytes at a time.
    static bool needsEscape(std::string_view value) noexcept
    {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        auto const hasZeroByte = [](std::uint64_t word) { return ((word - ones) & ~word & highs) != 0; };
        std::size_t i = 0;
        for (; i + 8 <= value.size(); i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, value.data() + i, 8);
            // A byte below 0x20 (the borrow test is exact below 0x80), a quote, a backslash.
            bool const control = ((word - ones * 0x20) & ~word & highs) != 0;
            if (control || hasZeroByte(word ^ (ones * '"')) || hasZeroByte(word ^ (ones * '\\')))
                return true;
        }
        for (; i < value.size(); ++i) {
            auto const byte = static_cast<unsigned char>(value[i]);
            if (byte < 0x20 || byte == '"' || byte == '\\')
                return true;
        }
        return false;
    }

    void escape(unsigned char byte)
    {
        static constexpr char hex[] = "0123456789abcdef";
        char const shortForm = byte == '"'    ? '"'
                               : byte == '\\' ? '\\'
                               : byte == '\b'  ? 'b'
                               : byte == '\t'  ? 't'
                               : byte == '\n'  ? 'n'
                               : byte == '\f'  ? 'f'
                               : byte == '\r'  ? 'r'
                                              : '\0';
        if (shortForm != '\0') {
            char const escaped[] = {'\\', shortForm};
            m_out.append(escaped, sizeof escaped);
        } else {
            char const escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
            m_out.append(escaped, sizeof escaped);
        }
    }

    void drain()
    {
        while (!m_serializer.done()) {
            auto const piece = m_serializer.read(m_buffer.data(), m_buffer.size());
            m_out.append(piece.data(), piece.size());
        }
    }

    std::string& m_out;
    boost::json::serializer m_serializer;
    std::array<char, 4096> m_buffer;
};

} // namespace

Notification& Message::addNotificationFor(DomainAndAction key)
{
    return notifications.emplace_back(std::move(key));
}

boost::json::object encodeNotification(Notification const& notification)
{
    boost::json::object parameters;
    parameters.reserve(notification.parameters.size());
    for (auto const& [name, value] : notification.parameters)
        parameters.emplace(name, value);

    boost::json::object body;
    body.emplace("action", notification.key.action);
    body.emplace("parameters", std::move(parameters));

    boost::json::object envelope;
    envelope.emplace("domain", notification.key.domain);
    envelope.emplace("notification", std::move(body));
    return envelope;
}

boost::json::array encodeNotifications(std::vector<Notification> const& notifications)
{
    boost::json::array envelopes;
    envelopes.reserve(notifications.size());
    for (auto const& notification : notifications)
        envelopes.emplace_back(encodeNotification(notification));
    return envelopes;
}

std::string serializeNotification(Notification const& notification)
{
    std::string text;
    EnvelopeWriter(text).write(notification);
    return text;
}

std::string serializeNotifications(std::vector<Notification> const& notifications)
{
    std::string text;
    // About what a parameter change takes, so that a large tick grows its text rarely.
    text.reserve(2 + 160 * notifications.size());
    text += '[';
    EnvelopeWriter writer(text);
    for (std::size_t i = 0; i < notifications.size(); ++i) {
        if (i != 0)
            text += ',';
        writer.write(notifications[i]);
    }
    text += ']';
    return text;
}

Notification createReplyNotification(std::string const& rpcid)
{
    Message message;
    message.addNotificationFor({rpcDomain, "completed"}).addParameter("rpcid", rpcid);
    return message.notifications.front();
}

boost::json::value toJson(std::vector<std::string> const& texts)
{
    boost::json::array array;
    array.reserve(texts.size());
    for (auto const& text : texts)
        array.emplace_back(boost::json::string_view(text));
    return array;
}

} // namespace Vesk::communication
