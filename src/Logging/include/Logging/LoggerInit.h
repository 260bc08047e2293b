#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>
#include <boost/log/expressions/formatter.hpp>

namespace Vesk::Logging
{
enum class SetupType
{
    Standalone = 0,     // a standalone application
    PluginInstance = 1, // a plug-in loaded by a host
};

class LoggerInit
{
public:
    // Sets logging up for the whole process: a rotating file in
    // folder/"logs" that receives WARN and above, and the console (std::clog)
    // that receives everything. Only the first successful call in a process
    // has an effect; later calls (any thread, any arguments) return at once,
    // and a call arriving while the first runs waits for it. A failing set-up
    // (an unusable logs folder, say) throws and leaves logging not set up, so
    // a later call tries again.
    static void Initialise(SetupType type, const boost::filesystem::path& folder);
};

// The log files' names below the product's folder (application data/"MORVEL").
// Everything that shows or opens the log file uses these.
boost::filesystem::path logsFolder(const boost::filesystem::path& productFolder);
boost::filesystem::path activeLogFile(const boost::filesystem::path& productFolder);

namespace InitLogging
{
// The record formatter both sinks use. messageLimit counts characters of the
// message alone; 0 means no limit, 1 and 2 act as 3. A message longer than the
// limit N is written as its first N-3 characters followed by ">>>".
boost::log::formatter buildFormatter(SetupType type, std::uint64_t messageLimit);

// The console message limit for a value of TARN_CONSOLE_CHAR_LIMIT (nullptr
// when unset): absent, empty or not a number gives 255; otherwise the number
// as an unsigned 64-bit value under boost::lexical_cast's rules ("+40" is 40,
// "-1" is 2^64-1, an overflow is not a number), with 1 and 2 raised to 3.
std::uint64_t consoleCharLimit(const char* environmentValue);
} // namespace InitLogging
} // namespace Vesk::Logging
