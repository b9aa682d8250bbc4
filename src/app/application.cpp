#include "app/application.h"

#include "app/texts.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

void setUpApplication(QApplication &app)
{
    // Only the application name: a display name would be appended to every window caption.
    QApplication::setApplicationName(texts::ApplicationTitle);
    if (auto *style = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(style);

    QFont font = app.font();
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Microsoft YaHei"), QStringLiteral("SimSun"),
                      QStringLiteral("PingFang SC")});
    app.setFont(font);
}
