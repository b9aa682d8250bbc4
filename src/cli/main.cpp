// vk37-sms: sends an SMS through the module, or prints what the module sends. --help tells all.

#include "cli/program.h"

#include <QCoreApplication>
#include <QFile>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"vk37-sms"_s);

    QFile in;
    QFile out;
    QFile err;
    (void)in.open(0, QIODevice::ReadOnly);
    (void)out.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered);
    (void)err.open(2, QIODevice::WriteOnly | QIODevice::Unbuffered);
    return cli::run(app, in, out, err);
}
