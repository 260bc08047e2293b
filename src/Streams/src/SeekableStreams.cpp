#include "Streams/SeekableIStream.h"
#include "Streams/SeekableOStream.h"

#include <fstream>

namespace Vesk::Streams {

// Boost's file streams cannot be moved themselves, but their standard bases
// can: the model takes over the buffer, state and position through the base.
SeekableIStream::SeekableIStream(boost::filesystem::ifstream&& stream)
    : m_Model(std::make_unique<SeekableIStreamModel<std::ifstream>>(std::move(static_cast<std::ifstream&>(stream)))) {}

SeekableIStream::SeekableIStream(std::unique_ptr<SeekableIStreamConcept> model) noexcept : m_Model(std::move(model)) {}

SeekableIStream::~SeekableIStream() = default;

SeekableOStream::SeekableOStream(boost::filesystem::ofstream&& stream)
    : m_Model(std::make_unique<SeekableOStreamModel<std::ofstream>>(std::move(static_cast<std::ofstream&>(stream)))) {}

SeekableOStream::SeekableOStream(std::unique_ptr<SeekableOStreamConcept> model) noexcept : m_Model(std::move(model)) {}

SeekableOStream::~SeekableOStream() = default;

} // namespace Vesk::Streams
