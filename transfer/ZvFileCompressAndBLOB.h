#pragma once

#include <QByteArrayView>
#include <QString>

class QObject;

namespace korvalen {

// Compressed file copy through zlib.
//
// Both routines copy in 1024-byte chunks: CompressFile reads Source 1024 bytes at a time,
// DecompressFile takes the inflated data 1024 bytes at a time; a read-ahead and write-behind
// buffer of a few tens of KiB sits between the chunks and the files, so memory use does not
// depend on the file size.
//
// Exclusive use: each regular file is opened and then held with flock(LOCK_EX | LOCK_NB)
// until the routine returns, so a second copy of the program (or a second copy operation in
// this one) cannot use it; a file that is already held gives an Error naming it. Dest is
// locked before it is truncated, so a held file is never damaged. Devices and other
// non-regular files are neither locked nor truncated. On NFS, where an exclusive flock needs a
// file open for writing, Source is held with a shared lock, which still keeps writers out.
//
// Progress: when Progress is not null, its integer property PropName is set by name to values
// between Min and Max: Min first, then Min + round(T * S) as the copy advances (T bytes copied
// so far, S = (Max - Min) / size of Source, or Max - Min for an empty Source; while
// decompressing, S becomes (Max - Min) / T once T exceeds the size of Source). Rounding is to
// the nearest integer, halves to even. The value is set, and pending events are processed when
// ProcessMessages is true, after the first chunk and then whenever a few milliseconds have
// passed since the last time, rather than after every chunk: that keeps the window just as
// responsive at a small fraction of the cost. The last value set is always the one the copy
// ends at. A value equal to the one set before is not set again. If Progress is destroyed
// while the copy runs, progress reporting stops. PropName must name a writable property of
// type int; any other name gives an Error before a file is touched.
//
// Failures to open, lock or truncate a file, and to start zlib, raise korvalen::Error naming
// the full path and the system's reason; Dest is never deleted.

// Compresses Source into a zlib stream in Dest. Level code: 1 gives zlib level 1 (fastest;
// the stream starts 0x78 0x01), 2 gives level 9 (best), 0 and any other value zlib's default.
// Create true creates Dest or truncates it; Create false writes an existing Dest from its start
// without truncating it, so bytes past the written length stay.
//
// Returns round(100 * size of Dest / size of Source), or the size of Dest in bytes when
// Source is empty. A failure inside the copy loop (reading Source, writing Dest, zlib) ends the
// copy with the result 0 and leaves the stream in Dest unfinished (it is not finished over the
// bytes read so far, which would look like a complete file); LoopFailure, when given, receives
// the error text, naming the file and the reason. LoopFailure is cleared on every other
// outcome, so callers tell a failure from a legitimate 0 % by it and never store such output.
// A failure while finishing the stream after the loop raises korvalen::Error.
int CompressFile(const QString& Source, const QString& Dest, int Level, bool ProcessMessages,
                 bool Create, QObject* Progress, int Min, int Max, const QString& PropName,
                 QString* LoopFailure = nullptr);

// Inflates the zlib stream in Source into Dest; Create as for CompressFile.
//
// Returns true only when Source is exactly one complete zlib stream whose Adler-32 matches.
// Returns false when the content is rejected (not a zlib header, invalid deflate data, a wrong
// Adler-32, a preset dictionary): every 1024-byte chunk before the one in which the fault was
// found is written, that one is not. Returns false also for a stream that ends early or is
// followed by further bytes; then everything decoded is written. A read failure on Source or a
// write failure on Dest raises korvalen::Error naming the file.
bool DecompressFile(const QString& Source, const QString& Dest, bool ProcessMessages, bool Create,
                    QObject* Progress, int Min, int Max, const QString& PropName);

// True when the file at path holds exactly one complete zlib stream whose Adler-32 matches and
// nothing after it. Reads the file in blocks with bounded memory. A file that cannot be opened
// or read raises korvalen::Error.
bool IsCompleteZlibStream(const QString& path);

// The same check on bytes in memory.
bool IsCompleteZlibStream(QByteArrayView data);

} // namespace korvalen
