#include "communication/Messages.h"

#include <boost/json/detail/format.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Vesk::communication {

namespace {

/// Writes the envelopes' text straight from the notifications, byte for byte
/// what serialising encodeNotification's objects gives, without copying the
/// parameter values into them first. The text is written through a cursor
/// into the string, grown ahead of each piece; finish() trims it to what was
/// written.
class EnvelopeWriter {
public:
    explicit EnvelopeWriter(std::string& out) noexcept : m_out(out), m_used(out.size()) {}

    void write(Notification const& notification)
    {
        literal(R"({"domain":)");
        text(notification.key.domain);
        literal(R"(,"notification":{"action":)");
        text(notification.key.action);
        literal(R"(,"parameters":{)");
        bool first = true;
        for (auto const& [name, value] : notification.parameters) {
            if (!first)
                put(',');
            first = false;
            text(name);
            put(':');
            write(value, 0);
        }
        literal("}}}");
    }

    void put(char c)
    {
        reserve(1);
        *m_at++ = c;
    }

    /// The text written so far, and nothing after it.
    void finish()
    {
        m_out.resize(written());
        m_at = m_end = nullptr;
        m_used = m_out.size();
    }

private:
    /// How deep the writer recurses; a value nested deeper is handed to the
    /// serializer, whose stack is on the heap.
    static constexpr std::size_t maxRecursion = 64;

    /// The compact text of one value, as the serializer writes it: numbers by
    /// the same formatting functions, strings and keys escaped as `text` does.
    void write(boost::json::value const& value, std::size_t depth)
    {
        switch (value.kind()) {
        case boost::json::kind::null: literal("null"); return;
        case boost::json::kind::bool_:
            if (value.get_bool())
                literal("true");
            else
                literal("false");
            return;
        case boost::json::kind::int64:
            reserve(boost::json::detail::max_number_chars);
            m_at += boost::json::detail::format_int64(m_at, value.get_int64());
            return;
        case boost::json::kind::uint64:
            reserve(boost::json::detail::max_number_chars);
            m_at += boost::json::detail::format_uint64(m_at, value.get_uint64());
            return;
        case boost::json::kind::double_:
            reserve(boost::json::detail::max_number_chars);
            m_at += boost::json::detail::format_double(m_at, value.get_double());
            return;
        case boost::json::kind::string: {
            auto const& string = value.get_string();
            text(std::string_view(string.data(), string.size()));
            return;
        }
        case boost::json::kind::array:
            if (depth >= maxRecursion)
                return serialize(value);
            put('[');
            {
                bool first = true;
                for (auto const& element : value.get_array()) {
                    if (!first)
                        put(',');
                    first = false;
                    write(element, depth + 1);
                }
            }
            put(']');
            return;
        case boost::json::kind::object:
            if (depth >= maxRecursion)
                return serialize(value);
            put('{');
            {
                bool first = true;
                for (auto const& member : value.get_object()) {
                    if (!first)
                        put(',');
                    first = false;
                    text(std::string_view(member.key().data(), member.key().size()));
                    put(':');
                    write(member.value(), depth + 1);
                }
            }
            put('}');
            return;
        }
    }

    template <std::size_t N>
    void literal(char const (&bytes)[N])
    {
        append(bytes, N - 1);
    }

    void append(char const* bytes, std::size_t size)
    {
        reserve(size);
        std::memcpy(m_at, bytes, size);
        m_at += size;
    }

    /// Room for `size` more bytes at the cursor.
    void reserve(std::size_t size)
    {
        if (static_cast<std::size_t>(m_end - m_at) >= size)
            return;
        std::size_t const used = written();
        m_out.resize(std::max({m_out.capacity(), 2 * m_out.size(), used + size, std::size_t{256}}));
        m_at = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    std::size_t written() const noexcept { return m_at != nullptr ? static_cast<std::size_t>(m_at - m_out.data()) : m_used; }

    /// A JSON string, escaped as boost.json's serializer escapes it: the quote,
    /// the backslash and the control characters, the five with a short form
    /// by it, the others as \u00xx; every other byte as it is.
    void text(std::string_view value)
    {
        if (!needsEscape(value)) {
            reserve(value.size() + 2);
            *m_at++ = '"';
            std::memcpy(m_at, value.data(), value.size());
            m_at += value.size();
            *m_at++ = '"';
            return;
        }
        put('"');
        auto const* run = value.data();
        auto const* const end = run + value.size();
        for (auto const* at = run; at != end; ++at) {
            auto const byte = static_cast<unsigned char>(*at);
            if (byte >= 0x20 && byte != '"' && byte != '\\')
                continue;
            append(run, static_cast<std::size_t>(at - run));
            run = at + 1;
            escape(byte);
        }
        append(run, static_cast<std::size_t>(end - run));
        put('"');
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
            append(escaped, sizeof escaped);
        } else {
            char const escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
            append(escaped, sizeof escaped);
        }
    }

    /// A subtree too deep to recurse into, through the serializer.
    void serialize(boost::json::value const& value)
    {
        boost::json::serializer serializer;
        serializer.reset(&value);
        std::array<char, 4096> buffer;
        while (!serializer.done()) {
            auto const piece = serializer.read(buffer.data(), buffer.size());
            append(piece.data(), piece.size());
        }
    }

    std::string& m_out;
    std::size_t m_used;     ///< what the string held before the first piece
    char* m_at = nullptr;   ///< the cursor into m_out, once it was grown
    char* m_end = nullptr;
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
    EnvelopeWriter writer(text);
    writer.write(notification);
    writer.finish();
    return text;
}

std::string serializeNotifications(std::vector<Notification> const& notifications)
{
    std::string text;
    // About what a parameter change takes, so that a large tick grows its text rarely.
    text.reserve(2 + 160 * notifications.size());
    EnvelopeWriter writer(text);
    writer.put('[');
    for (std::size_t i = 0; i < notifications.size(); ++i) {
        if (i != 0)
            writer.put(',');
        writer.write(notifications[i]);
    }
    writer.put(']');
    writer.finish();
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
