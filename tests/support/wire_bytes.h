#pragma once

// The bytes the link carries, written out here independently of the program's own code, so
// that tests compare the program's frames against a second, plain reading of the format.

#include <QByteArray>
#include <QString>

// UTF-16LE bytes of a text, two bytes per code unit, low byte first.
QByteArray wire(const QString &text);

// The wire bytes of the send frame that carries `part` to `number`: "0", the number's length in
// decimal digits (at least two), the number, the part.
QByteArray wireSendFrame(const QString &number, const QString &part);

// Bytes as upper-case hex pairs separated by blanks, as failure messages show them.
QString hex(const QByteArray &bytes);
