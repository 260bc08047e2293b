#pragma once

#include <boost/filesystem/fstream.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <ios>
#include <istream>
#include <limits>
#include <memory>
#include <type_traits>

namespace Vesk::Streams {

// A move-only, type-erased byte source that can be read at any position.
// Positions, offsets and sizes are signed 64-bit byte counts. A short read is
// how the end is signalled; the stream stays usable for the next seek.
class SeekableIStream {
public:
    struct SeekableIStreamConcept {
        virtual ~SeekableIStreamConcept() = default;
        virtual std::size_t read_(char* buffer, std::size_t count) = 0;
        virtual bool seek_(long long offset, std::ios_base::seekdir direction) = 0;
        virtual long long tell_() = 0;
        virtual long long size_() = 0;
    };

    // Model over any standard input stream held by value.
    template <typename Stream>
    class SeekableIStreamModel final : public SeekableIStreamConcept {
    public:
        explicit SeekableIStreamModel(Stream&& stream) : m_Stream(std::move(stream)) {}

        std::size_t read_(char* buffer, std::size_t count) override {
            auto const wanted = static_cast<std::streamsize>(
                std::min<std::size_t>(count, static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max())));
            m_Stream.read(buffer, wanted);
            auto const got = m_Stream.gcount();
            if (m_Stream.fail() || m_Stream.bad())
                m_Stream.clear();
            return static_cast<std::size_t>(got);
        }

        bool seek_(long long offset, std::ios_base::seekdir direction) override {
            m_Stream.seekg(static_cast<std::streamoff>(offset), direction);
            bool const ok = !m_Stream.fail() && !m_Stream.bad();
            m_Stream.clear();
            return ok;
        }

        long long tell_() override { return static_cast<long long>(m_Stream.tellg()); }

        long long size_() override {
            auto const here = m_Stream.tellg();
            m_Stream.seekg(0, std::ios_base::beg);
            auto const begin = m_Stream.tellg();
            m_Stream.seekg(0, std::ios_base::end);
            auto const end = m_Stream.tellg();
            m_Stream.clear();
            if (here != std::streampos(-1))
                m_Stream.seekg(here);
            m_Stream.clear();
            return static_cast<long long>(end - begin);
        }

    private:
        Stream m_Stream;
    };

    SeekableIStream(boost::filesystem::ifstream&& stream);

    // Wraps any other input stream type moved in (string streams, loader streams).
    template <typename Stream>
        requires(std::derived_from<Stream, std::istream> && !std::is_lvalue_reference_v<Stream> &&
                 !std::same_as<Stream, boost::filesystem::ifstream>)
    explicit SeekableIStream(Stream&& stream)
        : m_Model(std::make_unique<SeekableIStreamModel<Stream>>(std::move(stream))) {}

    // Takes a model of its own (for stream types that are not standard streams).
    explicit SeekableIStream(std::unique_ptr<SeekableIStreamConcept> model) noexcept;

    SeekableIStream(SeekableIStream&&) noexcept = default;
    SeekableIStream& operator=(SeekableIStream&&) noexcept = default;
    SeekableIStream(SeekableIStream const&) = delete;
    SeekableIStream& operator=(SeekableIStream const&) = delete;
    ~SeekableIStream();

    std::size_t read(char* buffer, std::size_t count) { return m_Model->read_(buffer, count); }
    bool seek(long long offset, std::ios_base::seekdir direction) { return m_Model->seek_(offset, direction); }
    long long tell() { return m_Model->tell_(); }
    long long size() { return m_Model->size_(); }

private:
    std::unique_ptr<SeekableIStreamConcept> m_Model;
};

} // namespace Vesk::Streams
