#pragma once

#include "common/Error.h"
#include "transfer/StagingFiles.h"
#include "transfer/TransferUi.h"

#include <memory>
#include <optional>
#include <QByteArrayView>
#include <QString>

class QObject;

namespace korvalen::data {
class TableDataset;
}

namespace korvalen {

// Compressed file copy through zlib.
//
// Both routines count the copy in 1024-byte chunks: CompressFile the bytes of Source,
// DecompressFile the inflated bytes. Source is read ahead and Dest written behind by threads
// of their own, a few blocks of a few hundred KiB at most, so memory use does not depend on
// the file size. CompressFile deflates blocks of Source on every core and joins them into
// one zlib stream (see transfer/ParallelDeflate.h); content of one block gives exactly the
// stream of a one-pass compression. Inflating is one stream on the calling thread.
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
// Source is empty. A failure inside the copy loop (reading Source, compressing or writing any
// block but the last) ends the copy with the result 0 and leaves the stream in Dest unfinished (it
// is not finished over the bytes read so far, which would look like a complete file); LoopFailure,
// when given, receives the error text, naming the file and the reason. LoopFailure is cleared
// on every other outcome, so callers tell a failure from a legitimate 0 % by it and never
// store such output. A failure while finishing the stream (compressing and writing the last
// block, which ends it, and the Adler-32) raises korvalen::Error. A cancel requested
// meanwhile (common/Cancel.h) raises Cancelled from the loop.
//
// DestLimit, when not negative, is the most bytes the stream may take (what the column it is
// meant for holds): the copy stops as soon as the stream would grow past it, without
// compressing the rest, and raises StreamTooLarge; Dest then holds an unfinished stream.
int CompressFile(const QString& Source, const QString& Dest, int Level, bool ProcessMessages,
                 bool Create, QObject* Progress, int Min, int Max, const QString& PropName,
                 QString* LoopFailure = nullptr, qint64 DestLimit = -1);

// CompressFile's stream outgrew its DestLimit.
class StreamTooLarge : public Error
{
public:
    explicit StreamTooLarge(qint64 limit);
    qint64 limit() const { return m_limit; }

private:
    qint64 m_limit;
};

// Inflates the zlib stream in Source into Dest; Create as for CompressFile.
//
// Returns true only when Source is exactly one complete zlib stream whose Adler-32 matches.
// Returns false when the content is rejected (not a zlib header, invalid deflate data, a wrong
// Adler-32, a preset dictionary): every 1024-byte chunk before the one in which the fault was
// found is written, that one is not. Returns false also for a stream that ends early or is
// followed by further bytes; then everything decoded is written. A read failure on Source or a
// write failure on Dest raises korvalen::Error naming the file; a cancel raises Cancelled.
bool DecompressFile(const QString& Source, const QString& Dest, bool ProcessMessages, bool Create,
                    QObject* Progress, int Min, int Max, const QString& PropName);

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

// Upload and download through the staging folder.
//
// Both routines keep nothing between calls. Besides their arguments they use the staging
// folder (StagingFolder), the message-box seam (common/MessageBox.h), which shows "no record"
// and damaged-content notes, and the cancel request (common/Cancel.h).
// The working table is narrowed to the records whose FilterField shows FilterValue; the first
// of them is the one used. The file-name column NameField holds a bare file name, the BLOB
// column BlobField the content: a zlib stream (level 1, starting 0x78 0x01) when the upload
// compressed it, else the file's bytes. Progress goes to the integer properties "Min", "Max"
// and "Position" of ProgressBar (may be null). Pending events are processed throughout, also
// while the content travels to or from the database, so the window stays painted; the caller
// must keep other commands off the working table while a transfer runs. Failures raise
// korvalen::Error; the record, the staging folder and the user's files are then as they were.
// A cancel request (common/Cancel.h) is one such failure: it raises Cancelled between chunks.

// The folder files pass through: the exe folder's "temp" (it is never created).
QString StagingFolder();

// The staging path for a file name: folder + the name's bare name, with "/" and "\" both
// counted as separators. A bare name that is empty, "." or "..", or holds a NUL character, is
// refused with an Error naming the name: the result is always directly inside the folder.
QString StagingPath(const QString& folder, const QString& name);
// The same in StagingFolder().
QString StagingPath(const QString& name);

// What a transfer did, as a value for a caller that reports it (korvalen-cli); the messages
// have already been shown through the message-box seam. Failures and cancels are not
// outcomes: they raise an Error (Cancelled for a cancel).
enum class TransferOutcome
{
    Done,
    DoneAsStored, // a download wrote the content as stored: not one complete zlib stream
    NotChosen,    // the file dialog was cancelled
    NoRecord,     // no record matched
    NoFile,       // a download's record holds no file name
};

// Where the working table is left after an upload.
enum class TableAfter
{
    Unfiltered, // active with no filter
    Closed      // for a batch that uploads file after file and lists nothing in between
};

// What a caller other than the window asks of a transfer.
struct TransferOptions
{
    TableAfter after = TableAfter::Unfiltered;
    // The one record with this key (data::recordKeyText) among those whose filter column shows
    // the value, in place of the first of them.
    std::optional<QString> recordKey;
    // How long to wait for a staged name that another transfer holds: the window refuses at once.
    staging::StagingWait wait;
};

// Asks Dialog for a file and stores it in the record: the bare name into NameField, the
// content (compressed when Compress) into BlobField, in one transaction: any failure leaves
// the record's old name and content. The staged copy is deleted on every outcome. A cancel
// changes nothing; no matching record is refused with a message and nothing is stored. The
// working table is left active with no filter (Options.after), as the window lists it. Status
// texts go to panel 0 of StatusBar; progress runs 0..50 while compressing, then 70, 70..90
// while loading, 90, 100 and 0.
TransferOutcome ExportFile(const QString& FilterValue, const QString& FilterField,
                           const QString& NameField, const QString& BlobField,
                           data::TableDataset& DataSet, StatusPanels& StatusBar, FileDialog& Dialog,
                           QObject* ProgressBar, bool Compress,
                           const TransferOptions& Options = {});

// Saves the record's content to the staging folder under the stored name's bare name, asks
// Dialog for a destination (filter "Тип файла - <ext>|*.<ext>"), and writes it there: inflated
// when it is exactly one complete zlib stream, else unchanged, which panel 0 then says
// (DownloadWrittenAsStoredText). The destination is replaced only by a complete file; a
// failure leaves what was there. A destination inside the staging folder is refused: files
// there belong to transfers. A record without a stored name, or no record, shows "Данному
// интервалу не сопоставлен файл". Progress: 0, 30, 30..40 while reading, 40, 50..100, 0.
// Options.after is not used: the table is left unfiltered.
TransferOutcome ImportFile(const QString& FilterValue, const QString& FilterField,
                           const QString& NameField, const QString& BlobField,
                           data::TableDataset& DataSet, StatusPanels& StatusBar, FileDialog& Dialog,
                           QObject* ProgressBar, const TransferOptions& Options = {});

// Panel 0's closing text after a download that wrote the content unchanged.
QString DownloadWrittenAsStoredText();

} // namespace korvalen
