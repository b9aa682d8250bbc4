#pragma once

// Reading colours off the window as the screen shows it.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSet>

#include <functional>

class QWidget;

// The part of the window's picture that `control` covers, in RGB.
QImage onScreen(QWidget &window, const QWidget *control);

// The pixels of an image that are not its background.
struct Ink {
    QRect bounds;          // the smallest rectangle around them; empty when there are none
    QSet<QRgb> colours;    // every colour among them
    QString firstRejected; // the first that `allowed` turned down, "pixel x,y is #rrggbb"
};
Ink inkOn(const QImage &image, const QColor &background,
          const std::function<bool(const QColor &)> &allowed);
