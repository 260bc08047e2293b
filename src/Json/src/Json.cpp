/*
 * Turns JSON text into boost.json values within a nesting limit and a memory budget, and reads,
 * measures and writes such values. Text goes piece by piece through DocumentParser::write into a
 * basic_parser, whose handler charges the budget before it pushes on a value_stack; finish then
 * checks that the text was complete and releases the value. DocumentMeasure repeats the same
 * charges without building, so a text's measured size is the smallest limit it parses under. The
 * parse functions that take an error_code report through it and return null, while the typed
 * accessors throw a system_error by way of fail().
 */
#include "Json/Json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <vector>
#include <limits>

namespace Vesk::Json {

namespace json = boost::json;

// Shared by the building parser and the measuring one, so that both refuse a text at the same
// depth.
json::parse_options documentOptions() noexcept
{
    json::parse_options options;
    options.max_depth = maxDepth;
    return options;
}

namespace {

// message() ignores its argument, so each code of this category reads the same; another kind of
// DocumentError would need a case here.
class DocumentErrorCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "vesk.json.document"; }
    std::string message(int) const override { return "document too large"; }
};

/// The string members of chosen keys of the objects a parse holds open.
class OpenLabels {
public:
    explicit OpenLabels(std::vector<std::string> keys) : keys(std::move(keys)) {}

    // False without keys; the builder then skips the container and key calls, and `counts` stays
    // empty for the whole parse.
    bool tracking() const noexcept { return !keys.empty(); }
    void open() { counts.push_back(0); }
    // The labels of the closing container are the last ones in `found`, because containers inside
    // it closed earlier and took theirs along. With counts {2, 1} and three labels found, closing
    // drops the third and leaves counts {2}.
    void close()
    {
        if (counts.empty())
            return;
        found.resize(found.size() - counts.back());
        counts.pop_back();
    }
    // Keys come in pieces when the text is cut or holds escapes, and they can be compared just
    // when whole, so the pieces gather here without the cap that labels have.
    void keyPart(json::string_view s) { key.append(s.data(), s.size()); }
    void keyEnd(json::string_view s)
    {
        key.append(s.data(), s.size());
        labelling = std::find(keys.begin(), keys.end(), key) != keys.end();
        // A key that matched stays for stringEnd to move into `found`; one that did not must go
        // now, or the next key would be appended to it.
        if (!labelling)
            key.clear();
    }
    void stringPart(json::string_view s)
    {
        if (labelling)
            append(s);
    }
    void stringEnd(json::string_view s)
    {
        // counts.back() needs an open container, hence the second test.
        if (labelling && !counts.empty()) {
            append(s);
            found.emplace_back(std::move(key), std::move(text));
            ++counts.back();
        }
        // Also brings `key` and `text` back to empty after the move above, which leaves them in an
        // unspecified state.
        other();
    }
    /// Any value that is not a string ends a member.
    void other()
    {
        // Containers call this as they begin, too. Without it, in {"id":["a"]} the "a" would be
        // taken for the label of "id", and in {"id":{"x":1}} the inner key would be gathered as
        // "idx".
        labelling = false;
        key.clear();
        text.clear();
    }

    // Key and text of each label in the containers still open, outermost first. A refusal leaves
    // them as they were at that point; after a complete parse every container has closed and the
    // list is empty.
    std::vector<std::pair<std::string, std::string>> found;

private:
    // A label names something: its first bytes are enough, however long it is.
    static constexpr std::size_t maxLabel = 256;
    void append(json::string_view s)
    {
        // The inner min keeps the subtraction from wrapping. With 250 bytes held, a piece of 10
        // adds 6, and later pieces add nothing.
        text.append(s.data(), std::min(s.size(), maxLabel - std::min(text.size(), maxLabel)));
    }

    std::vector<std::string> keys;
    // The innermost container is last, and the counts add up to found.size(); close() relies on
    // both.
    std::vector<std::size_t> counts; // of `found`, for each open container
    std::string key;
    std::string text;
    bool labelling = false;
};

