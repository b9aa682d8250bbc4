#include "app/application.h"

#include "app/texts.h"
#include "protocol_qt/protocol_qt.h"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace {

// Names the translator the application owns, so that a new locale replaces it.
constexpr QStringView QtTranslatorName = u"qtbase translations";

} // namespace

void setUpApplication(QApplication &app)
{
    // Only the application name: a display name would be appended to every window caption.
    QApplication::setApplicationName(protocol::qt::fromText(texts::ApplicationTitle));
    if (auto *style = QStyleFactory::create(u"Windows"_s))
        QApplication::setStyle(style);

    QFont font = app.font();
    font.setFamilies({u"DejaVu Sans"_s, u"Noto Sans CJK SC"_s, u"Microsoft YaHei"_s, u"SimSun"_s,
                      u"PingFang SC"_s});
    app.setFont(font);

    // The default locale is the desktop's: the program never sets one of its own.
    loadQtTranslations(app, QLocale());
}

bool loadQtTranslations(QApplication &app, const QLocale &locale)
{
    if (auto *before =
            app.findChild<QTranslator *>(QtTranslatorName.toString(), Qt::FindDirectChildrenOnly)) {
        QApplication::removeTranslator(before);
        delete before;
    }
    auto *translator = new QTranslator(&app);
    translator->setObjectName(QtTranslatorName.toString());
    if (!translator->load(locale, u"qtbase"_s, u"_"_s,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QApplication::installTranslator(translator);
    return true;
}
