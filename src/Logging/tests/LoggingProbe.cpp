// Runs a script of logging actions given on the command line, in a fresh
// process, so the once-per-process set-up can be observed from outside:
//   init STA|PI <folder>              set logging up (a failure is printed)
//   race STA|PI <folderA> <folderB>   two threads set up at once
//   log <severity> <text>             one record through VeskLogger
//   bulk <severity> <count> <length>  count records of length characters
#include "Logging/LoggerInit.h"
#include "Logging/Logging.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

using Vesk::Logging::LoggerInit;
using Vesk::Logging::SetupType;

namespace
{
SetupType setupType(const std::string& text) { return text == "PI" ? SetupType::PluginInstance : SetupType::Standalone; }

void initialise(SetupType type, const std::string& folder)
{
    try
    {
        LoggerInit::Initialise(type, folder);
    }
    catch (const std::exception& e)
    {
        std::cout << "init failed: " << e.what() << std::endl;
    }
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc;)
    {
        const std::string command = argv[i];
        auto arg = [&](int k) -> std::string {
            if (i + k >= argc)
            {
                std::cerr << "probe: missing argument for " << command << '\n';
                std::exit(2);
            }
            return argv[i + k];
        };
        if (command == "init")
        {
            initialise(setupType(arg(1)), arg(2));
            i += 3;
        }
        else if (command == "race")
        {
            const auto type = setupType(arg(1));
            std::thread a(initialise, type, arg(2));
            std::thread b(initialise, type, arg(3));
            a.join();
            b.join();
            i += 4;
        }
        else if (command == "log")
        {
            VESK_LOG(std::stoul(arg(1))) << arg(2);
            i += 3;
        }
        else if (command == "bulk")
        {
            const auto severity = std::stoul(arg(1));
            const auto count = std::stoul(arg(2));
            const std::string body(std::stoul(arg(3)), 'x');
            for (unsigned long n = 0; n < count; ++n)
                VESK_LOG(severity) << body;
            i += 4;
        }
        else
        {
            std::cerr << "probe: unknown command " << command << '\n';
            return 2;
        }
    }
    return 0;
}
