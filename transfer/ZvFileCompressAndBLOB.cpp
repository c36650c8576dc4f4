#include "transfer/ZvFileCompressAndBLOB.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "common/Pump.h"
#include "data/Backend.h"
#include "data/TableDataset.h"
#include "transfer/StagingFiles.h"

#include <cmath>
#include <memory>
#include <optional>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QPointer>

namespace korvalen {

int CompressFile(const QString& Source, const QString& Dest, int Level, bool ProcessMessages,
                 bool Create, QObject* Progress, int Min, int Max, const QString& PropName,
                 QString* LoopFailure, qint64 DestLimit)
{
    const codec::Level level = Level == 1   ? codec::Level::Fastest
                               : Level == 2 ? codec::Level::Best
                                            : codec::Level::Default;
    return codec::Compress(Source, Dest,
                           {.level = level,
                            .copy = {.create = Create,
                                     .processMessages = ProcessMessages,
                                     .progress = Progress,
                                     .min = Min,
                                     .max = Max,
                                     .property = PropName},
                            .destLimit = DestLimit},
                           LoopFailure);
}

bool DecompressFile(const QString& Source, const QString& Dest, bool ProcessMessages, bool Create,
                    QObject* Progress, int Min, int Max, const QString& PropName)
{
    return codec::Decompress(Source, Dest,
                             {.create = Create,
                              .processMessages = ProcessMessages,
                              .progress = Progress,
                              .min = Min,
                              .max = Max,
                              .property = PropName});
}

namespace {

using data::Filter;
using data::TableDataset;

const char* const Position = "Position";

// Moves the progress bar from `from` to `to` as BLOB content travels, and keeps the window
// painted, between the data layer's chunks.
data::BlobProgress BlobPump(const QPointer<QObject>& bar, int from, int to)
{
    auto pump = std::make_shared<EventPump>();
    return [bar, from, to, pump](qint64 done, qint64 total) {
        (*pump)();
        if (total > 0)
            SetProgress(bar, Position,
                        from +
                            int(std::nearbyint(double(to - from) * double(done) / double(total))));
    };
}

// The working table read afresh, narrowed to the records whose filterField shows value (and
// to the one with the key, when one is given).
void OpenNarrowed(TableDataset& table, const QString& filterField, const QString& value,
                  const std::optional<QString>& key, const QString& alsoRead = {})
{
    table.setActive(false);
    QStringList columns = table.columns();
    if (!alsoRead.isEmpty() && !columns.isEmpty() && !columns.contains(alsoRead))
        table.setColumns(columns << alsoRead);
    const Filter equals = Filter::equals(filterField, value);
    table.setFilter(key ? equals.withRecord(*key) : equals);
    table.setFiltered(true);
    table.setActive(true);
}

// Active, every record, filtering left switched on with no filter.
void Unfilter(TableDataset& table)
{
    table.setActive(false);
    table.setFilter(Filter::none());
    table.setActive(true);
}

void LeaveTable(TableDataset& table, TableAfter after)
{
    if (after == TableAfter::Unfiltered) {
        Unfilter(table);
    } else {
        table.setActive(false);
        table.setFilter(Filter::none());
    }
}

// Rolls back an edit that an error leaves unposted.
class EditGuard
{
public:
    explicit EditGuard(TableDataset& table) : m_table(table) {}
    ~EditGuard()
    {
        try {
            m_table.cancel();
        } catch (...) { // the rollback went as far as it could; the error on its way says why
        }
    }
    EditGuard(const EditGuard&) = delete;
    EditGuard& operator=(const EditGuard&) = delete;

private:
    TableDataset& m_table;
};

// The file type offered by the save dialog: the three characters after the name's first
// ".", fewer when the name ends sooner, the first three when it has none.
QString FileTypeExtension(const QString& name)
{
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name.left(3) : name.mid(dot + 1, 3);
}

} // namespace

QString StagingFolder()
{
    return ExeFolder() + QStringLiteral("temp/");
}

QString StagingPath(const QString& folder, const QString& name)
{
    const QString bare = ExtractBareName(name);
    if (bare.isEmpty())
        throw Error(QStringLiteral("Имя файла «%1» не подходит для промежуточного файла: в нём нет "
                                   "имени файла после папок")
                        .arg(name));
    if (bare == QLatin1String(".") || bare == QLatin1String(".."))
        throw Error(QStringLiteral("Имя файла «%1» не подходит для промежуточного файла: «%2» "
                                   "обозначает папку, а не файл")
                        .arg(name, bare));
    if (bare.contains(QChar(0)))
        throw Error(QStringLiteral("Имя файла «%1» не подходит для промежуточного файла: в нём "
                                   "нулевой символ")
                        .arg(QString(name).replace(QChar(0), QLatin1Char('?'))));
    return folder.endsWith(QLatin1Char('/')) ? folder + bare : folder + QLatin1Char('/') + bare;
}

QString StagingPath(const QString& name)
{
    return StagingPath(StagingFolder(), name);
}

namespace {

QString NativePath(const QString& path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// The staging folder must be there before anything is staged; saying so at once spares
// the user an error about a file inside it.
void RequireStagingFolder(const QString& outcome)
{
    // Something else in its place (a file) is reported with the system's reason when it
    // is used.
    const QString folder = StagingFolder();
    if (!QFileInfo::exists(QDir::cleanPath(folder)))
        throw Error(QStringLiteral("Нет промежуточной папки «%1»: папка temp должна быть в "
                                   "папке программы «%2». Создайте её; %3")
                        .arg(NativePath(folder), NativePath(ExeFolder()), outcome));
}

// Whether the file starts with a zlib stream header.
bool StartsWithZlibHeader(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && LooksLikeZlibHeader(file.read(2));
}

} // namespace

QString DownloadWrittenAsStoredText()
{
    // Short enough for the status bar's first panel.
    return QStringLiteral("Сохранён без распаковки...");
}

QString NoStoredFileText()
{
    return QStringLiteral("Данному интервалу не сопоставлен файл");
}

QString DamagedContentWrittenText(const QString& dest)
{
    return QStringLiteral("Содержимое записи начинается как сжатые данные zlib, но не является "
                          "целым сжатым потоком: похоже, сжатые данные повреждены. Файл «%1» "
                          "записан без распаковки, как он хранится в базе")
        .arg(dest);
}

TransferOutcome ExportFile(const QString& FilterValue, const QString& FilterField,
                           const QString& NameField, const QString& BlobField,
                           data::TableDataset& DataSet, StatusPanels& StatusBar, FileDialog& Dialog,
                           QObject* ProgressBar, bool Compress, const TransferOptions& Options)
{
    // As they were when the command started: the window stays live while the upload runs.
    const QString value = FilterValue;
    const QString filterField = FilterField;
    const QString nameField = NameField;
    const QString blobField = BlobField;
    const QPointer<QObject> bar(ProgressBar);

    if (!Dialog.execute())
        return TransferOutcome::NotChosen;
    SetProgress(bar, "Min", 0);
    SetProgress(bar, "Max", 100);

    const QString path = Dialog.fileName();
    const QString bare = ExtractBareName(path);
    const QString stagedPath = StagingPath(path);
    RequireStagingFolder(QStringLiteral("файл «%1» не загружен").arg(path));
    staging::CheckRegularFile(path);

    const auto upload = [&] {
        const TableAfter After = Options.after;
        DataSet.requireWritable(); // before anything is staged
        // A file the column cannot hold is refused before anything is copied; compressed, it
        // is refused as soon as the stream outgrows the column.
        const qint64 capacity = DataSet.maxBlobSize();
        if (const qint64 size = QFileInfo(path).size(); !Compress && size > capacity)
            throw Error(QStringLiteral("размер файла %1 больше, чем вмещает поле «%2»: не "
                                       "больше %3")
                            .arg(data::sizeText(size), blobField, data::sizeText(capacity)));
        const staging::StagingLock stagingLock(StagingFolder(), bare, Options.wait);
        if (staging::SameFile(path, stagedPath))
            throw Error(QStringLiteral("он лежит в промежуточной папке на месте своей копии; "
                                       "загрузите его из другой папки"));
        staging::StagedFile staged(stagedPath);
        staged.claim();
        if (Compress) {
            StatusBar.setPanelText(0, QStringLiteral("Сжатие файла..."));
            QString failure;
            try {
                codec::Compress(path, stagedPath,
                                {.level = codec::Level::Fastest,
                                 .copy = {.processMessages = true,
                                          .progress = bar,
                                          .max = 50,
                                          .property = QLatin1String(Position)},
                                 .destLimit = capacity},
                                &failure);
            } catch (const StreamTooLarge&) {
                throw Error(QStringLiteral("файл размером %1 и после сжатия больше, чем вмещает "
                                           "поле «%2»: не больше %3; сжатие прервано")
                                .arg(data::sizeText(QFileInfo(path).size()), blobField,
                                     data::sizeText(capacity)));
            }
            // A copy that broke off is never stored, not even what was compressed before.
            if (!failure.isEmpty())
                throw Error(failure);
        } else {
            staging::CopyInChunks(path, stagedPath, nullptr, 0, 0);
        }

        StatusBar.setPanelText(0, QStringLiteral("Экспортирование файла..."));
        QCoreApplication::processEvents();
        // The stored name is read too: where the database keeps no row version (SQLite), the
        // edit sees another upload between this read and the write by the name it changed.
        OpenNarrowed(DataSet, filterField, value, Options.recordKey, nameField);
        if (DataSet.eof()) {
            // Editing would start a new record carrying only the file: refused instead.
            MessageBox::show(QStringLiteral("Нет записи, у которой поле «%1» равно «%2»; файл "
                                            "не загружен")
                                 .arg(filterField, value),
                             QStringLiteral("Ошибка"));
            staged.remove();
            LeaveTable(DataSet, After);
            SetProgress(bar, Position, 0);
            return TransferOutcome::NoRecord;
        }
        {
            const EditGuard guard(DataSet);
            DataSet.edit();
            DataSet.setFieldText(nameField, bare);
            StatusBar.setPanelText(0, QStringLiteral("загрузка файла экспорта..."));
            SetProgress(bar, Position, 70);
            // Messages about the content name the user's file: the staged copy is gone by
            // the time they are read.
            DataSet.loadBlobFromFile(blobField, stagedPath, BlobPump(bar, 70, 90), path);
            SetProgress(bar, Position, 90);
            ThrowIfCancelRequested(); // the last moment the old content can be kept for free
            DataSet.post();           // the name and the content in one transaction
        }
        DataSet.setActive(false);
        staged.remove();
        LeaveTable(DataSet, After);
        SetProgress(bar, Position, 100);
        StatusBar.setPanelText(0, QStringLiteral("Экспортирование завершено..."));
        SetProgress(bar, Position, 0);
        return TransferOutcome::Done;
    };
    // Every failure names the file the user chose; a record another session holds stays
    // told apart, so that the caller can say so in its own words.
    const auto named = [&path](const Error& e) {
        return QStringLiteral("Файл «%1» не загружен: %2").arg(path, e.message());
    };
    try {
        return upload();
    } catch (const Cancelled&) {
        throw;
    } catch (const RecordBusy& e) {
        throw RecordBusy(named(e));
    } catch (const Error& e) {
        throw Error(named(e));
    }
}

TransferOutcome ImportFile(const QString& FilterValue, const QString& FilterField,
                           const QString& NameField, const QString& BlobField,
                           data::TableDataset& DataSet, StatusPanels& StatusBar, FileDialog& Dialog,
                           QObject* ProgressBar, const TransferOptions& Options)
{
    const QString value = FilterValue;
    const QString filterField = FilterField;
    const QString nameField = NameField;
    const QString blobField = BlobField;
    const QPointer<QObject> bar(ProgressBar);

    SetProgress(bar, "Min", 0);
    SetProgress(bar, "Max", 100);
    SetProgress(bar, Position, 0);
    StatusBar.setPanelText(0, QStringLiteral("Импортирование файла..."));
    OpenNarrowed(DataSet, filterField, value, Options.recordKey, nameField);
    const QString name = DataSet.fieldText(nameField);
    TransferOutcome outcome = DataSet.eof() ? TransferOutcome::NoRecord : TransferOutcome::NoFile;

    std::optional<staging::StagingLock> stagingLock;
    std::optional<staging::StagedFile> staged;
    bool asStored = false;
    if (name.isEmpty()) {
        MessageBox::show(NoStoredFileText(), QStringLiteral("Ошибка"));
    } else {
        StatusBar.setPanelText(0, QStringLiteral("загрузка файла импорта..."));
        SetProgress(bar, Position, 30);
        const QString bare = ExtractBareName(name);
        const QString stagedPath = StagingPath(name);
        RequireStagingFolder(QStringLiteral("ничего не выгружено"));
        stagingLock.emplace(StagingFolder(), bare, Options.wait);
        staged.emplace(stagedPath);
        staged->claim();
        DataSet.saveBlobToFile(blobField, stagedPath, BlobPump(bar, 30, 40));
        DataSet.setActive(false);
        ThrowIfCancelRequested();
        const QString ext = FileTypeExtension(bare);
        Dialog.setFilter(QStringLiteral("Тип файла - ") + ext + QStringLiteral("|*.") + ext);
        Dialog.setStoredName(bare);
        SetProgress(bar, Position, 40);
        outcome = TransferOutcome::NotChosen;
        if (Dialog.execute()) {
            const QString dest = Dialog.fileName();
            StatusBar.setPanelText(0, QStringLiteral("Декомпрессия файла..."));
            if (staging::SameFile(dest, stagedPath))
                throw Error(QStringLiteral("Файл «%1» — промежуточная копия выгрузки; выберите "
                                           "файл вне промежуточной папки")
                                .arg(dest));
            // Another transfer may be staging a file of that name there meanwhile.
            QFileInfo written(dest); // a link is written through
            if (written.isSymLink())
                written = QFileInfo(written.symLinkTarget());
            if (staging::SameFile(written.absolutePath(), StagingFolder()))
                throw Error(QStringLiteral("Файл «%1» лежит в промежуточной папке, где файлы "
                                           "принадлежат передачам; выберите файл вне её")
                                .arg(dest));
            try {
                staging::DestinationFile out(dest);
                // Only exactly one complete zlib stream is inflated; anything else (content
                // stored without compression, a damaged stream) is written as it is stored.
                const codec::CopyOptions inflating{.processMessages = true,
                                                   .progress = bar,
                                                   .min = 50,
                                                   .max = 100,
                                                   .property = QLatin1String(Position)};
                if (!codec::Decompress(stagedPath, out.writePath(), inflating)) {
                    asStored = true;
                    StatusBar.setPanelText(0, QStringLiteral("Запись без распаковки..."));
                    staging::CopyInChunks(stagedPath, out.writePath(), bar, 50, 100);
                }
                out.commit();
            } catch (const Cancelled&) {
                throw;
            } catch (const Error& e) {
                throw Error(QStringLiteral("Файл «%1» не записан: %2").arg(dest, e.message()));
            }
            // Content stored without compression is written as it is without a word; a
            // zlib header on content that is not one whole stream means damage.
            outcome = !asStored                          ? TransferOutcome::Done
                      : StartsWithZlibHeader(stagedPath) ? TransferOutcome::DamagedAsStored
                                                         : TransferOutcome::DoneAsStored;
            if (outcome == TransferOutcome::DamagedAsStored)
                MessageBox::show(DamagedContentWrittenText(dest), QStringLiteral("Предупреждение"));
        }
    }
    DataSet.setActive(false);
    if (staged)
        staged->remove();
    Unfilter(DataSet);
    StatusBar.setPanelText(0, asStored ? DownloadWrittenAsStoredText()
                                       : QStringLiteral("Импортирование завершено..."));
    SetProgress(bar, Position, 0);
    return outcome;
}

} // namespace korvalen
