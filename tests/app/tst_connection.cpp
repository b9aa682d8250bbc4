#include <QTest>
class Stub : public QObject { Q_OBJECT private slots: void nothingYet() {} };
QTEST_MAIN(Stub)
#include "tst_connection.moc"