/// boost.json's own value builder (a value_stack) behind a budget: every value
/// and key takes sizeof(json::value) and every string and key its bytes, and
/// the parse stops with DocumentError::too_large where the budget runs out,
/// before the stack has grown past it.
class BudgetedBuilder {
public:
    // basic_parser requires these four limits of its handler and checks sizes against them by
    // itself, apart from the budget.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // The stack uses `buffer` without owning it, so the buffer must outlive this object. The
    // storage_ptr given here serves the stack's own temporary memory; the storage of the finished
    // value is set later with stack.reset().
    BudgetedBuilder(std::size_t budget, unsigned char* buffer, std::size_t size, std::vector<std::string> labelKeys)
        : stack(json::storage_ptr(), buffer, size), labels(std::move(labelKeys)), remaining(budget)
    {
    }

    json::value_stack stack;
    OpenLabels labels;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    // The container is paid for when it begins, so open brackets use up the budget even if they
    // never close. Ending it charges nothing more.
    bool on_object_begin(json::error_code& ec)
    {
        if (labels.tracking()) {
            // The object may itself be the value of a matched key, and that member ends here.
            labels.other();
            labels.open();
        }
        return take(sizeof(json::value), ec);
    }
    bool on_object_end(std::size_t n, json::error_code&)
    {
        if (labels.tracking())
            labels.close();
        // Takes the last n keys with their values off the stack and puts one object in their
        // place.
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code& ec)
    {
        if (labels.tracking()) {
            labels.other();
            labels.open();
        }
        return take(sizeof(json::value), ec);
    }
    bool on_array_end(std::size_t n, json::error_code&)
    {
        if (labels.tracking())
            labels.close();
        stack.push_array(n);
        return true;
    }
    // Pieces pay for their bytes alone and on_key adds the fixed part once. A key of 10 bytes cut
    // into 4 and 6 costs 4, then sizeof(json::value) + 6, the same as in one piece.
    bool on_key_part(json::string_view s, std::size_t, json::error_code& ec)
    {
        // Charging comes before push_chars, so the stack does not grow by a piece that is over the
        // budget.
        if (!take(s.size(), ec))
            return false;
        if (labels.tracking())
            labels.keyPart(s);
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec)
    {
        if (!take(sizeof(json::value) + s.size(), ec))
            return false;
        if (labels.tracking())
            labels.keyEnd(s);
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec)
    {
        // Charging by the piece stops an overlong string midway instead of after all of it has
        // been gathered.
        if (!take(s.size(), ec))
            return false;
        if (labels.tracking())
            labels.stringPart(s);
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec)
    {
        if (!take(sizeof(json::value) + s.size(), ec))
            return false;
        if (labels.tracking())
            labels.stringEnd(s);
        stack.push_string(s);
        return true;
    }
    // The digits of a cut number are not kept here; the number is charged once, when its value is
    // known.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec)
    {
        if (!take(sizeof(json::value), ec))
            return false;
        // Needs no tracking() test, as it just resets state. It ends a member such as {"id":5},
        // which gives no label.
        labels.other();
        stack.push_int64(i);
        return true;
    }
    // The parser calls this for integers above the int64 range; smaller ones, 5 for example,
    // arrive through on_int64.
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec)
    {
        if (!take(sizeof(json::value), ec))
            return false;
        labels.other();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code& ec)
    {
        if (!take(sizeof(json::value), ec))
            return false;
        labels.other();
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code& ec)
    {
        if (!take(sizeof(json::value), ec))
            return false;
        labels.other();
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code& ec)
    {
        if (!take(sizeof(json::value), ec))
            return false;
        labels.other();
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // Compares before subtracting, so `remaining` cannot wrap, and a refused charge leaves it as
    // it was. With 20 bytes left, taking 20 succeeds and leaves 0, while taking 21 fails.
    // Returning false with `ec` set is how a handler stops the parser.
    bool take(std::size_t bytes, json::error_code& ec)
    {
        if (bytes > remaining) {
            ec = DocumentError::too_large;
            return false;
        }
        remaining -= bytes;
        return true;
    }

    std::size_t remaining;
};

