#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files and content for the transfer tests.

// size bytes that zlib cannot shrink; the same for the same seed.
QByteArray RandomBytes(qsizetype size, quint32 seed = 7);
// Text that zlib shrinks to a small fraction.
QByteArray Compressible(qsizetype size);
QByteArray Zlib(const QByteArray& data, int level = 1);
// The whole stream inflated; empty when it is not one complete stream.
QByteArray Inflate(const QByteArray& stream);
void WriteFile(const QString& path, const QByteArray& data);
// The file's bytes, "<missing>" when it cannot be read.
QByteArray ReadFile(const QString& path);
// Every entry of the folder, hidden ones too.
QStringList Listing(const QString& folder);
