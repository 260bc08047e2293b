#pragma once

// What the page's file picker asks of the native dialog: its title and kind by
// the picker mode, and a file pattern from the page's extension list.

#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Frontend
{
enum class FilePickerKind
{
    saveFile,
    openFolder,
    openFiles,
    openFile,
};

struct FilePickerRequest
{
    std::string title;
    FilePickerKind kind = FilePickerKind::openFile;
    // Patterns separated by ";": ".wav" gives "*.wav", an empty list "*".
    std::string pattern;
};

// "save-file", "select-folder", "select-multiple-files"; any other mode picks one file.
FilePickerRequest filePickerRequest(std::string_view mode, const std::vector<std::string>& extensions);
} // namespace Vesk::Frontend