/// Measures a document as BudgetedBuilder takes from its budget, building nothing.
class DocumentMeasure {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // {"a":1} comes to 3 * sizeof(json::value) + 1: the object, the key with its one byte, and the
    // number.
    std::size_t size = 0;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return add(sizeof(json::value)); }
    bool on_object_end(std::size_t, json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return add(sizeof(json::value)); }
    bool on_array_end(std::size_t, json::error_code&) { return true; }
    // Split between part and end as in BudgetedBuilder; a change to a charge there has to be made
    // here and in documentSize(json::value const&) as well.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return add(s.size()); }
    bool on_key(json::string_view s, std::size_t, json::error_code&) { return add(sizeof(json::value) + s.size()); }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return add(s.size()); }
    bool on_string(json::string_view s, std::size_t, json::error_code&) { return add(sizeof(json::value) + s.size()); }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return add(sizeof(json::value)); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return add(sizeof(json::value)); }
    bool on_double(double, json::string_view, json::error_code&) { return add(sizeof(json::value)); }
    bool on_bool(bool, json::error_code&) { return add(sizeof(json::value)); }
    bool on_null(json::error_code&) { return add(sizeof(json::value)); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // Has no limit and returns true, so a measuring parse ends early just for malformed or too
    // deeply nested text.
    bool add(std::size_t bytes)
    {
        size += bytes;
        return true;
    }
};

} // namespace

// One static object, because error codes keep a pointer to their category.
boost::system::error_category const& documentErrorCategory() noexcept
{
    static DocumentErrorCategory const category;
    return category;
}

// Found by argument-dependent lookup when a DocumentError is assigned to or compared with an
// error_code, as take() does.
boost::system::error_code make_error_code(DocumentError error) noexcept
{
    return {static_cast<int>(error), documentErrorCategory()};
}

json::value parseDocument(std::string_view text, json::storage_ptr storage)
{
    boost::system::error_code ec;
    auto result = parseDocument(text, ec, std::move(storage));
    if (ec)
        throw boost::system::system_error(ec);
    return result;
}

json::value parseDocument(std::string_view text, boost::system::error_code& ec, json::storage_ptr storage)
{
    return parseDocument(text, ec, std::move(storage), maxDocumentBytes);
}

// The parser's handler points into `buffer` of the same object, so an Implementation must stay at
// its address; DocumentParser holds it by pointer. `buffer` is declared before `parser` and
// therefore outlives it.
struct DocumentParser::Implementation {
    Implementation(json::storage_ptr storage, std::size_t sizeLimit, std::vector<std::string> labelKeys)
        : parser(documentOptions(), sizeLimit, buffer, sizeof buffer, std::move(labelKeys))
    {
        // Chooses the storage the finished value lives in, and must run before the first value is
        // pushed.
        parser.handler().stack.reset(std::move(storage));
    }

    // The first values are built in this buffer, as json::parse builds them
    // in one on the stack, before the value stack takes from the storage.
    unsigned char buffer[4096];
    json::basic_parser<BudgetedBuilder> parser;
    boost::system::error_code error; // the first one, kept to the end
};

DocumentParser::DocumentParser(json::storage_ptr storage, std::size_t sizeLimit, std::vector<std::string> labelKeys)
    : parser(std::make_unique<Implementation>(std::move(storage), sizeLimit, std::move(labelKeys)))
{
}

// Refers into the parser: the list changes with further writes and ends with the parser.
std::vector<std::pair<std::string, std::string>> const& DocumentParser::labels() const noexcept
{
    return parser->parser.handler().labels.found;
}

// Defined here because unique_ptr needs the complete Implementation to delete it.
DocumentParser::~DocumentParser() = default;

