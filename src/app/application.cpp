#include "app/application.h"

#include "app/texts.h"
#include "protocol_qt/protocol_qt.h"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace Qt::StringLiterals;

namespace {

// Names the translator the application owns, so that a new locale replaces it.
constexpr QStringView QtTranslatorName = u"qtbase translations";

// glibc keeps what large blocks free for the next ones: once a block mapped by itself is
// freed, it raises its threshold for such blocks up to 32 MiB, so that later blocks of some
// megabytes come from the heap, whose free memory stays with the process. The receive log's
// long lines, the reads that carry them and their layouts come and go in such blocks: with
// the threshold fixed, they go back to the system when freed (measured: after a stream of
// long SMS, 48 MiB resident instead of 140).
void returnLargeBlocksWhenFreed()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

} // namespace

void setUpApplication(QApplication &app)
{
    returnLargeBlocksWhenFreed();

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
