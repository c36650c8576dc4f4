// IsCompleteZlibStream on any bytes agrees with zlib's own one-call decoder: true exactly
// when the input is one complete zlib stream, checksum included, with nothing after it.

#include "FuzzSupport.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <vector>
#include <zlib.h>

using namespace korvalen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Deflate expands at most 1032-fold; a little more room covers stored blocks and headers.
    static std::vector<Bytef> out;
    out.resize(size * 1032 + 1024);
    uLongf outSize = uLongf(out.size());
    uLong inSize = uLong(size);
    const int code = uncompress2(out.data(), &outSize, data, &inSize);
    const bool expected = code == Z_OK && inSize == size;
    const bool got = IsCompleteZlibStream(QByteArrayView(fuzz::bytesOf(data, size)));
    fuzz::check(got == expected, "IsCompleteZlibStream disagrees with uncompress2",
                QStringLiteral("zlib code %1, %2 of %3 bytes").arg(code).arg(inSize).arg(size));
    return 0;
}
