#pragma once

#include "Logging/Logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <sstream>
#include <string>

namespace Vesk::Engine::Testing {

/// Records what is logged while it lives, one "SEVERITY: message" line each.
class LogCapture {
public:
    LogCapture()
    {
        namespace expr = boost::log::expressions;
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(boost::shared_ptr<std::ostream>(&m_stream, boost::null_deleter()));
        m_sink = boost::make_shared<Sink>(backend);
        m_sink->set_formatter(expr::stream << expr::attr<Logging::SeverityLevel>("Severity") << ": " << expr::smessage);
        boost::log::core::get()->add_sink(m_sink);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(m_sink); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::string text()
    {
        m_sink->flush();
        return m_stream.str();
    }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::ostringstream m_stream;
    boost::shared_ptr<Sink> m_sink;
};

} // namespace Vesk::Engine::Testing
