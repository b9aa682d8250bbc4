#pragma once

#include <QLabel>

// A picture box: shows its picture unscaled at its top-left corner over its own background.
// On a scaled display the picture is enlarged pixel by pixel, so small pixel art such as the
// link lamp stays sharp instead of being smoothed into a blur.
class PictureBox : public QLabel
{
    Q_OBJECT

public:
    explicit PictureBox(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
