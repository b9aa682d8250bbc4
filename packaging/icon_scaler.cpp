// Scales the window's pixel-art icon by a whole factor for the desktop's icon theme. Nearest
// neighbour only, so every source pixel becomes a sharp square block of the larger picture.
//
//   vk37-icon-scaler SOURCE OUTPUT SIZE    SIZE a whole multiple of the source's side

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QString>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

int fail(const QString &message)
{
    std::fputs(u"vk37-icon-scaler: %1\n"_s.arg(message).toLocal8Bit().constData(), stderr);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return fail(u"usage: vk37-icon-scaler SOURCE OUTPUT SIZE"_s);
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    bool isNumber = false;
    const int size = QString::fromLocal8Bit(argv[3]).toInt(&isNumber);

    const QImage image(source);
    if (image.isNull())
        return fail(u"cannot read %1"_s.arg(source));
    if (image.width() != image.height())
        return fail(
            u"%1 is %2x%3, not square"_s.arg(source).arg(image.width()).arg(image.height()));
    if (!isNumber || size < image.width() || size % image.width() != 0)
        return fail(u"%1 is not a whole multiple of the source's %2 pixels"_s
                        .arg(QString::fromLocal8Bit(argv[3]))
                        .arg(image.width()));

    const QImage scaled = image.convertToFormat(QImage::Format_ARGB32)
                              .scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (!QDir().mkpath(QFileInfo(output).absolutePath()))
        return fail(u"cannot make the folder of %1"_s.arg(output));
    if (!scaled.save(output, "PNG"))
        return fail(u"cannot write %1"_s.arg(output));
    return 0;
}
