// The link lamp: the two pictures of ImageList1 pixel by pixel, and PicState showing picture 1
// from start-up, unscaled, over the same colour as the frame around it.

#include "app/application.h"
#include "app/image_list.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QSet>
#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

constexpr QRgb Black = 0xff000000;
constexpr QRgb Grey = 0xff808080;
constexpr QRgb White = 0xffffffff;

// The disc of 15 pixels across in the top-left 15 x 15: every pixel whose centre lies within
// 7.5 pixels of the centre of pixel (7, 7).
bool inDisc(int x, int y)
{
    return (x - 7) * (x - 7) + (y - 7) * (y - 7) <= 56.25;
}

bool opaque(const QImage &image, int x, int y)
{
    return image.rect().contains(x, y) && qAlpha(image.pixel(x, y)) == 255;
}

// Whether a pixel of `colour` lies within `reach` pixels, diagonals counting one.
bool near(const QImage &image, int x, int y, QRgb colour, int reach)
{
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            if ((dx != 0 || dy != 0) && opaque(image, x + dx, y + dy) &&
                image.pixel(x + dx, y + dy) == colour)
                return true;
        }
    }
    return false;
}

bool besideColour(const QImage &image, int x, int y, QRgb colour)
{
    const auto is = [&](int px, int py) {
        return opaque(image, px, py) && image.pixel(px, py) == colour;
    };
    return is(x - 1, y) || is(x + 1, y) || is(x, y - 1) || is(x, y + 1);
}

bool nextToTransparent(const QImage &image, int x, int y)
{
    return !opaque(image, x - 1, y) || !opaque(image, x + 1, y) || !opaque(image, x, y - 1) ||
           !opaque(image, x, y + 1);
}

QString at(int x, int y)
{
    return u"pixel %1,%2"_s.arg(x).arg(y);
}

} // namespace

class TstLamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void picture_data();
    void picture();
    void bothPicturesHaveOneShape();
    void onlyTwoPictures();
    void lampAtStart();
};

void TstLamp::picture_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QColor>("face");
    QTest::newRow("1: off, dark green") << 1 << QColor(0, 128, 0);
    QTest::newRow("2: on, bright green") << 2 << QColor(0, 255, 0);
}

void TstLamp::picture()
{
    QFETCH(int, index);
    QFETCH(QColor, face);

    const QImage image =
        ImageList().ListImage(index).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(16, 16));

    int highlight = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // The disc alone is opaque; everything else, the bottom row and the right-hand
            // column among it, is fully transparent.
            if (!inDisc(x, y)) {
                QVERIFY2(qAlpha(pixel) == 0, qPrintable(at(x, y)));
                continue;
            }
            QVERIFY2(qAlpha(pixel) == 255, qPrintable(at(x, y)));
            // A black outline one pixel wide: exactly the pixels at the disc's edge.
            QVERIFY2((pixel == Black) == nextToTransparent(image, x, y), qPrintable(at(x, y)));
            if (pixel == Black)
                continue;
            // Inside it the grey rim, one or two pixels wide: what lies beside the outline is
            // grey, and grey is never more than two pixels from it.
            if (besideColour(image, x, y, Black))
                QVERIFY2(pixel == Grey, qPrintable(at(x, y)));
            if (pixel == Grey) {
                QVERIFY2(near(image, x, y, Black, 2), qPrintable(at(x, y)));
                continue;
            }
            if (pixel == White) {
                // The highlight: in the upper-left quarter of the face.
                ++highlight;
                QVERIFY2(x < 7 && y < 7, qPrintable(at(x, y)));
                QVERIFY2(near(image, x, y, White, 1), qPrintable(at(x, y))); // one stroke
                continue;
            }
            QVERIFY2(QColor(pixel) == face,
                     qPrintable(at(x, y) + QLatin1Char(' ') + QColor(pixel).name()));
        }
    }
    QCOMPARE(highlight, 7);
    QCOMPARE(image.pixelColor(7, 7), face);
}

// The two lamps differ in the face alone.
void TstLamp::bothPicturesHaveOneShape()
{
    ImageList list;
    const QImage off = list.ListImage(1).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage on = list.ListImage(2).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (off.pixelColor(x, y) == QColor(0, 128, 0))
                QVERIFY2(on.pixelColor(x, y) == QColor(0, 255, 0), qPrintable(at(x, y)));
            else
                QVERIFY2(on.pixel(x, y) == off.pixel(x, y), qPrintable(at(x, y)));
        }
    }
}

void TstLamp::onlyTwoPictures()
{
    ImageList list;
    QCOMPARE(list.Count(), 2);
    QVERIFY(list.ListImage(0).isNull());
    QVERIFY(list.ListImage(3).isNull());
}

// On screen: the picture at PicState's top-left, unscaled; where it is transparent, and in the
// box's 17th row and column, the colour of the frame around the box. On a scaled display (the
// suite runs this test at 1, 1.5 and 2) every pixel is enlarged as a block, never smoothed.
void TstLamp::lampAtStart()
{
    WindowDriver driver;
    auto *lamp = driver.get<QLabel>("PicState");
    QCOMPARE(lamp->size(), QSize(17, 17));
    QCOMPARE(lamp->frameShape(), QFrame::NoFrame);
    QVERIFY(driver.lampOff());

    const QImage window = driver.window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const qreal ratio = window.devicePixelRatio();
    QCOMPARE(ratio, driver.window.devicePixelRatioF());
    const QPointF origin = QPointF(lamp->mapTo(&driver.window, QPoint(0, 0))) * ratio;
    const QColor frame = window.pixelColor((origin - QPointF(3, 3) * ratio).toPoint());
    QCOMPARE(frame, lamp->parentWidget()->palette().color(QPalette::Window));

    const QImage off = ImageList().ListImage(1).toImage().convertToFormat(QImage::Format_ARGB32);
    QSet<QRgb> colours{frame.rgba()};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (qAlpha(off.pixel(x, y)) == 255)
                colours << off.pixel(x, y);

    const bool wholeRatio = ratio == std::floor(ratio);
    const int shown = qRound(17 * ratio);
    for (int y = 0; y < shown; ++y) {
        for (int x = 0; x < shown; ++x) {
            const QColor actual = window.pixelColor(origin.toPoint() + QPoint(x, y));
            const QString where = at(x, y) + u" at scale %1: %2"_s.arg(ratio).arg(actual.name());
            // Never a blend: only the picture's own colours and the frame's.
            QVERIFY2(colours.contains(actual.rgba()), qPrintable(where));
            if (!wholeRatio)
                continue;
            // Each of the picture's pixels a square block of ratio x ratio device pixels.
            const int px = x / int(ratio), py = y / int(ratio);
            const bool inPicture = px < 16 && py < 16 && qAlpha(off.pixel(px, py)) == 255;
            const QColor expected = inPicture ? off.pixelColor(px, py) : frame;
            QVERIFY2(actual == expected, qPrintable(where + u", not "_s + expected.name()));
        }
    }
}

QTEST_MAIN(TstLamp)
#include "tst_lamp.moc"
