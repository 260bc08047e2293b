#pragma once

// Checked access to boost.json values for every reader of stored content, host
// state and UI messages.
//
// Every failure is a boost::system::system_error carrying boost.json's own
// code: not_object, not_array, not_string, not_bool, not_number, not_exact, and
// not_found for a missing required key. Boost 1.81's own accessors throw
// std::invalid_argument (as_object() and its siblings) and std::out_of_range
// (at()), which readers that sort failures by exception class would mistake
// for their own refusals, so readers never call them, nor value_to of built-in
// types, outside this layer.

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vesk::Json {

/// Nesting limit of every stored document: boost.json copies and destroys
/// values recursively, so far deeper texts would exhaust the stack.
inline constexpr std::size_t maxDepth = 1024;

/// Size limit of every stored document, so that a short text cannot make the
/// parser take memory far beyond what it holds ("[0,0,0,…]" builds sixteen
/// bytes per two bytes of text, twice over while the array is open). The size
/// of a document is sizeof(boost::json::value) for every value, object keys
/// included, plus the bytes of every string and key. The parser holds at most
/// about twice that at its peak.
inline constexpr std::size_t maxDocumentBytes = std::size_t{64} << 20;

/// The refusal of a document past its size limit, in its own category (its
/// message is "document too large").
enum class DocumentError { too_large = 1 };
boost::system::error_category const& documentErrorCategory() noexcept;
boost::system::error_code make_error_code(DocumentError error) noexcept;

/// boost.json's default options with the nesting limited to maxDepth.
boost::json::parse_options documentOptions() noexcept;

/// Parses one JSON text with documentOptions() and the size limit
/// maxDocumentBytes; a syntax error, a text nested deeper than maxDepth
/// (error::too_deep) or a larger document (DocumentError::too_large) throws
/// system_error. The value's memory comes from `storage` (for a large
/// document, a shared monotonic resource saves most of the cost of building
/// and freeing it).
boost::json::value parseDocument(std::string_view text, boost::json::storage_ptr storage = {});
/// The same, reporting the error through `ec` (the result is null then).
boost::json::value parseDocument(std::string_view text, boost::system::error_code& ec,
                                 boost::json::storage_ptr storage = {});
/// The same with another size limit in bytes.
boost::json::value parseDocument(std::string_view text, boost::system::error_code& ec,
                                 boost::json::storage_ptr storage, std::size_t sizeLimit);

/// parseDocument for a text that comes in pieces (an inflating stream, say),
/// so that the text need never be held whole: the same options, budget and
/// refusals, the first error sticking until the end.
class DocumentParser {
public:
    /// With `labelKeys`, the parser keeps the string members of those keys in
    /// the objects it holds open (their first 256 bytes), so that a refusal can
    /// name the part of the document it stopped in.
    explicit DocumentParser(boost::json::storage_ptr storage = {}, std::size_t sizeLimit = maxDocumentBytes,
                            std::vector<std::string> labelKeys = {});
    ~DocumentParser();
    DocumentParser(DocumentParser const&) = delete;
    DocumentParser& operator=(DocumentParser const&) = delete;

    /// Parses the next piece of the text; `ec` reports an error in what was
    /// given so far (also bytes after the end of the document).
    void write(char const* data, std::size_t size, boost::system::error_code& ec);
    /// Ends the text and gives its value, or null with `ec` set (also for a
    /// text that stopped inside the document, or held none).
    boost::json::value finish(boost::system::error_code& ec);
    /// The labelled members (key, value) of the objects open where the text
    /// stopped, outermost first: after a refusal, those the refused value
    /// was in.
    std::vector<std::pair<std::string, std::string>> const& labels() const noexcept;

private:
    struct Implementation;
    std::unique_ptr<Implementation> parser;
};

/// The size of the document of a JSON text, as the size limits count it,
/// without building it; nothing for a text that is not one JSON document
/// within maxDepth.
std::optional<std::size_t> documentSize(std::string_view text);
/// The same for a value that is built.
std::size_t documentSize(boost::json::value const& value);

/// The compact text boost::json::serialize writes for `value`, or nothing when
/// it would pass `limit` bytes. The text is written piece by piece and given
/// up there, so a small document whose strings write back far longer (a
/// control character takes six bytes as "\u00XX") never builds its whole text.
std::optional<std::string> serializeWithin(boost::json::value const& value, std::size_t limit);

/// Throws system_error with the boost.json code.
[[noreturn]] void fail(boost::json::error code);

boost::json::object const& asObject(boost::json::value const& value);
boost::json::array const& asArray(boost::json::value const& value);
boost::json::string const& asString(boost::json::value const& value);
bool asBool(boost::json::value const& value);
std::string toString(boost::json::value const& value);

/// The value of a required key; error::not_found when it is missing.
boost::json::value const& at(boost::json::object const& object, std::string_view key);
/// The value of an optional key, or null when it is missing.
boost::json::value const* find(boost::json::object const& object, std::string_view key) noexcept;

/// Number form F: any JSON number, to the nearest float (not_number otherwise).
float toFloat(boost::json::value const& value);
/// Any JSON number as a double (not_number otherwise).
double toDouble(boost::json::value const& value);
/// Number form I: a JSON number that is exactly an integer in the signed
/// 32-bit range (3.0 included); not_exact when out of range or fractional,
/// not_number for anything but a number.
std::int32_t toInt32(boost::json::value const& value);
/// Number form U: the same for the unsigned 32-bit range.
std::uint32_t toUint32(boost::json::value const& value);
/// Exactly an integer in the range of T (any JSON number), as number forms I and U.
template <typename T>
T toExactInteger(boost::json::value const& value)
{
    boost::system::error_code code;
    auto const result = value.to_number<T>(code);
    if (code)
        throw boost::system::system_error(code);
    return result;
}

/// True for a JSON integer (written without fraction or exponent), in either
/// of boost.json's forms: is_int64() or is_uint64().
bool isInteger(boost::json::value const& value) noexcept;
/// Strict integer access: only a JSON integer. A JSON integer outside the
/// target range gives not_exact; anything else (a double included) not_number.
std::int64_t asInt64(boost::json::value const& value);
std::uint64_t asUint64(boost::json::value const& value);

/// The text for a log line or message built from a caught exception: the
/// code's message for a system_error (never what(), which in Boost 1.81 adds
/// the category, the value and a source location), what() for the others.
std::string errorText(std::exception const& error);
std::string errorText(boost::system::error_code const& code);

/// Number form F as written: the float widened exactly to double; NaN becomes
/// 0 and ±infinity ± the largest finite float, since boost.json would write
/// the bare tokens NaN and Infinity that no JSON reader accepts.
struct FormF {
    double value;
    bool substituted; ///< the float was not finite
};
FormF formF(float value) noexcept;
/// formF(value).value as a JSON number; callers that must report the
/// substitution call formF themselves.
boost::json::value writeFloat(float value) noexcept;

} // namespace Vesk::Json

template <>
struct boost::system::is_error_code_enum<Vesk::Json::DocumentError> : std::true_type {};
