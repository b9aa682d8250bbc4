// Qt's own strings in the window, the notice's button and the text boxes' context menus, in
// the language of the desktop's locale, as the users know them from their other programs.

#include "app/application.h"
#include "support/window_driver.h"

#include <QFile>
#include <QLibraryInfo>
#include <QMenu>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString LinkDown = u"网络连接已经断开，请重新连接！"_s;

// The texts of a context menu's entries, without their shortcuts.
QStringList entries(QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text().section(u'\t', 0, 0);
    }
    return texts;
}

} // namespace

class TstTranslations : public QObject
{
    Q_OBJECT

private slots:
    void qtStringsFollowTheLocale_data();
    void qtStringsFollowTheLocale();
    void desktopLocaleIsTheOneUsed();
    void cleanup();
};

void TstTranslations::qtStringsFollowTheLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("translation"); // the file it needs; empty: none
    QTest::addColumn<QString>("ok");
    QTest::addColumn<QStringList>("menu");

    const QStringList english{u"&Undo"_s,  u"&Redo"_s,  u"Cu&t"_s,      u"&Copy"_s,
                              u"&Paste"_s, u"Delete"_s, u"Select All"_s};
    QTest::newRow("Chinese desktop")
        << QLocale(QLocale::Chinese, QLocale::China) << u"qtbase_zh_CN.qm"_s << u"确定"_s
        << QStringList{u"撤消(&U)"_s, u"重做(&R)"_s, u"剪切(&T)"_s, u"复制(&C)"_s,
                       u"粘贴(&P)"_s, u"删除"_s,     u"全选"_s};
    QTest::newRow("Chinese desktop, Taiwan")
        << QLocale(QLocale::Chinese, QLocale::Taiwan) << u"qtbase_zh_TW.qm"_s << u"確定"_s
        << QStringList{u"復原(&U)"_s, u"重做(&R)"_s, u"剪下(&T)"_s, u"複製(&C)"_s,
                       u"貼上(&P)"_s, u"刪除"_s,     u"全部選擇"_s};
    QTest::newRow("English desktop")
        << QLocale(QLocale::English, QLocale::UnitedStates) << QString() << u"OK"_s << english;
    QTest::newRow("C locale") << QLocale::c() << QString() << u"OK"_s << english;
}

// The program's set-up with the desktop's locale: the notice's one button and the context menus
// of a single-line box and of the message box.
void TstTranslations::qtStringsFollowTheLocale()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, translation);
    QFETCH(QString, ok);
    QFETCH(QStringList, menu);

    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translation.isEmpty() && !QFile::exists(folder + u'/' + translation))
        QSKIP(qPrintable(u"Qt's translations are not installed (no %1 in %2; Debian: "
                         "qt6-translations-l10n)"_s.arg(translation, folder)));

    QLocale::setDefault(locale);
    setUpApplication(*qApp);

    WindowDriver driver;
    driver.setField("TxtIP", u"127.0.0.1"_s);
    driver.notices.expect(LinkDown);
    driver.click("CmdSend"); // the link is down: the notice says so
    QCOMPARE(driver.notices.seen.size(), 1);
    QCOMPARE(driver.notices.seen.first().buttonText, ok);

    const std::unique_ptr<QMenu> fieldMenu(driver.field("TxtIP")->createStandardContextMenu());
    QCOMPARE(entries(fieldMenu.get()), menu);
    const std::unique_ptr<QMenu> boxMenu(driver.box("TxtSendInfo")->createStandardContextMenu());
    QVERIFY2(entries(boxMenu.get()).contains(menu.at(3)),
             qPrintable(entries(boxMenu.get()).join(u", ")));
    // The window's own texts are Chinese whatever the locale.
    QCOMPARE(driver.caption(), u"连接网络"_s);
}

// Without a locale set by anyone, the set-up takes the desktop's (LANG, LC_ALL, LANGUAGE). The
// suite runs this once more on a Chinese desktop.
void TstTranslations::desktopLocaleIsTheOneUsed()
{
    const QLocale desktop = QLocale::system();
    QString ok;
    if (desktop.language() == QLocale::Chinese)
        ok = desktop.script() == QLocale::TraditionalChineseScript ? u"確定"_s : u"确定"_s;
    else if (desktop.language() == QLocale::English || desktop.language() == QLocale::C)
        ok = u"OK"_s;
    else
        QSKIP(
            qPrintable(u"no expectation written for the desktop locale %1"_s.arg(desktop.name())));
    if (ok != u"OK"_s && !QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) +
                                        u"/qtbase_"_s + desktop.name() + u".qm"_s))
        QSKIP("Qt's translations are not installed (Debian: qt6-translations-l10n)");

    setUpApplication(*qApp);
    WindowDriver driver;
    driver.setField("TxtIP", u"127.0.0.1"_s);
    driver.notices.expect(LinkDown);
    driver.click("CmdSend");
    QCOMPARE(driver.notices.seen.size(), 1);
    QCOMPARE(driver.notices.seen.first().buttonText, ok);
}

void TstTranslations::cleanup()
{
    QLocale::setDefault(QLocale::system());
    loadQtTranslations(*qApp, QLocale::system());
}

QTEST_MAIN(TstTranslations)
#include "tst_translations.moc"
