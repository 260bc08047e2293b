#include "FileStream.h"

#include <boost/filesystem/fstream.hpp>

namespace Vesk::Codecs::detail
{
Streams::SeekableIStream openFileStream(const boost::filesystem::path& path)
{
    boost::filesystem::ifstream file(path, std::ios_base::in | std::ios_base::binary);
    return Streams::SeekableIStream(std::move(file));
}
} // namespace Vesk::Codecs::detail
