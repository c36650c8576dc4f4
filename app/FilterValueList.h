#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringView>
#include <vector>

// The entries of the main window's filter-value list, the model its combo box shows. Every text
// is held once, packed into blocks of characters with where each entry sits: a million records
// cost their characters and a few bytes each, not an object, a variant and a copy per entry, and
// a growing list never moves what it holds. Entries are appended as the records are read and
// shown to the views in batches (publish), so that the list grows while it loads without a model
// signal per record.
class FilterValueList : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Entries appended but not yet published are not counted, nor found.
    int count() const { return m_shown; }
    QStringView text(int row) const;

    void clear();
    void append(QStringView text);
    // Shows the views the entries appended since the last time.
    void publish();

    // The first entry equal to text (case-sensitive), or -1.
    int find(QStringView text) const;
    // The first entry that begins with prefix regardless of case, or -1.
    int findPrefix(QStringView prefix) const;

private:
    struct Entry
    {
        quint32 block;
        quint32 offset;
        quint32 size;
    };

    std::vector<QString> m_blocks;
    QList<Entry> m_entries;
    int m_shown = 0;
};
