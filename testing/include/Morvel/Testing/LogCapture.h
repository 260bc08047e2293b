#pragma once

// Header-only: tests that use it link the logging library (and so Boost.Log).

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

namespace Morvel::Testing
{
// Collects every log record written while it lives, one "<severity>: <message>"
// line each, with the severity printed by its own stream operator.
template <typename Severity>
class LogCapture
{
public:
    LogCapture()
    {
        namespace sinks = boost::log::sinks;
        namespace expr = boost::log::expressions;
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        backend->add_stream(boost::shared_ptr<std::ostream>(stream_.get(), boost::null_deleter()));
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(expr::stream << expr::attr<Severity>("Severity") << ": " << expr::smessage);
        boost::log::core::get()->add_sink(sink_);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        auto backend = sink_->locked_backend();
        backend->flush();
        return stream_->str();
    }

    // How many captured lines contain `fragment`.
    std::size_t count(const std::string& fragment) const
    {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + fragment.size()))
            ++n;
        return n;
    }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::unique_ptr<std::ostringstream> stream_ = std::make_unique<std::ostringstream>();
    boost::shared_ptr<Sink> sink_;
};
} // namespace Morvel::Testing
