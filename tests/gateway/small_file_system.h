#pragma once

// A tmpfs of a given size mounted on a temporary folder (as root), unmounted when it goes: a store
// that runs out of room, for the tests of a store that cannot write.

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace gateway::test {

class SmallFileSystem
{
public:
    explicit SmallFileSystem(const char *size)
    {
        const QByteArray options = QByteArray("size=") + size;
        if (::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0,
                    options.constData()) == 0)
            mounted = true;
        else
            failure = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallFileSystem()
    {
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    QString filePath(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    bool mounted = false;
    QString failure; // why it could not be mounted
};

} // namespace gateway::test
