#pragma once

// What several benchmarks share: the generated content they move and the measurement of a
// step run in a child process.

#include <QString>
#include <QStringList>

namespace korvalen::bench {

// Writes size bytes of semi-compressible content to path: text-like runs from a small
// vocabulary (some of it Cyrillic) mixed with random runs, which zlib level 1 brings to
// roughly half. The same size always gives the same bytes. Returns why it failed, or an
// empty string.
QString WriteSemiCompressible(const QString& path, qint64 size);

// Runs the program at self with args in a child process and prints "<label> seconds: ..."
// and "<label> peak memory MiB: ..." (the child's peak resident set). Returns 0, or 1 when
// the child cannot run or fails (said on stderr).
int MeasureChild(const char* self, const QString& label, const QStringList& args);

} // namespace korvalen::bench
