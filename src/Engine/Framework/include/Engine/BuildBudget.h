#pragma once

#include "Engine/InstrumentLimits.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vesk::Engine {

/// A load or edit refused because one of its values would build more than
/// the budget has left; what() names the value, its module and what was too large
/// ("Value of property 'SampleMappings' of module 'sampler3'
/// (Instrument/ScriptableSampler) is too large to load: its 54840 zones would
/// pass the 400 MiB one load may build"), the text the UI shows.
class BuildTooLarge : public std::length_error {
public:
    using std::length_error::length_error;
};

/// What of an instrument a part of a build belongs to, as a refusal names
/// it: the value of a property, an annotation of a module, or a module.
struct BuildSubject {
    enum class Kind { Value, Annotation, Module };
    std::string_view propertyId;
    std::string_view instanceId;
    std::string_view moduleId;
    Kind kind = Kind::Value;
};

/// What the modules of one load may build together, in bytes of memory. A
/// stored block is bounded by the size of its document, but what its values
/// build is not: zones take far more than their text, a control character
/// writes back as six bytes ("\u00XX"), and a text is held more than once
/// while it is handed on. Every module of a load takes what it builds from
/// the one budget before it builds it, so that many values each within their
/// own limits cannot add up. A property edit takes from a budget of what the
/// rest of the instrument leaves, so that the instrument after it loads.
/// Used by one thread at a time.
class BuildBudget {
public:
    /// What one load may hold, its stored document included.
    static constexpr std::size_t defaultBytes = InstrumentLimits::loadBytes;

    explicit BuildBudget(std::size_t bytes = defaultBytes) noexcept : limit(bytes), admitted(bytes) {}
    /// A budget of `bytes` whose first `taken` are spoken for: what the
    /// refusals name as the limit is `bytes`. A change of an instrument that
    /// already costs more (`before`) may take up to that: what does not grow
    /// an instrument is never refused.
    BuildBudget(std::size_t bytes, std::size_t taken, std::size_t before = 0) noexcept
        : limit(bytes), admitted(before > bytes ? before : bytes), taken(taken < admitted ? taken : admitted)
    {
    }

    std::size_t remaining() const noexcept { return admitted - taken; }
    std::size_t used() const noexcept { return taken; }
    /// The most that was used at once.
    std::size_t peak() const noexcept { return highest > taken ? highest : taken; }

    /// Takes `bytes`, or throws BuildTooLarge and takes nothing when fewer are
    /// left; `what` says what of the subject needs them ("its 54840 zones").
    void take(std::size_t bytes, BuildSubject const& subject, std::string_view what);
    /// Throws what `take` would, and takes nothing.
    void check(std::size_t bytes, BuildSubject const& subject, std::string_view what) const;
    /// Takes, as `take` does, what the text a value stores is charged beyond
    /// the text it was handed (a completed text): what the value's stored text
    /// is charged counts it as taken (takenForTexts).
    void takeForText(std::size_t bytes, BuildSubject const& subject, std::string_view what);
    std::size_t takenForTexts() const noexcept { return forTexts; }

    /// Gives back what was taken only while a part was built.
    void give(std::size_t bytes) noexcept;

    /// Keeps room for a copy of `bytes` that passes while one value of the
    /// instrument is loaded, beside all it holds: only the largest such copy
    /// is taken, once, and never given back. Throws as `take`.
    void pass(std::size_t bytes, BuildSubject const& subject, std::string_view what);
    /// What `pass` has taken.
    std::size_t passing() const noexcept { return largestPassing; }

    /// The refusal `take` throws.
    [[noreturn]] void refuse(BuildSubject const& subject, std::string_view what) const;
    /// The refusal of a part past another limit of `bound` bytes, `of` saying
    /// whose ("one value may hold").
    [[noreturn]] static void refuse(BuildSubject const& subject, std::string_view what, std::size_t bound,
                                    std::string_view of);

private:
    std::size_t limit;
    std::size_t admitted;
    std::size_t taken = 0;
    std::size_t highest = 0;
    std::size_t largestPassing = 0;
    std::size_t forTexts = 0;
};

} // namespace Vesk::Engine
