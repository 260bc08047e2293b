#pragma once

// Writing several files as one transaction: each target is written to a
// temporary sibling, flushed and synced, then swapped into place while its
// previous content stays under a backup sibling; when every target is in place
// the folders are synced and only then are the backups removed. When any step
// fails, the targets already swapped get their previous content back.

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "IOAbstraction/Transaction.h"

namespace Vesk::IOAbstraction::Filesystem::Algorithms
{
using boost::filesystem::path;

// Writes the whole content of one file; the path is the temporary file's, for
// the writer's own error reports.
using Writer = std::function<void(std::ostream&, const path&)>;
using FileList = std::vector<std::pair<path, Writer>>;

inline constexpr std::string_view temporarySuffix = "_tempfile_";
inline constexpr std::string_view backupSuffix = "_backup_";

// Stem + "_backup_" + extension (a bare file name), and the temporary path
// beside the target: stem + "_tempfile_" + extension.
std::string backupName(const path& target);
path backupPath(const path& target);
path temporaryPath(const path& target);

// Whether a file name is a temporary or backup sibling of a transaction (its
// stem ends with "_tempfile_" or "_backup_"), which is never content.
bool isTransactionSibling(const path& fileName);

// The real file system, with every target locked for the whole call against
// other writes to the same file in this process (the same file reached through
// a linked folder included). False when any file failed and the others were
// rolled back. An exception that does not derive from std::exception passes
// through at once, leaving the siblings of that moment on disk.
bool writeMultipleFiles(const FileList& files);

namespace detail
{
// The algorithm over injected operations, so that every step can be made to fail.
//   openFileWrite(path) -> std::unique_ptr<std::ostream> (throws on failure)
//   removeFile(path), fileExists(path), renameFile(from, to),
//   syncFile(path), syncDirectory(path) -> bool, never throw
//   swapFileWithBackup(target, replacement, backup name) -> bool
template <class OpenFileWrite, class RemoveFile, class SwapFileWithBackup, class FileExists, class RenameFile,
          class SyncFile, class SyncDirectory>
bool writeMultipleFilesImpl(const FileList& files, OpenFileWrite openFileWrite, RemoveFile removeFile,
                            SwapFileWithBackup swapFileWithBackup, FileExists fileExists, RenameFile renameFile,
                            SyncFile syncFile, SyncDirectory syncDirectory)
{
    if (files.empty())
        return true;

    std::vector<path> backups;
    std::vector<path> folders;
    Utility::Transaction transaction;
    for (const auto& file : files)
    {
        const path target = file.first;
        const Writer writer = file.second;
        const auto backup = backupPath(target);
        backups.push_back(backup);
        if (std::find(folders.begin(), folders.end(), target.parent_path()) == folders.end())
            folders.push_back(target.parent_path());

        // Only a swap that replaced an existing target has a backup of its own;
        // a file under the backup name otherwise is stale and never restored.
        auto replacedExisting = std::make_shared<bool>(false);
        auto write = [=, &openFileWrite, &removeFile, &swapFileWithBackup, &fileExists, &syncFile]() -> bool {
            const auto temporary = temporaryPath(target);
            try
            {
                {
                    std::unique_ptr<std::ostream> stream = openFileWrite(temporary);
                    if (!stream)
                        return false;
                    writer(*stream, temporary);
                    stream->flush();
                    if (auto* file = dynamic_cast<std::ofstream*>(stream.get()))
                        file->close();
                }
                if (!syncFile(temporary))
                {
                    removeFile(temporary);
                    return false;
                }
                const bool existed = fileExists(target);
                if (!swapFileWithBackup(target, temporary, backupName(target)))
                {
                    removeFile(temporary);
                    return false;
                }
                *replacedExisting = existed;
                return true;
            }
            catch (const std::exception&)
            {
                removeFile(temporary);
                return false;
            }
        };
        auto restore = [=, &fileExists, &renameFile] {
            if (*replacedExisting && fileExists(backup))
                renameFile(backup, target);
        };
        transaction.add({std::move(write), std::move(restore)});
    }
    transaction.add({[&] {
                         for (const auto& folder : folders)
                             if (!syncDirectory(folder))
                                 return false;
                         return true;
                     },
                     [] {}});

    if (!transaction.commit())
        return false;
    for (const auto& backup : backups)
        removeFile(backup);
    for (const auto& folder : folders)
        syncDirectory(folder);
    return true;
}
} // namespace detail
} // namespace Vesk::IOAbstraction::Filesystem::Algorithms
