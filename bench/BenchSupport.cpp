/*
 * Gives benchmarks repeatable input and per-step cost figures. One function writes a file mixing
 * noise with repeated words and returns an empty string or the error text. The other times a
 * program in a child process, so that its peak memory is counted apart from the caller's.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <QElapsedTimer>
#include <QFile>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvalen::bench {

QString WriteSemiCompressible(const QString& path, qint64 size)
{
    static const char* const words[] = {
        "record ", "BLOB ",  "zlib ", "таблица ", "файл ", "Korvalen ",
        "2024 ",   "value=", "\r\n",  "status ",  "ok; ",  "фильтр "};
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return path + QStringLiteral(": ") + file.errorString();
    // The fixed seed makes every run produce the same sequence; it must not be zero, as xorshift
    // would then yield only zeros.
    quint64 state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    QByteArray block;
    block.reserve(1 << 20);
    for (qint64 written = 0; written < size;) {
        block.clear();
        while (block.size() < (1 << 20)) {
            const quint64 r = next();
            // Three remainders in eight add 32 to 231 random bytes, the others 4 to 27 words; a
            // run of 36 bytes goes in as four eights and a four.
            if (r % 8 < 3) {
                for (int n = 32 + int(r >> 40) % 200; n > 0; n -= 8) {
                    const quint64 bytes = next();
                    block.append(reinterpret_cast<const char*>(&bytes), std::min(n, 8));
                }
            } else {
                for (int n = 4 + int(r >> 40) % 24; n > 0; --n)
                    block.append(words[next() % 12]);
            }
        }
        // A block may overshoot 1 MiB and is written whole; only the last is cut, to reach size
        // exactly.
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return path + QStringLiteral(": ") + file.errorString();
        written += n;
    }
    return {};
}

int MeasureChild(const char* self, const QString& label, const QStringList& args)
{
    // Prepared before the fork: the child only execs.
    std::vector<QByteArray> texts{QByteArray(self)};
    for (const QString& a : args)
        texts.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);

    QElapsedTimer timer;
    timer.start();
    const pid_t child = fork();
    if (child == 0) {
        execv(self, argv.data());
        // Reached only if execv fails; _exit skips the parent's inherited exit handlers, and 127
        // makes the parent report a failed step.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        std::fprintf(stderr, "%s: cannot run the child\n", qPrintable(label));
        return 1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: the step failed\n", qPrintable(label));
        return 1;
    }
    std::printf("%s seconds: %.2f\n", qPrintable(label), seconds);
    // Linux gives ru_maxrss in KiB, so 51200 prints as 50.0.
    std::printf("%s peak memory MiB: %.1f\n", qPrintable(label), double(usage.ru_maxrss) / 1024.0);
    std::fflush(stdout);
    return 0;
}

} // namespace korvalen::bench
