/*
 * Derives the sibling names of a target and runs the transaction on the real file system.
 * writeMultipleFiles first takes process-wide locks on all its targets, then passes the Operations
 * functions to the template, and releases the locks once the result is known. The locks are a
 * shared set of path keys guarded by one mutex, and do not hold back other processes.
 */
#include "IOAbstraction/MultipleFileWriting.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "IOAbstraction/Filesystem.h"

namespace Vesk::IOAbstraction::Filesystem::Algorithms
{
namespace fs = boost::filesystem;

// "live.json" gives "live_backup_.json": the suffix goes before the last extension, so the sibling
// keeps the target's extension.
std::string backupName(const path& target)
{
    return target.stem().string() + std::string(backupSuffix) + target.extension().string();
}

path backupPath(const path& target) { return target.parent_path() / backupName(target); }

path temporaryPath(const path& target)
{
    return target.parent_path() / (target.stem().string() + std::string(temporarySuffix) + target.extension().string());
}

bool isTransactionSibling(const path& fileName)
{
    const auto stem = fileName.filename().stem().string();
    return boost::algorithm::ends_with(stem, temporarySuffix) || boost::algorithm::ends_with(stem, backupSuffix);
}

namespace
{
// The files some writeMultipleFiles call of this process is writing. A call
// takes all its targets at once, when none of them is taken, so two calls
// never wait on each other in a cycle.
class TargetLocks
{
public:
    explicit TargetLocks(const FileList& files)
    {
        // Keys are built before the mutex is taken, so the file-system queries hold up no other
        // call. A target listed twice gives one key.
        for (const auto& file : files)
            keys.insert(keyOf(file.first));
        std::unique_lock lock(mutex());
        // The check and the insertion below happen under one hold of the mutex, so no other call
        // can claim a key in between.
        condition().wait(lock, [this] {
            for (const auto& key : keys)
                if (held().count(key))
                    return false;
            return true;
        });
        held().insert(keys.begin(), keys.end());
    }
    ~TargetLocks()
    {
        {
            std::lock_guard lock(mutex());
            for (const auto& key : keys)
                held().erase(key);
        }
        // Waiters may need different keys, so all of them must wake and check again; waking just
        // one could pick a call that is still blocked.
        condition().notify_all();
    }
    TargetLocks(const TargetLocks&) = delete;
    TargetLocks& operator=(const TargetLocks&) = delete;

private:
    // The folder with its links resolved, then the file name: one file, one key.
    static std::string keyOf(const path& target)
    {
        // The target's own name stays unresolved, so a link and the file it points to get
        // different keys.
        return (resolvedPath(target.parent_path()) / target.filename()).string();
    }
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::condition_variable& condition()
    {
        static std::condition_variable instance;
        return instance;
    }
    static std::set<std::string>& held()
    {
        static std::set<std::string> instance;
        return instance;
    }

    std::set<std::string> keys;
};
} // namespace

bool writeMultipleFiles(const FileList& files)
{
    if (files.empty())
        return true;
    const TargetLocks locks(files);
    return detail::writeMultipleFilesImpl(
        files, Operations::openFileWrite, Operations::removeFile, Operations::swapFileWithBackup,
        Operations::fileExists, Operations::renameFile, Operations::syncFile, Operations::syncDirectory);
}
} // namespace Vesk::IOAbstraction::Filesystem::Algorithms