// Once a write has failed, later pieces are ignored and give the same code again, so callers may
// check `ec` after the last piece alone.
void DocumentParser::write(char const* data, std::size_t size, boost::system::error_code& ec)
{
    auto& error = parser->error;
    if (!error) {
        // `true` says more text may follow, so a piece may end inside a number, an escape or a
        // key.
        auto const used = parser->parser.write_some(true, data, size, error);
        // The parser stops taking bytes after the complete value and the blanks behind it; in "[1]
        // x" the x is left over.
        if (!error && used < size)
            error = json::error::extra_data;
    }
    ec = error;
}

json::value DocumentParser::finish(boost::system::error_code& ec)
{
    auto& state = parser->parser;
    auto& error = parser->error;
    // Tells the parser that the text has ended. A top-level "12" needs this, since until now
    // another digit could have followed.
    if (!error && !state.done())
        state.write_some(false, nullptr, 0, error);
    if (!error && !state.done())
        error = json::error::incomplete;
    ec = error;
    // The text "null" gives the same value without an error, so callers must tell the two apart by
    // `ec`.
    if (ec)
        return nullptr;
    // Needs exactly one complete value on the stack, which done() has ensured, and moves it out;
    // finish is therefore called once, after the last write.
    return state.handler().stack.release();
}

json::value parseDocument(std::string_view text, boost::system::error_code& ec, json::storage_ptr storage,
                          std::size_t sizeLimit)
{
    DocumentParser parser(std::move(storage), sizeLimit);
    parser.write(text.data(), text.size(), ec);
    if (ec)
        return nullptr;
    return parser.finish(ec);
}

// Gives nullopt for text that parseDocument refuses for its form or depth. No size limit applies
// here, so the result may exceed maxDocumentBytes.
std::optional<std::size_t> documentSize(std::string_view text)
{
    json::basic_parser<DocumentMeasure> parser(documentOptions());
    boost::system::error_code ec;
    auto const used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used < text.size() || !parser.done())
        return std::nullopt;
    return parser.handler().size;
}

// Agrees with the size measured on the text unless an object there repeats a key: the text counts
// each occurrence, but the built object keeps one.
std::size_t documentSize(json::value const& value)
{
    // An explicit stack: a value may be nested as deep as its parser took it.
    std::size_t size = 0;
    std::vector<json::value const*> open{&value};
    while (!open.empty()) {
        auto const* next = open.back();
        open.pop_back();
        size += sizeof(json::value);
        if (auto const* text = next->if_string()) {
            size += text->size();
        } else if (auto const* array = next->if_array()) {
            for (auto const& element : *array)
                open.push_back(&element);
        } else if (auto const* object = next->if_object()) {
            for (auto const& member : *object) {
                // The key is counted here, its value when it is popped from `open`.
                size += sizeof(json::value) + member.key().size();
                open.push_back(&member.value());
            }
        }
    }
    return size;
}

std::optional<std::string> serializeWithin(json::value const& value, std::size_t limit)
{
    json::serializer serializer;
    // The serializer keeps the pointer and reads the value during the loop below.
    serializer.reset(&value);
    std::string text;
    char buffer[4096];
    while (!serializer.done()) {
        auto const part = serializer.read(buffer, sizeof buffer);
        // `text` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 5000 and
        // 4096 bytes held, a part of 904 still fits and one of 905 ends the call.
        if (part.size() > limit - text.size())
            return std::nullopt;
        text.append(part.data(), part.size());
    }
    return text;
}

// Does not return, which is why the accessors end with it and have no return after it.
void fail(json::error code)
{
    throw boost::system::system_error(make_error_code(code));
}

// The reference points into `value` and is good as long as that is.
json::object const& asObject(json::value const& value)
{
    if (auto const* object = value.if_object())
        return *object;
    fail(json::error::not_object);
}

json::array const& asArray(json::value const& value)
{
    if (auto const* array = value.if_array())
        return *array;
    fail(json::error::not_array);
}

json::string const& asString(json::value const& value)
{
    if (auto const* string = value.if_string())
        return *string;
    fail(json::error::not_string);
}

bool asBool(json::value const& value)
{
    if (auto const* boolean = value.if_bool())
        return *boolean;
    fail(json::error::not_bool);
}

