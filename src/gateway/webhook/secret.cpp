/*
 * Reads a webhook's signing keys and signs request bodies with them. loadSecrets() makes the file
 * when none exists, then reads it back through the same checks as one written by hand,
 * decodeSecret() judging each line. The decoded keys, kept in file order, are what
 * signatureHeader() signs with.
 */
#include "webhook/secret.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace gateway::webhook {

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Written whole into a file of its own (mode 0600 from the start), then linked into place: it
// never exists half-written, and one created meanwhile by someone else is kept.
bool createSecretFile(const QString &path, QString *error)
{
    // The temporary name is beside the final one because a hard link cannot cross file systems;
    // mkostemp() replaces the X's in this buffer.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = u"cannot create the webhook secret file %1: %2"_s.arg(path, errnoText());
        return false;
    }
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray content =
        "whsec_" + QByteArray(reinterpret_cast<const char *>(words), sizeof words).toBase64() +
        "\n";
    bool written =
        ::write(fd, content.constData(), size_t(content.size())) == content.size() && fsync(fd) == 0;
    // errno is read before close(), which may overwrite it.
    QString why = written ? QString() : errnoText();
    ::close(fd);
    // link() refuses an existing name where rename() would replace it, so of two processes
    // starting together the first one's secret stays and the other goes on to read that.
    if (written && link(temporary.constData(), QFile::encodeName(path).constData()) != 0 &&
        errno != EEXIST) {
        written = false;
        why = errnoText();
    }
    // Runs on success too: the linked path is a second name for the same content and outlives this
    // one.
    unlink(temporary.constData());
    if (!written)
        *error = u"cannot create the webhook secret file %1: %2"_s.arg(path, why);
    return written;
}

} // namespace

std::optional<QByteArray> decodeSecret(QByteArrayView line)
{
    if (!line.startsWith("whsec_"))
        return std::nullopt;
    const QByteArrayView encoded = line.sliced(6);
    // The URL-safe letters '-' and '_' are refused here.
    for (const char c : encoded) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!base64)
            return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(encoded.toByteArray(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // 24 bytes are 32 characters without padding; 32 characters ending in one '=' give 23 bytes
    // and are refused.
    if (!decoded || decoded.decoded.size() < ShortestSecret)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<Secrets> loadSecrets(const QString &path, QString *error, bool *created)
{
    if (created)
        *created = false;
    if (!QFileInfo::exists(path)) {
        if (!createSecretFile(path, error))
            return std::nullopt;
        if (created)
            *created = true;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"cannot read the webhook secret file %1: %2"_s.arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray text = file.read(4096);
    Secrets secrets;
    int number = 0;
    for (QByteArray line : text.split('\n')) {
        // Blank lines count too, so the number in the error is the one an editor shows.
        ++number;
        // Takes off the carriage return of a file with CRLF line ends.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const auto key = decodeSecret(line);
        if (!key) {
            *error = u"the webhook secret file %1, line %2: not a secret (whsec_ and the base64 of "
                     "at least %3 bytes)"_s.arg(path)
                         .arg(number)
                         .arg(ShortestSecret);
            return std::nullopt;
        }
        secrets.keys.append(*key);
    }
    if (secrets.keys.isEmpty() || secrets.keys.size() > 2) {
        *error = u"the webhook secret file %1 holds %2 secrets: one, or two while one is replaced "
                 "(the new first)"_s.arg(path)
                     .arg(secrets.keys.size());
        return std::nullopt;
    }
    return secrets;
}

QByteArray signatureHeader(const Secrets &secrets, QByteArrayView id, qint64 timestamp,
                           QByteArrayView body)
{
    // The receiver rebuilds this text from the headers and the raw body, so all three must be
    // exactly what is sent: id m1, timestamp 1700000000 and body {} sign as m1.1700000000.{}
    const QByteArray signedText =
        id.toByteArray() + '.' + QByteArray::number(timestamp) + '.' + body.toByteArray();
    QByteArray header;
    for (const QByteArray &key : secrets.keys) {
        if (!header.isEmpty())
            header += ' ';
        header += "v1," + QMessageAuthenticationCode::hash(signedText, key,
                                                           QCryptographicHash::Sha256)
                              .toBase64();
    }
    return header;
}

} // namespace gateway::webhook
