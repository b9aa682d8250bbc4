/*
 * Paints the label's picture itself, at the size it takes in device pixels, and leaves a label
 * without one to QLabel.
 */
#include "app/picture_box.h"

#include <QPainter>

PictureBox::PictureBox(QWidget *parent) : QLabel(parent) {}

void PictureBox::paintEvent(QPaintEvent *event)
{
    const QPixmap picture = pixmap();
    if (picture.isNull()) {
        QLabel::paintEvent(event);
        return;
    }

    QPainter painter(this);
    drawFrame(&painter);
    // The picture's size on screen, in device pixels, and enlarged to it without smoothing.
    const qreal ratio = devicePixelRatioF();
    const QSizeF shown = picture.deviceIndependentSize() * ratio;
    QPixmap sharp = picture.scaled(qRound(shown.width()), qRound(shown.height()),
                                   Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // At ratio 1.5 a 16-pixel picture becomes 24 pixels; without this they would count as logical
    // units and cover 36.
    sharp.setDevicePixelRatio(ratio);
    painter.drawPixmap(contentsRect().topLeft(), sharp);
}