std::string toString(json::value const& value)
{
    auto const& string = asString(value);
    // Built with the length, so zero bytes inside the string are kept.
    return {string.data(), string.size()};
}

json::value const& at(json::object const& object, std::string_view key)
{
    if (auto const* value = object.if_contains(key))
        return *value;
    fail(json::error::not_found);
}

json::value const* find(json::object const& object, std::string_view key) noexcept
{
    return object.if_contains(key);
}

namespace {
// Converting a double beyond the float range with a plain cast is undefined behaviour, so such
// values are sorted out by hand.
float nearestFloat(double value) noexcept
{
    constexpr double largest = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float: from there on
    // round-to-nearest gives infinity.
    constexpr double overflow = largest + 0x1p103;
    // NaN fails this comparison and falls through to the test below.
    if (std::abs(value) <= largest)
        return static_cast<float>(value);
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    // 3.4028235e38 lies above the largest float but below `overflow` and gives the largest float;
    // 1e300 gives infinity.
    float const magnitude = std::abs(value) < overflow ? std::numeric_limits<float>::max()
                                                       : std::numeric_limits<float>::infinity();
    return std::copysign(magnitude, static_cast<float>(std::signbit(value) ? -1 : 1));
}
} // namespace

double toDouble(json::value const& value)
{
    switch (value.kind()) {
    case json::kind::int64:
        return static_cast<double>(value.get_int64());
    case json::kind::uint64:
        return static_cast<double>(value.get_uint64());
    case json::kind::double_:
        return value.get_double();
    default:
        fail(json::error::not_number);
    }
}

float toFloat(json::value const& value)
{
    switch (value.kind()) {
    case json::kind::int64:
        // Goes straight from integer to float, which rounds once; a detour through double could
        // round twice.
        return static_cast<float>(value.get_int64());
    case json::kind::uint64:
        return static_cast<float>(value.get_uint64());
    case json::kind::double_:
        return nearestFloat(value.get_double());
    default:
        fail(json::error::not_number);
    }
}

std::int32_t toInt32(json::value const& value)
{
    return toExactInteger<std::int32_t>(value);
}

std::uint32_t toUint32(json::value const& value)
{
    return toExactInteger<std::uint32_t>(value);
}

// Goes by the stored kind: 5.0 is held as a double and is not an integer here.
bool isInteger(json::value const& value) noexcept
{
    return value.is_int64() || value.is_uint64();
}

std::int64_t asInt64(json::value const& value)
{
    if (value.is_int64())
        return value.get_int64();
    // A value of kind uint64 is refused whatever its size. The parser uses that kind just for
    // numbers above the int64 range.
    fail(value.is_uint64() ? json::error::not_exact : json::error::not_number);
}

std::uint64_t asUint64(json::value const& value)
{
    if (value.is_uint64())
        return value.get_uint64();
    // Parsed non-negative integers up to the int64 maximum are held as int64, so these must be
    // accepted too.
    if (value.is_int64()) {
        if (value.get_int64() >= 0)
            return static_cast<std::uint64_t>(value.get_int64());
        fail(json::error::not_exact);
    }
    fail(json::error::not_number);
}

std::string errorText(std::exception const& error)
{
    // Takes the code's message, because the what() of a system_error may hold more than that.
    if (auto const* systemError = dynamic_cast<boost::system::system_error const*>(&error))
        return systemError->code().message();
    return error.what();
}

std::string errorText(boost::system::error_code const& code)
{
    return code.message();
}

// JSON has no NaN or infinity. NaN becomes 0 and an infinity the largest float of its sign, both
// marked as substituted. Other floats widen to double exactly, so toFloat gives the same float
// back.
FormF formF(float value) noexcept
{
    if (std::isnan(value))
        return {0.0, true};
    if (std::isinf(value))
        return {std::copysign(static_cast<double>(std::numeric_limits<float>::max()), static_cast<double>(value)), true};
    return {static_cast<double>(value), false};
}

// Drops the substituted flag; callers that must know of a replacement use formF.
json::value writeFloat(float value) noexcept
{
    return formF(value).value;
}

} // namespace Vesk::Json
