/*
 * Turns a control's area of the window into an image and gathers the pixels that differ from a
 * background colour.
 */
#include "support/pixels.h"

#include <QWidget>

using namespace Qt::StringLiterals;

QImage onScreen(QWidget &window, const QWidget *control)
{
    const QImage whole = window.grab().toImage();
    const QRect where(control->mapTo(&window, QPoint(0, 0)), control->size());
    return whole.copy(where).convertToFormat(QImage::Format_RGB32);
}

Ink inkOn(const QImage &image, const QColor &background,
          const std::function<bool(const QColor &)> &allowed)
{
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c == background)
                continue;
            // Uniting with an empty rectangle gives the other one, so the first pixel needs no
            // special case.
            ink.bounds |= QRect(x, y, 1, 1);
            ink.colours << c.rgb();
            // Once one pixel is rejected, `allowed` is not called again.
            if (ink.firstRejected.isEmpty() && !allowed(c))
                ink.firstRejected = u"pixel %1,%2 is %3"_s.arg(x).arg(y).arg(c.name());
        }
    }
    return ink;
}
