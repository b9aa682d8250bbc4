// vk37-sms: sends an SMS through the module, or prints what the module sends. --help tells all.

#include "cli/options.h"
#include "cli/program.h"

#include <QCoreApplication>
#include <QFile>

using namespace Qt::StringLiterals;

#include <fcntl.h>
#include <unistd.h>

namespace {

// A standard stream that was closed (>&-) is held by /dev/null opened the other way, so that
// no socket or file the program opens takes its number, and reading or writing it fails as
// for a closed stream (EBADF).
void holdClosedStreams()
{
    const int otherWay[] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        const int held = ::open("/dev/null", otherWay[fd]);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    holdClosedStreams();
    // The bytes as they came: QCoreApplication::arguments() has put U+FFFD in place of any
    // that are not UTF-8.
    QByteArrayList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"vk37-sms"_s);

    QFile in;
    (void)in.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered); // reads no more than asked
    return cli::run(app, cli::argumentsFromBytes(arguments), in);
}
