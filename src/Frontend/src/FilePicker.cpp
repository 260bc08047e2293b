#include "Frontend/FilePicker.h"

namespace Vesk::Frontend
{
FilePickerRequest filePickerRequest(std::string_view mode, const std::vector<std::string>& extensions)
{
    FilePickerRequest request;
    if (mode == "save-file")
        request = {"Save file as ...", FilePickerKind::saveFile, {}};
    else if (mode == "select-folder")
        request = {"Select a folder ...", FilePickerKind::openFolder, {}};
    else if (mode == "select-multiple-files")
        request = {"Select files ...", FilePickerKind::openFiles, {}};
    else
        request = {"Select a file ...", FilePickerKind::openFile, {}};

    for (std::string_view extension : extensions)
    {
        if (extension.starts_with("*."))
            extension.remove_prefix(2);
        else if (extension.starts_with('.'))
            extension.remove_prefix(1);
        // A pattern separator or wildcard inside one extension would widen the filter.
        if (extension.empty() || extension.find_first_of(";,*?") != std::string_view::npos)
            continue;
        if (!request.pattern.empty())
            request.pattern += ';';
        request.pattern += "*.";
        request.pattern += extension;
    }
    // '*' as a char: GCC 12 warns falsely (-Wrestrict, its bug 105329) where a one-character
    // string literal goes into a std::string.
    if (request.pattern.empty())
        request.pattern = '*';
    return request;
}
} // namespace Vesk::Frontend
