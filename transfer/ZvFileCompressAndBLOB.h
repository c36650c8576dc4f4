#pragma once

#include "common/Error.h"
#include "transfer/StagingFiles.h"
#include "transfer/TransferUi.h"
#include "transfer/ZlibCodec.h"

#include <optional>
#include <QString>

class QObject;

namespace korvalen::data {
class TableDataset;
}

namespace korvalen {

// The compressed file copy with the positional parameters the rest of the program knows it
// by; transfer/ZlibCodec.h says what it does. Level code: 1 gives codec::Level::Fastest, 2
// Level::Best, 0 and any other value Level::Default. Create, ProcessMessages, Progress, Min,
// Max and PropName are the CopyOptions of the same names; DestLimit is destLimit.
int CompressFile(const QString& Source, const QString& Dest, int Level, bool ProcessMessages,
                 bool Create, QObject* Progress, int Min, int Max, const QString& PropName,
                 QString* LoopFailure = nullptr, qint64 DestLimit = -1);

// Inflates the zlib stream in Source into Dest: codec::Decompress with those options.
bool DecompressFile(const QString& Source, const QString& Dest, bool ProcessMessages, bool Create,
                    QObject* Progress, int Min, int Max, const QString& PropName);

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

// What a transfer did, for a caller that tells it in its own way (korvalen-cli) or acts on
// it. The messages have already been shown through the message-box seam; a caller never
// needs to read them, nor the status panels. Failures and cancels are not outcomes: they
// raise an Error (Cancelled for a cancel).
enum class TransferOutcome
{
    Done,
    DoneAsStored,    // a download wrote content stored without compression as it is
    DamagedAsStored, // a download wrote content that starts as zlib but is not one complete
                     // stream as it is, and showed DamagedContentWrittenText
    NotChosen,       // the file dialog was cancelled
    NoRecord,        // no record matched (an upload showed why)
    NoFile,          // a download's record holds no file name: NoStoredFileText was shown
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

// What a download without a stored file name (or without a record) says.
QString NoStoredFileText();

// The warning of a download that wrote damaged compressed content to dest as it is stored.
QString DamagedContentWrittenText(const QString& dest);

} // namespace korvalen
