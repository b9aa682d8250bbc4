/*
 * Makes files that only their owner can read, and keeps a second process off a store with flock on
 * a lock file beside it. take opens the file, locks it and only then writes its own PID there; the
 * StoreLock it returns owns the descriptor, and closing that in the destructor gives the lock up.
 */
#include "store/private_files.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

QString systemError(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

} // namespace

bool createPrivateFile(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = u"cannot create %1: %2"_s.arg(path, systemError(errno));
        return false;
    }
    ::fchmod(fd, 0600); // a umask cannot take more away; this gives nothing more either
    ::close(fd);
    return true;
}

StoreLock::~StoreLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}

std::unique_ptr<StoreLock> StoreLock::take(const QString &storePath, qint64 *holder,
                                           QString *error)
{
    *holder = 0;
    const QString path = lockPath(storePath);
    const QByteArray name = QFile::encodeName(path);
    // Opened without O_TRUNC: the file may belong to a running holder, whose PID must stay
    // readable.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = u"cannot open %1: %2"_s.arg(path, systemError(errno));
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, since pread below may overwrite errno.
        const int number = errno;
        if (number == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            bool known = false;
            // "4711\n" gives 4711; an empty or unreadable file gives -1.
            const qint64 pid = QByteArray(text, n > 0 ? int(n) : 0).trimmed().toLongLong(&known);
            *holder = known && pid > 0 ? pid : -1;
            *error = u"locked by another process"_s;
        } else {
            *error = u"cannot lock %1: %2"_s.arg(path, systemError(number));
        }
        ::close(fd);
        return nullptr;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Emptied first, or writing "99\n" over "12345\n" would leave "99\n45\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        *error = u"cannot write %1: %2"_s.arg(path, systemError(errno));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<StoreLock>(new StoreLock(fd));
}

} // namespace gateway::store
