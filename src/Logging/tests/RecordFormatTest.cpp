/*
 * Checks the exact text of log records by sending them through the real Boost.Log core. A
 * CapturedSink, given a formatter from InitLogging::buildFormatter, registers with the core;
 * pushRecord or a project logger then emits records, and take() returns the text to compare. The
 * core is shared by the whole process, so sinks and global attributes must be removed again or
 * later tests would see them. The console limit test needs no sink.
 */
#include "Logging/LoggerInit.h"
#include "Logging/Logging.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace
{
namespace logging = boost::log;
namespace attrs = boost::log::attributes;
using namespace Vesk::Logging;

// 84512 has only five digits, so the expected .084512 also checks that the fraction is padded to
// six.
const boost::posix_time::ptime exampleTime(boost::gregorian::date(2024, 5, 17),
                                           boost::posix_time::hours(14) + boost::posix_time::minutes(3) +
                                               boost::posix_time::seconds(59) +
                                               boost::posix_time::microseconds(84512));

// Captures what one formatter makes of records pushed through the core.
class CapturedSink
{
public:
    explicit CapturedSink(logging::formatter formatter)
    {
        auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
        // The backend wants a shared_ptr, but text_ is a member, so the null deleter keeps the
        // pointer from deleting it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&text_, boost::null_deleter()));
        // With automatic newlines off, a line feed in the captured text comes from the formatter
        // or the message, never from the backend.
        backend->set_auto_newline_mode(logging::sinks::disabled_auto_newline);
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(std::move(formatter));
        logging::core::get()->add_sink(sink_);
    }
    ~CapturedSink()
    {
        // This runs before the members are destroyed, so the core has dropped the sink while text_
        // still exists.
        logging::core::get()->remove_sink(sink_);
    }
    std::string take()
    {
        sink_->flush();
        auto result = text_.str();
        text_.str({});
        return result;
    }

private:
    using Sink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;
    std::ostringstream text_;
    boost::shared_ptr<Sink> sink_;
};

struct Attributes
{
    // An empty optional leaves the attribute off the record. Plain integers let a case use values
    // the formatter has no name for, and {} gives an App TXT warning with a time stamp.
    Attributes(std::optional<std::uint32_t> severity_ = WARN, std::optional<std::uint32_t> channel_ = App,
               std::optional<std::uint32_t> format_ = TXT, std::optional<std::string> sourceFile_ = std::nullopt,
               std::optional<std::uint32_t> line_ = std::nullopt, bool timeStamp_ = true)
        : severity(severity_), channel(channel_), format(format_), sourceFile(std::move(sourceFile_)), line(line_),
          timeStamp(timeStamp_)
    {
    }
    std::optional<std::uint32_t> severity, channel, format;
    std::optional<std::string> sourceFile;
    std::optional<std::uint32_t> line;
    bool timeStamp;
};

void pushRecord(const Attributes& a, const std::string& message)
{
    logging::sources::logger logger;
    if (a.timeStamp)
        logger.add_attribute("TimeStamp", attrs::constant<boost::posix_time::ptime>(exampleTime));
    // Boost.Log looks a value up by name and exact type, so a plain integer stored here would not
    // be found as a SeverityLevel.
    if (a.severity)
        logger.add_attribute("Severity", attrs::constant<SeverityLevel>(SeverityLevel(*a.severity)));
    if (a.channel)
        logger.add_attribute("Channel", attrs::constant<Channel>(Channel(*a.channel)));
    if (a.format)
        logger.add_attribute("MessageFormat", attrs::constant<MessageFormat>(MessageFormat(*a.format)));
    if (a.sourceFile)
        logger.add_attribute("SourceFile", attrs::constant<std::string>(*a.sourceFile));
    if (a.line)
        logger.add_attribute("Line#", attrs::constant<std::uint32_t>(*a.line));
    BOOST_LOG(logger) << message;
}

constexpr const char* ts = "[2024-05-17 14:03:59.084512]";

struct LayoutCase
{
    const char* name;
    SetupType type;
    Attributes attributes;
    std::string message;
    std::string expected;
};

TEST(RecordLayout, EveryPartPresentOrAbsent)
{
    const LayoutCase cases[] = {
        {"worked example", SetupType::PluginInstance, {INFO}, "Plugin instance created",
         std::string(ts) + "[INFO][PI][APP][TXT]Plugin instance created\n"},
        {"standalone warning", SetupType::Standalone, {}, "w", std::string(ts) + "[WARN][STA][APP][TXT]w\n"},
        {"source and line", SetupType::PluginInstance, {ERROR, App, TXT, "Engine.cpp", 42u}, "boom",
         std::string(ts) + "[ERROR][PI][APP][TXT] in Engine.cpp:42 boom\n"},
        {"line only", SetupType::Standalone, {BUG, App, TXT, std::nullopt, 7u}, "m",
         std::string(ts) + "[BUG!!!][STA][APP][TXT]:7 m\n"},
        {"source only", SetupType::Standalone, {BUG, App, TXT, "a.cpp"}, "m",
         std::string(ts) + "[BUG!!!][STA][APP][TXT] in a.cpp" + "m\n"},
        {"no severity, channel or format", SetupType::Standalone, {std::nullopt, std::nullopt, std::nullopt}, "m",
         std::string(ts) + "[][STA][][]m\n"},
        {"values outside the tables", SetupType::Standalone, {4u, 4u, 2u}, "m",
         std::string(ts) + "[NONE][STA][][]m\n"},
        {"UI channels and JSON", SetupType::PluginInstance, {INFO, ToUI, JSON}, "{}",
         std::string(ts) + "[INFO][PI][=> UI][JSON]{}\n"},
        {"received", SetupType::PluginInstance, {INFO, FromUI, JSON}, "{}",
         std::string(ts) + "[INFO][PI][<= UI][JSON]{}\n"},
        {"reply", SetupType::PluginInstance, {INFO, Reply, JSON}, "{}",
         std::string(ts) + "[INFO][PI][REPLY][JSON]{}\n"},
        {"message with its own line feed", SetupType::Standalone, {}, "two\n",
         std::string(ts) + "[WARN][STA][APP][TXT]two\n"},
        {"empty message", SetupType::Standalone, {}, "", std::string(ts) + "[WARN][STA][APP][TXT]\n"},
        {"no time stamp", SetupType::Standalone, {WARN, App, TXT, std::nullopt, std::nullopt, false}, "m",
         "[][WARN][STA][APP][TXT]m\n"},
    };
    for (const auto& c : cases)
    {
        CapturedSink sink(InitLogging::buildFormatter(c.type, 0));
        pushRecord(c.attributes, c.message);
        EXPECT_EQ(sink.take(), c.expected) << c.name;
    }
}

TEST(RecordLayout, WideMessagesAreWrittenAsText)
{
    // The limit is 5 and the text has 9 characters, so 5 - 3 = 2 are kept, giving "wi>>>". The
    // logger carries no attributes; STA comes from the formatter itself.
    CapturedSink sink(InitLogging::buildFormatter(SetupType::Standalone, 3 + 2));
    logging::sources::wlogger logger;
    BOOST_LOG(logger) << L"wide text";
    EXPECT_EQ(sink.take(), "[][][STA][][]wi>>>\n");
}

TEST(RecordLayout, MessageLimitCutsTheMessageAlone)
{
    struct Case
    {
        std::uint64_t limit;
        std::size_t length;
        std::size_t keptCharacters; // followed by ">>>" when shorter than length
    };
    // A message longer than the limit keeps limit - 3 characters before the marker: at limit 40,
    // 41 characters become 37 and ">>>". Limits 1 and 3 keep nothing of a cut message, and 0 means
    // no limit.
    const Case cases[] = {
        {255, 255, 255}, {255, 256, 252}, {40, 40, 40}, {40, 41, 37}, {3, 3, 3},
        {3, 4, 0},       {1, 9, 0},       {2, 2, 2},    {0, 5000, 5000},
    };
    for (const auto& c : cases)
    {
        CapturedSink sink(InitLogging::buildFormatter(SetupType::PluginInstance, c.limit));
        std::string message;
        for (std::size_t i = 0; i < c.length; ++i)
            message += char('a' + i % 26);
        pushRecord({}, message);
        const std::string expectedMessage =
            c.keptCharacters == c.length ? message : message.substr(0, c.keptCharacters) + ">>>";
        EXPECT_EQ(sink.take(), std::string(ts) + "[WARN][PI][APP][TXT]" + expectedMessage + "\n")
            << "limit " << c.limit << ", length " << c.length;
    }
}

TEST(ConsoleLimit, FollowsLexicalCastRules)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case
    {
        const char* value;
        std::uint64_t limit;
    };
    // Text that does not parse completely, blanks included, falls back to 255, and so does 2^64,
    // one past the largest value. A minus sign wraps, so -1 becomes the maximum. 1 and 2 are
    // raised to 3, the marker's length, but 0 stays 0.
    const Case cases[] = {
        {nullptr, 255}, {"", 255},      {"abc", 255}, {"40x", 255}, {" 40", 255}, {"4.0", 255},
        {"1", 3},       {"2", 3},       {"3", 3},     {"0", 0},     {"40", 40},   {"+40", 40},
        {"-1", max},    {"-0", 0},      {"18446744073709551615", max}, {"18446744073709551616", 255},
        {"+", 255},     {"-", 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InitLogging::consoleCharLimit(c.value), c.limit) << (c.value ? c.value : "(unset)");
}

TEST(Loggers, OwnAttributesOverrideTheGlobalOnes)
{
    auto core = logging::core::get();
    auto channel = core->add_global_attribute("Channel", attrs::constant<Channel>(App)).first;
    auto format = core->add_global_attribute("MessageFormat", attrs::constant<MessageFormat>(TXT)).first;
    {
        CapturedSink sink(InitLogging::buildFormatter(SetupType::PluginInstance, 0));
        // No TimeStamp is registered here, so the first brackets stay empty. These two records
        // take App and TXT from the global attributes, while the bridge logger's own Reply and
        // JSON win over them.
        VESK_LOG_WARN << "count " << 3;
        VESK_LOG(7) << "odd";
        auto bridge = makeMessageLogger(Reply);
        BOOST_LOG(bridge) << R"({"a":1})";
        EXPECT_EQ(sink.take(), "[][WARN][PI][APP][TXT]count 3\n"
                               "[][NONE][PI][APP][TXT]odd\n"
                               "[][INFO][PI][REPLY][JSON]{\"a\":1}\n");
    }
    // EXPECT_EQ does not leave the test on a mismatch, so this clean-up is reached then too.
    core->remove_global_attribute(channel);
    core->remove_global_attribute(format);
}
} // namespace
