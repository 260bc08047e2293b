#pragma once

#include <cstddef>
#include <string>

namespace Vesk::Engine {

/// The limits of one instrument, the same where it is edited, saved and
/// loaded, so that whatever an edit accepts saves and loads again.
///
/// A load holds the document of the stored instrument and everything its
/// modules build from it. Each value of an instrument is charged what a load
/// of it holds (textCharge, and what its module builds of it: a sampler's
/// zones). A load is refused when its document and the charges of its values
/// pass `loadBytes`; an edit is refused when the charges of all values of the
/// instrument after it, with `moduleReserveBytes` for each module (the rest of
/// the stored instrument), would. A document passing `documentBytes` is
/// refused as it is parsed; the values an edit accepts never do, since each is
/// charged at least twice its document.
namespace InstrumentLimits {

inline constexpr std::size_t mebibyte = std::size_t{1} << 20;

/// What one load may hold, the passing copies of the value it changes
/// included. Beside it a load holds the stored block: it adds at most 512 MiB
/// to the running process.
inline constexpr std::size_t loadBytes = std::size_t{400} * mebibyte;

/// The document of one stored instrument: at twice its size (the parser's
/// peak for a document of scalars) the parse of a document this large takes
/// all of `loadBytes`.
inline constexpr std::size_t documentBytes = loadBytes / 2;

/// What an edit leaves of `loadBytes` for each module, for the parts of the
/// stored instrument besides its values: twice the document of the module's
/// descriptor, parameters and pins, and its share of the wires and mappings.
inline constexpr std::size_t moduleReserveBytes = std::size_t{256} << 10;

/// What a load holds of an annotation besides its stored document, in copies
/// of that document: the parsed descriptor's, the module's, and the one the
/// UI is sent with the loaded modules.
inline constexpr std::size_t annotationCopies = 3;

} // namespace InstrumentLimits

/// What a load holds of a value's text of `textBytes` whose stored document
/// (as Json::documentSize counts it; 0 for a plain text) is `documentBytes`:
/// the document, and the text twice (the value and the copy its module keeps
/// or its change handler reads) or the document once more (the parser's peak),
/// whichever is more.
constexpr std::size_t textCharge(std::size_t textBytes, std::size_t documentBytes) noexcept
{
    return documentBytes + (2 * textBytes > documentBytes ? 2 * textBytes : documentBytes);
}

/// A size limit as a refusal names it: "256 MiB" for a whole number of MiB,
/// else "1000 bytes".
std::string sizeText(std::size_t bytes);

} // namespace Vesk::Engine
