#pragma once

// The files of an SQLite store beside it: created readable by their owner alone, whatever the
// umask (they hold every text), and the lock that makes the store one gateway's.

#include <QString>

#include <memory>
#include <optional>

namespace gateway::store {

// Creates `path` empty with mode 0600; false (and why) when it exists or cannot be made.
bool createPrivateFile(const QString &path, QString *error);

// An exclusive lock on PATH.lock beside a store, held while the object lives (and by nobody
// after the process ends, however it ends). The file holds the PID of its holder.
class StoreLock
{
public:
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    static QString lockPath(const QString &storePath) { return storePath + QStringLiteral(".lock"); }

    // The lock taken; none when another process holds it (`holder`: its PID, -1 when it is not
    // known; 0 when nobody holds it) or the file cannot be used (`error`).
    static std::unique_ptr<StoreLock> take(const QString &storePath, qint64 *holder,
                                           QString *error);

private:
    explicit StoreLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace gateway::store
