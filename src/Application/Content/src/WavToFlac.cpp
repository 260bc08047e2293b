/*
 * Converts a batch of WAV files to FLAC on several threads. Clashing destinations are refused
 * first; then each worker draws jobs from the list in a shared Conversion until it is empty,
 * cancel returns true or one of the worker's own jobs fails. Errors are gathered under a mutex and
 * thrown as one exception after the threads are joined. A cancelled run without errors returns
 * normally.
 */
#include "Application/WavToFlac.h"

#include <fstream>
#include <set>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "Codecs/Transcoding.h"
#include "IOAbstraction/Filesystem.h"
#include "Streams/SeekableIStream.h"
#include "Streams/SeekableOStream.h"

namespace Vesk::Application
{
namespace fs = boost::filesystem;
using IOAbstraction::Filesystem::pathAsUtf8String;

namespace
{
// Two destinations name one file when they agree after the links of their
// existing folders are resolved.
void refuseSharedDestinations(const std::vector<ConversionJob>& jobs)
{
    // Workers run side by side, so two jobs with one destination could truncate and write the same
    // file at once.
    std::set<fs::path> seen;
    for (const auto& job : jobs)
    {
        if (!seen.insert(IOAbstraction::Filesystem::resolvedPath(job.second)).second)
            throw std::runtime_error("two samples would be compressed into one file: " + pathAsUtf8String(job.second));
    }
}

void convert(const ConversionJob& job)
{
    const auto& [source, destination] = job;
    fs::ifstream input(source, std::ios_base::in | std::ios_base::binary);
    if (!input.good())
        throw std::runtime_error("Input file bad!");
    const auto folder = destination.parent_path();
    // Two workers may both find the folder missing; create_directories reports no error for one
    // that exists by then, so the second simply goes on.
    if (!folder.empty() && !fs::exists(folder))
    {
        boost::system::error_code error;
        fs::create_directories(folder, error);
        if (error)
            throw std::runtime_error("cant create parent directories");
    }
    // trunc creates a missing file and empties an existing one; in and out without it would need
    // the file to exist.
    std::fstream output(destination.c_str(), std::ios_base::in | std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
    if (!output.good())
        throw std::runtime_error("output stream error!");
    Codecs::transcoding::wavToFlac(Streams::SeekableIStream(std::move(input)), Streams::SeekableOStream(std::move(output)));
}

class Conversion
{
public:
    Conversion(const std::function<bool()>& cancel, const std::vector<ConversionJob>& jobs)
        : cancel(cancel), jobs(jobs)
    {
    }

    void work()
    {
        while (const auto job = next())
        {
            try
            {
                convert(*job);
            }
            catch (const std::exception& e)
            {
                std::lock_guard lock(errorMutex);
                errors.push_back("error processing '" + pathAsUtf8String(job->first) + "' => '" +
                                 pathAsUtf8String(job->second) + "' : " + e.what());
                return;
            }
        }
    }

    // Reads the list without the mutex, so it may be called just when the workers have been
    // joined.
    void throwErrors() const
    {
        if (errors.empty())
            return;
        std::string message;
        for (const auto& error : errors)
            message += error + "\n";
        throw std::runtime_error(message);
    }

private:
    // Jobs leave from the back, so the last one starts first. cancel is asked under the lock, so
    // its calls never overlap, and a conversion already running is finished.
    std::optional<ConversionJob> next()
    {
        std::lock_guard lock(jobMutex);
        if (jobs.empty() || cancel())
            return std::nullopt;
        auto job = std::move(jobs.back());
        jobs.pop_back();
        return job;
    }

    // A reference to the caller's function, which must outlive the workers.
    const std::function<bool()>& cancel;
    std::mutex jobMutex;
    std::vector<ConversionJob> jobs;
    std::mutex errorMutex;
    std::vector<std::string> errors;
};
} // namespace

void detail::processWav2Flac(const std::function<bool()>& cancel, const std::vector<ConversionJob>& jobs,
                             unsigned workers)
{
    refuseSharedDestinations(jobs);
    Conversion conversion(cancel, jobs);
    std::vector<std::thread> threads;
    // Kept until the started threads are joined, because destroying a joinable std::thread
    // terminates the program. Those threads still work through the jobs, and this failure is then
    // thrown ahead of any conversion errors.
    std::optional<std::system_error> startFailure;
    // hardware_concurrency may return 0; at least one worker is started even then.
    for (unsigned i = 0; i < std::max(workers, 1u); ++i)
    {
        try
        {
            threads.emplace_back([&conversion] { conversion.work(); });
        }
        catch (const std::system_error& e)
        {
            startFailure = e;
            break;
        }
    }
    for (auto& thread : threads)
        thread.join();
    if (startFailure)
        throw *startFailure;
    conversion.throwErrors();
}

void processWav2Flac(const std::function<bool()>& cancel, const std::vector<ConversionJob>& jobs)
{
    detail::processWav2Flac(cancel, jobs, std::thread::hardware_concurrency());
}
} // namespace Vesk::Application
