#pragma once

#include "Streams/SeekableIStream.h"

#include <boost/filesystem/path.hpp>

namespace Vesk::Codecs::detail
{
// The file opened for binary reading; a file that cannot be opened reads as
// empty, so the decoder's open fails with its own error.
Streams::SeekableIStream openFileStream(const boost::filesystem::path& path);
} // namespace Vesk::Codecs::detail
