#pragma once

// Converts WAV files to FLAC on every hardware thread, one file per thread at
// a time, and reports every failed file in one exception at the end.

#include <functional>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Vesk::Application
{
using ConversionJob = std::pair<boost::filesystem::path, boost::filesystem::path>; // source WAV, destination FLAC

// Workers take the jobs from the end of the list. A cancelled call returns
// normally; `cancel` is asked between jobs, never during a conversion, and
// never by two threads at once. Each failed job ends its worker and adds one
// line "error processing '<source>' => '<destination>' : <message>" to the
// std::runtime_error thrown when all workers have ended. Jobs whose
// destinations name one file are refused with std::runtime_error
// "two samples would be compressed into one file: <destination>" before any
// file is touched.
void processWav2Flac(const std::function<bool()>& cancel, const std::vector<ConversionJob>& jobs);

namespace detail
{
// With a given number of workers (at least one is used).
void processWav2Flac(const std::function<bool()>& cancel, const std::vector<ConversionJob>& jobs, unsigned workers);
} // namespace detail
} // namespace Vesk::Application
