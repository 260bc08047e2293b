/*
 * Checks how a mode and a list of extensions become the title, kind and pattern of a file dialog,
 * one table row per case.
 */
#include "Frontend/FilePicker.h"

#include <gtest/gtest.h>

namespace
{
using namespace Vesk::Frontend;

TEST(FilePicker, TheModeGivesTitleAndKindAndTheExtensionsThePattern)
{
    struct Row
    {
        std::string mode;
        std::vector<std::string> extensions;
        std::string title;
        FilePickerKind kind;
        std::string pattern;
    };
    // Modes are matched by case, and an unknown one such as "Save-File" falls back to picking a
    // single file. Extensions may come as ".wav", "flac" or "*.aif" and are joined as
    // "*.wav;*.flac;*.aif"; without a usable one the pattern is "*". In the last row only ".b"
    // survives.
    const Row rows[] = {
        {"save-file", {".wav"}, "Save file as ...", FilePickerKind::saveFile, "*.wav"},
        {"select-folder", {}, "Select a folder ...", FilePickerKind::openFolder, "*"},
        {"select-multiple-files", {".wav", "flac", "*.aif"}, "Select files ...", FilePickerKind::openFiles,
         "*.wav;*.flac;*.aif"},
        {"", {}, "Select a file ...", FilePickerKind::openFile, "*"},
        {"select-file", {}, "Select a file ...", FilePickerKind::openFile, "*"},
        {"Save-File", {}, "Select a file ...", FilePickerKind::openFile, "*"},
        // Nothing that would widen the filter: separators, wildcards, empty entries.
        {"open", {".a;*", "", ".", "*", ".b"}, "Select a file ...", FilePickerKind::openFile, "*.b"},
    };
    for (const auto& row : rows)
    {
        const auto request = filePickerRequest(row.mode, row.extensions);
        EXPECT_EQ(request.title, row.title) << row.mode;
        EXPECT_EQ(request.kind, row.kind) << row.mode;
        EXPECT_EQ(request.pattern, row.pattern) << row.mode;
    }
}
} // namespace
