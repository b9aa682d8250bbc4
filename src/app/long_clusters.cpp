#include "app/long_clusters.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <iterator>

using namespace Qt::StringLiterals;

namespace {

// Code units that always begin a grapheme cluster of their own unless a prepended character
// comes before them, and that nothing but combining characters can follow within one: printable
// ASCII and the common CJK ideographs. A cluster holds at most one of them.
bool beginsItsOwnCluster(QChar unit)
{
    const char16_t u = unit.unicode();
    return (u >= 0x20 && u <= 0x7e) || (u >= 0x4e00 && u <= 0x9fff);
}

} // namespace

// False when no cluster of `text` can be longer than LongestClusterShown, told without
// finding the clusters (which would cost every line of a flood its time). A longer cluster
// holds at most one code unit that begins its own cluster, so on one side of it, or without
// one, it has a run of at least half that length of other code units.
bool LongClusters::mayHoldLongCluster(const QString &text)
{
    constexpr qsizetype longestSafeRun = LongestClusterShown / 2 - 1;
    if (text.size() <= LongestClusterShown)
        return false;
    qsizetype run = 0;
    for (const QChar unit : text) {
        run = beginsItsOwnCluster(unit) ? 0 : run + 1;
        if (run > longestSafeRun)
            return true;
    }
    return false;
}

namespace {

// As QTextDocument::toPlainText gives the text, code unit for code unit.
QString asPlainText(QString text)
{
    for (QChar &unit : text) {
        switch (unit.unicode()) {
        case 0xfdd0: // the beginning and the end of a frame
        case 0xfdd1:
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator:
            unit = u'\n';
            break;
        case QChar::Nbsp:
            unit = u' ';
            break;
        default:
            break;
        }
    }
    return text;
}

QFont fontOf(const QTextFormat &format, const QTextDocument *document)
{
    return format.toCharFormat().font().resolve(document->defaultFont());
}

// The stand-in's label: three quarters of the text's size.
QFont labelFontOf(const QTextFormat &format, const QTextDocument *document)
{
    QFont font = fontOf(format, document);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.75);
    else
        font.setPixelSize(std::max(1, font.pixelSize() * 3 / 4));
    return font;
}

} // namespace

LongClusters::LongClusters(QTextDocument *document)
    : QObject(document), m_document(document),
      m_layOutWhole(qEnvironmentVariableIsSet("VK37_BENCH_LAY_OUT_CLUSTERS"))
{
    document->documentLayout()->registerHandler(StandInObject, this);
    connect(document, &QTextDocument::contentsChange, this, &LongClusters::followChange);
}

void LongClusters::insert(QTextCursor &cursor, const QString &text)
{
    if (m_layOutWhole || !mayHoldLongCluster(text)) {
        cursor.insertText(text);
        return;
    }
    // The format insertText(text) would give the text, and the same for the stand-ins.
    QTextCharFormat format = cursor.charFormat();
    format.clearProperty(QTextFormat::ObjectType);
    QTextCharFormat standIn = format;
    standIn.setObjectType(StandInObject);

    cursor.beginEditBlock();
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype written = 0;
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end != -1;
         start = end, end = clusters.toNextBoundary()) {
        if (end - start <= LongestClusterShown)
            continue;
        qsizetype cut = start + ShownOfLongCluster;
        if (text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate())
            --cut;
        cursor.insertText(text.sliced(written, cut - written), format);
        cursor.insertText(QString(QChar::ObjectReplacementCharacter), standIn);
        m_pending.push_back({cursor.position() - 1, text.sliced(cut, end - cut)});
        m_hidden += end - cut - 1;
        written = end;
    }
    cursor.insertText(text.sliced(written), format);
    cursor.endEditBlock();
}

