// DecompressFile on any content of Source. It reports success exactly when the content is
// one complete zlib stream with a matching Adler-32 and nothing after it, and then Dest
// holds what zlib inflates; otherwise Dest holds what was decoded before the fault (whole
// 1024-byte chunks for rejected data, everything for a stream that ends early or is
// followed by more bytes). Progress stays between Min and Max and never goes back.

#include "FuzzSupport.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <cmath>
#include <QObject>
#include <zlib.h>

using namespace korvalen;

namespace {

class Progress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Position READ position WRITE setPosition)

public:
    int position() const { return m_position; }
    void setPosition(int value)
    {
        fuzz::check(value >= 0 && value <= 100, "progress out of range", QString::number(value));
        fuzz::check(value >= m_position, "progress went back", QString::number(value));
        m_position = value;
    }

private:
    int m_position = 0;
};

struct Reference
{
    QByteArray decoded;
    bool complete = false;
    bool rejected = false; // zlib found a fault (rather than running out of input)
};

// Plain zlib on the whole input in memory.
Reference inflateAll(const QByteArray& input)
{
    Reference r;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        fuzz::fail("inflateInit");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = uInt(input.size());
    unsigned char buffer[16384];
    int code = Z_OK;
    do {
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        code = inflate(&zs, Z_NO_FLUSH);
        r.decoded.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
    } while (code == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    r.complete = code == Z_STREAM_END && zs.avail_in == 0;
    r.rejected = code != Z_STREAM_END && code != Z_OK && !(code == Z_BUF_ERROR && zs.avail_in == 0);
    inflateEnd(&zs);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QString source = fuzz::scratchPath(QStringLiteral("stored.bin"));
    const QString dest = fuzz::scratchPath(QStringLiteral("destination.bin"));
    fuzz::writeFile(source, input);
    fuzz::writeFile(dest, QByteArray("left from before, longer than many outputs"));

    Progress progress;
    const bool result =
        DecompressFile(source, dest, false, true, &progress, 0, 100, QStringLiteral("Position"));
    const Reference expected = inflateAll(input);
    fuzz::check(result == expected.complete, "wrong result");
    fuzz::check(IsCompleteZlibStream(source) == result, "IsCompleteZlibStream(path) disagrees");
    fuzz::check(IsCompleteZlibStream(QByteArrayView(input)) == result,
                "IsCompleteZlibStream(bytes) disagrees");

    const QByteArray written = fuzz::readFile(dest);
    QByteArray wanted = expected.decoded;
    if (expected.rejected)
        wanted.truncate(wanted.size() - wanted.size() % 1024);
    fuzz::check(
        written == wanted, "Dest differs",
        QStringLiteral("%1 bytes written, %2 expected").arg(written.size()).arg(wanted.size()));
    // The value the copy ends at: the share of Source's size decoded, Max once that is over.
    const qint64 decoded = qint64(expected.decoded.size());
    const int last = size == 0 ? 0
                     : decoded > qint64(size)
                         ? 100
                         : int(std::nearbyint(100.0 * double(decoded) / double(size)));
    if (!expected.rejected)
        fuzz::check(progress.position() == last, "progress does not end where the copy ended",
                    QString::number(progress.position()));
    return 0;
}

#include "fuzz_decompress.moc"
