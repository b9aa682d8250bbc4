#pragma once

#include <QObject>
#include <QString>
#include <QTextCharFormat>
#include <QTextObjectInterface>

#include <vector>

class QMimeData;
class QTextCursor;
class QTextDocument;

// Keeps grapheme clusters of unbounded length (a letter with a million combining marks, say)
// out of a document's layout, while the text stays exact for whoever reads it.
//
// Shaping a cluster costs time in the square of its length, up to the 4,096 code units at which
// the layout cuts its runs, and again at every paint; a cluster cannot be broken over lines. So a
// cluster longer than LongestClusterShown is inserted as its first code units, then one object
// replacement character, a stand-in drawn as a small box that tells how many code units follow
// unseen. The code units it stands for are kept here, by the stand-in's position, which follows
// every edit of the document; readers of the text (text(), a copy) put them back. The document
// itself (toPlainText(), toRawText(), what accessibility reads) holds the stand-ins.
class LongClusters : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    // Longest cluster laid out as it is, in code units: more than any cluster of real text (an
    // emoji sequence, a stack of accents) holds.
    static constexpr qsizetype LongestClusterShown = 64;
    // Of a longer cluster, the code units shown before its stand-in: the letter and a few of
    // its marks, whose stack stays near the line.
    static constexpr qsizetype ShownOfLongCluster = 8;
    // The object type of the stand-ins' format.
    static constexpr int StandInObject = QTextFormat::UserObject + 37;

    // Handles the stand-ins of `document`, and goes with it. With VK37_BENCH_LAY_OUT_CLUSTERS
    // set in the environment it inserts every text as it is, as the box did before: a setting
    // for the benchmark that measures both ways, not for users.
    explicit LongClusters(QTextDocument *document);

    // False when `text` surely holds no cluster longer than LongestClusterShown.
    static bool mayHoldLongCluster(const QString &text);

    // Inserts `text` at `cursor` in the cursor's character format, each cluster longer than
    // LongestClusterShown cut after ShownOfLongCluster code units (or one fewer, not to split a
    // surrogate pair) and the rest replaced by a stand-in.
    void insert(QTextCursor &cursor, const QString &text);

    // `raw` is the document's text from position `from` on, as toRawText() gives it: the same
    // with each stand-in in it replaced by the code units it stands for.
    QString expanded(const QString &raw, qsizetype from = 0) const;
    // Whether a stand-in lies in [from, to).
    bool holdsStandIn(qsizetype from, qsizetype to) const;
    // The code units the stand-ins in [from, to) stand for beyond their own one each.
    qsizetype hiddenLength(qsizetype from, qsizetype to) const;
    qsizetype hiddenLength() const { return m_hidden; }
    // What a copy of the cursor's selection holds: the plain text Qt's copy gives, with the
    // stand-ins' code units put back.
    QMimeData *mimeData(const QTextCursor &selection) const;

    QSizeF intrinsicSize(QTextDocument *document, int posInDocument,
                         const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document,
                    int posInDocument, const QTextFormat &format) override;

private:
    struct StandIn {
        qsizetype position;
        QString text;
    };

    void followChange(int position, int removed, int added);
    const StandIn *standInAt(qsizetype position) const;
    QString label(const QTextDocument *document, int posInDocument) const;

    QTextDocument *m_document;
    bool m_layOutWhole;
    std::vector<StandIn> m_standIns; // in document order
    // Inserted in an edit block whose change the document has not told yet; their positions
    // are already those after the change.
    std::vector<StandIn> m_pending;
    qsizetype m_hidden = 0;
};
