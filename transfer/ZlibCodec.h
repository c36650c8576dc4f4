#pragma once

#include "common/Error.h"

#include <memory>
#include <QByteArrayView>
#include <QString>

class QObject;

namespace korvalen {

// Compressed file copy through zlib, and checks of zlib streams.
//
// Both copies count in 1024-byte chunks: Compress the bytes of the source, Decompress the
// inflated bytes. The source is read ahead and the destination written behind by threads of
// their own, a few blocks of a few hundred KiB at most, so memory use does not depend on the
// file size. Compress deflates blocks of the source on every core and joins them into one zlib
// stream (see transfer/ParallelDeflate.h); content of one block gives exactly the stream of a
// one-pass compression. Inflating is one stream on the calling thread.
//
// Exclusive use: each regular file is opened and then held with flock(LOCK_EX | LOCK_NB)
// until the copy returns, so a second copy of the program (or a second copy operation in
// this one) cannot use it; a file that is already held gives an Error naming it. The
// destination is locked before it is written, so a held file is never damaged. Truncating
// (create) writes over the old bytes from the start and cuts the file at the written length
// when the copy returns, on success and failure alike: the file then holds what the copy
// wrote, and the system is spared freeing the old cached pages before the first byte. Devices
// and other non-regular files are neither locked nor truncated. On NFS, where an exclusive flock
// needs a file open for writing, the source is held with a shared lock, which still keeps
// writers out.
//
// Progress: when CopyOptions::progress is not null, its integer property `property` is set by
// name to values between min and max: min first, then min + round(T * S) as the copy advances
// (T bytes copied so far, S = (max - min) / size of the source, or max - min for an empty
// source; while decompressing, S becomes (max - min) / T once T exceeds the size of the
// source). Rounding is to the nearest integer, halves to even. The value is set, and pending
// events are processed when processMessages is true, after the first chunk and then whenever
// a few milliseconds have passed since the last time, rather than after every chunk: that
// keeps the window just as responsive at a small fraction of the cost. The last value set is
// always the one the copy ends at. A value equal to the one set before is not set again. If
// the target is destroyed while the copy runs, progress reporting stops. `property` must name
// a writable property of type int; any other name gives an Error before a file is touched.
//
// Failures to open, lock or truncate a file, and to start zlib, raise korvalen::Error naming
// the full path and the system's reason; the destination is never deleted.
namespace codec {

enum class Level
{
    Default, // zlib's default
    Fastest, // zlib level 1: the stream starts 0x78 0x01
    Best     // zlib level 9
};

// What both copies take besides the two paths.
struct CopyOptions
{
    // true creates the destination or truncates it; false writes an existing destination
    // from its start without truncating it, so bytes past the written length stay.
    bool create = true;
    bool processMessages = false;
    QObject* progress = nullptr;
    int min = 0;
    int max = 0;
    QString property;
};

struct CompressOptions
{
    Level level = Level::Default;
    CopyOptions copy;
    // When not negative, the most bytes the stream may take (what the column it is meant for
    // holds): the copy stops as soon as the stream would grow past it, without compressing
    // the rest, and raises StreamTooLarge; the destination then holds an unfinished stream.
    qint64 destLimit = -1;
};

// Compresses source into a zlib stream in dest.
//
// Returns round(100 * size of dest / size of source), or the size of dest in bytes when the
// source is empty. A failure inside the copy loop (reading the source, compressing or writing
// any block but the last) ends the copy with the result 0 and leaves the stream in dest
// unfinished (it is not finished over the bytes read so far, which would look like a complete
// file); loopFailure, when given, receives the error text, naming the file and the reason.
// loopFailure is cleared on every other outcome, so callers tell a failure from a legitimate
// 0 % by it and never store such output. A failure while finishing the stream (compressing and
// writing the last block, which ends it, and the Adler-32) raises korvalen::Error. A cancel
// requested meanwhile (common/Cancel.h) raises Cancelled from the loop.
int Compress(const QString& source, const QString& dest, const CompressOptions& options,
             QString* loopFailure = nullptr);

// Inflates the zlib stream in source into dest.
//
// Returns true only when the source is exactly one complete zlib stream whose Adler-32
// matches. Returns false when the content is rejected (not a zlib header, invalid deflate
// data, a wrong Adler-32, a preset dictionary): every 1024-byte chunk before the one in which
// the fault was found is written, that one is not. Returns false also for a stream that ends
// early or is followed by further bytes; then everything decoded is written. A read failure on
// the source or a write failure on dest raises korvalen::Error naming the file; a cancel
// raises Cancelled.
bool Decompress(const QString& source, const QString& dest, const CopyOptions& options);

} // namespace codec

// Compress's stream outgrew its destLimit.
class StreamTooLarge : public Error
{
public:
    explicit StreamTooLarge(qint64 limit);
    qint64 limit() const { return m_limit; }

private:
    qint64 m_limit;
};

// True when the file at path holds exactly one complete zlib stream whose Adler-32 matches and
// nothing after it. Reads the file in blocks with bounded memory. A file that cannot be opened
// or read raises korvalen::Error.
bool IsCompleteZlibStream(const QString& path);

// The same check on bytes in memory.
bool IsCompleteZlibStream(QByteArrayView data);

// The same check on bytes handed over piece by piece (content streamed from the database),
// in bounded memory.
class ZlibStreamCheck
{
public:
    ZlibStreamCheck();
    ~ZlibStreamCheck();
    ZlibStreamCheck(const ZlibStreamCheck&) = delete;
    ZlibStreamCheck& operator=(const ZlibStreamCheck&) = delete;

    void feed(QByteArrayView data);
    // After the last piece: exactly one complete stream, nothing after it.
    bool complete() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

// Whether the first two bytes of content form a zlib header (deflate, a window of at most
// 32 KiB, valid check bits): the content looks compressed.
bool LooksLikeZlibHeader(QByteArrayView data);

} // namespace korvalen
