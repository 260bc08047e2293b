#pragma once

#include <cstdint>

namespace Vesk {

/// An editor window's size in pixels: the size the page asks for, or the
/// size the window now has.
struct EditorWindowSize {
    std::int32_t height = 0;
    std::int32_t width = 0;
};

} // namespace Vesk
