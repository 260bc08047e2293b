#pragma once

// Primitive file operations and byte-exact UTF-8 <-> path conversion.
// Paths are boost.filesystem (v3) paths whose native form is UTF-8 text.

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Vesk::IOAbstraction::Filesystem
{
namespace Operations
{
using boost::filesystem::path;

// None of these throws: every file-system error gives false.
bool fileExists(const path& p);      // a regular file (symbolic links followed)
bool directoryExists(const path& p); // a directory (symbolic links followed)
bool createDirectory(const path& p);   // true only when created now
bool createDirectories(const path& p); // true only when at least one folder was created now
bool removeFile(const path& p);        // a file or empty folder; true only when something was removed
bool renameFile(const path& from, const path& to); // rename(2): an existing file at `to` is replaced

// Opens p for binary writing with truncation. Throws std::ios_base::failure when
// it cannot be opened; later write errors throw as well.
std::unique_ptr<std::ostream> openFileWrite(const path& p);
// Opens p for binary reading; never throws (test the stream).
std::unique_ptr<std::istream> openFileRead(const path& p);

// The regular files directly inside `directory` whose extension (from the last
// dot of the name, a leading dot included) equals `extension` exactly, in
// directory order. Throws boost::filesystem::filesystem_error when the folder
// cannot be read.
std::vector<path> enumerateFilesWithExtension(const path& directory, std::string_view extension);

// Whether p lies on a local volume (network and FUSE file systems are not local).
// Throws std::runtime_error "can't determine if drive is local" when p cannot be queried.
bool isOnLocalDrive(const path& p);

// Puts `replacement` in the place of `destination` and keeps the previous file
// beside it under `backupName` (a single file-name component; a stale file of
// that name is replaced). The previous file is first hard-linked to the backup
// name and the replacement then renamed over it, so `destination` never stops
// naming a complete file; file systems without hard links get two renames.
// A `destination` that does not exist yet simply receives the replacement (no
// backup). A failed swap changes nothing and returns false.
bool swapFileWithBackup(const path& destination, const path& replacement, const std::string& backupName);

// Flush a file's data, or a folder's entries, to storage (fsync). True on success.
bool syncFile(const path& p);
bool syncDirectory(const path& p);
} // namespace Operations

// True when the text can name one entry inside a folder and nothing else: not
// empty, not "." or "..", no "/" and no NUL. Ids that become file or folder
// names (backup names, preference domains, instrument ids…) must pass this.
bool isSinglePathComponent(std::string_view name) noexcept;

// The absolute form of p with the links of its existing part resolved, so that
// two paths naming one file compare equal; the lexically normal absolute path
// when the file system cannot be asked.
boost::filesystem::path resolvedPath(const boost::filesystem::path& p);

// The path whose native form holds exactly the given UTF-8 bytes (no validation).
boost::filesystem::path pathFromUtf8String(const char* text);
boost::filesystem::path pathFromUtf8String(std::string_view text);
boost::filesystem::path pathFromUtf8String(const std::string& text);
// The path's native form as UTF-8 text.
std::string pathAsUtf8String(const boost::filesystem::path& p);
} // namespace Vesk::IOAbstraction::Filesystem
