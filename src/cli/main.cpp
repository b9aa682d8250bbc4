// vk37-sms: sends an SMS through the module, or prints what the module sends. --help tells all.

#include "cli/options.h"
#include "cli/program.h"

#include <QCoreApplication>
#include <QFile>

int main(int argc, char *argv[])
{
    // The bytes as they came: QCoreApplication::arguments() has put U+FFFD in place of any
    // that are not UTF-8.
    QByteArrayList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vk37-sms"));

    QFile in;
    QFile out;
    QFile err;
    (void)in.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered); // reads no more than asked
    (void)out.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered);
    (void)err.open(2, QIODevice::WriteOnly | QIODevice::Unbuffered);
    return cli::run(app, cli::argumentsFromBytes(arguments), in, out, err);
}
