/*
 * Hides a concrete output stream behind a small virtual interface, so callers can write, seek and
 * ask for the position without knowing its type. SeekableOStream owns one model and forwards its
 * calls to it; the template model drives a standard stream, and other sinks can bring their own. A
 * caller learns of a failed write by calling tell or seek afterwards: tell leaves the failure in
 * place, seek reports it once and clears it.
 */
#pragma once

#include <boost/filesystem/fstream.hpp>

#include <concepts>
#include <cstddef>
#include <ios>
#include <memory>
#include <ostream>
#include <type_traits>

namespace Vesk::Streams {

// A move-only, type-erased byte sink that can be written at any position.
// `write` always reports the full count: a failed write leaves the stream
// failed, which the next `seek` (false) or `tell` (-1) reports.
class SeekableOStream {
public:
    struct SeekableOStreamConcept {
        virtual ~SeekableOStreamConcept() = default;
        virtual std::size_t write_(char const* data, std::size_t count) = 0;
        virtual bool seek_(long long offset, std::ios_base::seekdir direction) = 0;
        virtual long long tell_() = 0;
    };

    // Model over any standard output stream held by value.
    template <typename Stream>
    class SeekableOStreamModel final : public SeekableOStreamConcept {
    public:
        explicit SeekableOStreamModel(Stream&& stream) : m_Stream(std::move(stream)) {}

        std::size_t write_(char const* data, std::size_t count) override {
            m_Stream.write(data, static_cast<std::streamsize>(count));
            return count;
        }

        bool seek_(long long offset, std::ios_base::seekdir direction) override {
            if (m_Stream.good()) {
                // Moving a file buffer first writes out its pending bytes, so an earlier write can
                // fail here. The buffer does not touch the stream's state, so failbit is set by
                // hand for the check below.
                auto const moved = m_Stream.rdbuf()->pubseekoff(static_cast<std::streamoff>(offset), direction,
                                                                std::ios_base::out);
                if (moved == std::streampos(std::streamoff(-1)))
                    m_Stream.setstate(std::ios_base::failbit);
            }
            bool const ok = !m_Stream.fail() && !m_Stream.bad();
            // Cleared after ok is taken, so the stream can be used again after a refused seek.
            m_Stream.clear();
            return ok;
        }

        long long tell_() override {
            if (m_Stream.fail() || m_Stream.bad())
                return -1;
            return static_cast<long long>(m_Stream.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::out));
        }

    private:
        Stream m_Stream;
    };

    // Separate from the template, which excludes this type: its definition moves the std::ofstream
    // base instead.
    SeekableOStream(boost::filesystem::ofstream&& stream);

    // Wraps any other output stream type moved in (string streams, for example).
    template <typename Stream>
        requires(std::derived_from<Stream, std::ostream> && !std::is_lvalue_reference_v<Stream> &&
                 !std::same_as<Stream, boost::filesystem::ofstream>)
    explicit SeekableOStream(Stream&& stream)
        : m_Model(std::make_unique<SeekableOStreamModel<Stream>>(std::move(stream))) {}

    // Takes ownership; the model must not be null, since the calls below dereference it unchecked.
    explicit SeekableOStream(std::unique_ptr<SeekableOStreamConcept> model) noexcept;

    SeekableOStream(SeekableOStream&&) noexcept = default;
    SeekableOStream& operator=(SeekableOStream&&) noexcept = default;
    SeekableOStream(SeekableOStream const&) = delete;
    SeekableOStream& operator=(SeekableOStream const&) = delete;
    ~SeekableOStream();

    std::size_t write(char const* data, std::size_t count) { return m_Model->write_(data, count); }
    bool seek(long long offset, std::ios_base::seekdir direction) { return m_Model->seek_(offset, direction); }
    long long tell() { return m_Model->tell_(); }

private:
    std::unique_ptr<SeekableOStreamConcept> m_Model;
};

} // namespace Vesk::Streams