// The document tells every edit once its edit block ends: the stand-ins after it move with the
// text, those in what it replaced are gone (unless only formats changed), and those inserted
// meanwhile join the others.
void LongClusters::followChange(int position, int removed, int added)
{
    const auto byPosition = [](const StandIn &s, qsizetype at) { return s.position < at; };
    const auto first =
        std::lower_bound(m_standIns.begin(), m_standIns.end(), qsizetype(position), byPosition);
    const auto after =
        std::lower_bound(first, m_standIns.end(), qsizetype(position) + removed, byPosition);
    const auto stillThere = [&](const StandIn &s) {
        if (removed != added ||
            m_document->characterAt(int(s.position)) != QChar::ObjectReplacementCharacter)
            return false;
        QTextCursor at(m_document);
        at.setPosition(int(s.position) + 1);
        return at.charFormat().objectType() == StandInObject;
    };
    const auto gone = std::stable_partition(first, after, stillThere);
    for (auto s = gone; s != after; ++s)
        m_hidden -= s->text.size() - 1;
    const auto rest = m_standIns.erase(gone, after);
    for (auto s = rest; s != m_standIns.end(); ++s)
        s->position += added - removed;

    if (m_pending.empty())
        return;
    const auto oldEnd = std::ptrdiff_t(m_standIns.size());
    std::move(m_pending.begin(), m_pending.end(), std::back_inserter(m_standIns));
    m_pending.clear();
    std::inplace_merge(m_standIns.begin(), m_standIns.begin() + oldEnd, m_standIns.end(),
                       [](const StandIn &a, const StandIn &b) { return a.position < b.position; });
}

QString LongClusters::expanded(const QString &raw, qsizetype from) const
{
    const auto byPosition = [](const StandIn &s, qsizetype at) { return s.position < at; };
    auto s = std::lower_bound(m_standIns.begin(), m_standIns.end(), from, byPosition);
    const auto end = std::lower_bound(s, m_standIns.end(), from + raw.size(), byPosition);
    if (s == end)
        return raw;
    QString result;
    result.reserve(raw.size() + hiddenLength(from, from + raw.size()));
    qsizetype copied = 0;
    for (; s != end; ++s) {
        const qsizetype at = s->position - from;
        if (raw.at(at) != QChar::ObjectReplacementCharacter)
            continue;
        result += QStringView(raw).sliced(copied, at - copied);
        result += s->text;
        copied = at + 1;
    }
    result += QStringView(raw).sliced(copied);
    return result;
}

bool LongClusters::holdsStandIn(qsizetype from, qsizetype to) const
{
    const auto byPosition = [](const StandIn &s, qsizetype at) { return s.position < at; };
    const auto s = std::lower_bound(m_standIns.begin(), m_standIns.end(), from, byPosition);
    return s != m_standIns.end() && s->position < to;
}

qsizetype LongClusters::hiddenLength(qsizetype from, qsizetype to) const
{
    const auto byPosition = [](const StandIn &s, qsizetype at) { return s.position < at; };
    qsizetype hidden = 0;
    for (auto s = std::lower_bound(m_standIns.begin(), m_standIns.end(), from, byPosition);
         s != m_standIns.end() && s->position < to; ++s)
        hidden += s->text.size() - 1;
    return hidden;
}

QMimeData *LongClusters::mimeData(const QTextCursor &selection) const
{
    auto *data = new QMimeData;
    data->setText(asPlainText(expanded(selection.selectedText(), selection.selectionStart())));
    return data;
}

const LongClusters::StandIn *LongClusters::standInAt(qsizetype position) const
{
    for (const std::vector<StandIn> *list : {&m_standIns, &m_pending}) {
        const auto s =
            std::lower_bound(list->begin(), list->end(), position,
                             [](const StandIn &s, qsizetype at) { return s.position < at; });
        if (s != list->end() && s->position == position)
            return &*s;
    }
    return nullptr;
}

// "+N": the code units that follow unseen.
QString LongClusters::label(const QTextDocument *document, int posInDocument) const
{
    if (document != m_document)
        return {};
    const StandIn *standIn = standInAt(posInDocument);
    return standIn ? u"+"_s + QLocale().toString(qlonglong(standIn->text.size())) : QString();
}

QSizeF LongClusters::intrinsicSize(QTextDocument *document, int posInDocument,
                                   const QTextFormat &format)
{
    const QString text = label(document, posInDocument);
    if (text.isEmpty())
        return {};
    const QFontMetricsF full(fontOf(format, document));
    // As high as the font's ascent: the box stands on the baseline and leaves the line's
    // height as it is.
    return {QFontMetricsF(labelFontOf(format, document)).horizontalAdvance(text) +
                full.averageCharWidth(),
            full.ascent()};
}

void LongClusters::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document,
                              int posInDocument, const QTextFormat &format)
{
    const QString text = label(document, posInDocument);
    if (text.isEmpty())
        return;
    painter->save();
    painter->setFont(labelFontOf(format, document));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    painter->drawText(rect, Qt::AlignCenter, text);
    painter->restore();
}
