/*
 * Splits the configuration file's text into ConfigEntry values in the order of their lines, and
 * refuses the text at the first line that breaks the form. readConfigText decodes the bytes and
 * walks the lines once: `kind` and `section` carry the last header forward to the keys under it,
 * and two hashes remember where each header and key stood. It does not know which keys exist;
 * parseConfiguration and the functions it calls check names and values, using the line number each
 * entry keeps.
 */
#include "program/config_file.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace gateway::program {

namespace {

// A key with leading dashes passes here, so that parseConfiguration can answer it with its own
// advice.
bool isKeyCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-';
}

} // namespace

std::variant<QList<ConfigEntry>, ConfigFileError> readConfigText(QByteArrayView text)
{
    if (text.startsWith("\xEF\xBB\xBF"))
        text = text.sliced(3);
    // Stateless, so a character cut off at the end of the text is an error instead of waiting for
    // a next piece.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(text);
    if (decoder.hasError())
        return ConfigFileError{u"the file is not UTF-8"_s};

    QList<ConfigEntry> entries;
    QHash<QString, int> lineOfKey; // by section and key
    QHash<QString, int> lineOfSection;
    QString section;
    QString kind;
    const QStringList lines = decoded.split(u'\n');
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const int number = int(index) + 1;
        QString line = lines.at(index);
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#') || trimmed.startsWith(u';'))
            continue;
        if (trimmed.startsWith(u'[')) {
            static const QRegularExpression header(
                u"^\\[(webhook|module) +([A-Za-z0-9_.-]{1,64})\\]$"_s);
            const QRegularExpressionMatch match = header.match(trimmed);
            if (!match.hasMatch())
                return ConfigFileError{
                    u"line %1: a section is [webhook NAME] or [module NAME], a NAME of 1 to 64 "
                    "letters, digits, '-', '_' or '.'"_s.arg(number)};
            kind = match.captured(1);
            section = match.captured(2);
            const QString kindAndName = kind + u' ' + section;
            if (const auto earlier = lineOfSection.constFind(kindAndName);
                earlier != lineOfSection.cend())
                return ConfigFileError{u"line %1: [%2] is given again (first on line %3)"_s
                                           .arg(number)
                                           .arg(kindAndName)
                                           .arg(*earlier)};
            lineOfSection.insert(kindAndName, number);
            continue;
        }
        // The first = ends the key, so the value may hold more: "on-receive = x --k=v" gives "x
        // --k=v".
        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals < 0)
            return ConfigFileError{u"line %1: no = after the key"_s.arg(number)};
        const QString key = trimmed.first(equals).trimmed();
        if (key.isEmpty() || !std::all_of(key.begin(), key.end(), isKeyCharacter))
            return ConfigFileError{
                u"line %1: a key is an option's name, such as module-host"_s.arg(number)};
        // No line holds a \n, so it parts section from key without doubt, and each section may
        // have the same key once.
        const QString sectionKey = kind + u' ' + section + u'\n' + key;
        // Routes are lines of their own, as many as there are: the first that matches wins.
        const bool repeats = section.isEmpty() && key == u"route"_s;
        if (const auto earlier = lineOfKey.constFind(sectionKey);
            !repeats && earlier != lineOfKey.cend())
            return ConfigFileError{
                u"line %1: %2 is given again (first on line %3)"_s.arg(number).arg(key).arg(
                    *earlier)};
        lineOfKey.insert(sectionKey, number);
        entries.append({key, trimmed.sliced(equals + 1).trimmed(), number, section, kind});
    }
    return entries;
}

} // namespace gateway::program
