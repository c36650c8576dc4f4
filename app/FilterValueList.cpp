#include "app/FilterValueList.h"

#include <algorithm>

namespace {
// Characters per block: large enough that a block is one allocation among a few dozen for a
// million entries, small enough that the last, partly filled one costs little.
constexpr qsizetype BlockChars = qsizetype(1) << 20;
} // namespace

int FilterValueList::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_shown;
}

QVariant FilterValueList::data(const QModelIndex& index, int role) const
{
    // The combo box asks with an invalid index when no entry is current.
    if (!index.isValid() || index.row() >= m_shown ||
        (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return text(index.row()).toString();
}

QStringView FilterValueList::text(int row) const
{
    const Entry& e = m_entries[row];
    return QStringView(m_blocks[e.block]).sliced(e.offset, e.size);
}

void FilterValueList::clear()
{
    beginResetModel();
    m_blocks = {};
    m_entries = {};
    m_shown = 0;
    endResetModel();
}

void FilterValueList::append(QStringView text)
{
    // A block is filled up to the room it was made with, never grown: appending to it
    // leaves the entries before in place.
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < text.size()) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(std::max(BlockChars, text.size()));
    }
    QString& block = m_blocks.back();
    m_entries.append({quint32(m_blocks.size() - 1), quint32(block.size()), quint32(text.size())});
    block.append(text);
}

void FilterValueList::publish()
{
    const int all = int(m_entries.size());
    if (all == m_shown)
        return;
    beginInsertRows({}, m_shown, all - 1);
    m_shown = all;
    endInsertRows();
}

int FilterValueList::find(QStringView text) const
{
    for (int row = 0; row < m_shown; ++row) {
        if (this->text(row) == text)
            return row;
    }
    return -1;
}

int FilterValueList::findPrefix(QStringView prefix) const
{
    // Entries often share a long beginning with the typed text: equal characters are passed
    // over without folding their case, and the first that differs settles most entries. Only
    // a pair that involves a surrogate is left to the full comparison.
    const auto begins = [prefix](QStringView entry) {
        if (entry.size() < prefix.size())
            return false;
        for (qsizetype i = 0; i < prefix.size(); ++i) {
            const QChar a = entry[i];
            const QChar b = prefix[i];
            if (a == b)
                continue;
            if (a.isSurrogate() || b.isSurrogate())
                return entry.startsWith(prefix, Qt::CaseInsensitive);
            if (a.toCaseFolded() != b.toCaseFolded())
                return false;
        }
        return true;
    };
    for (int row = 0; row < m_shown; ++row) {
        if (begins(text(row)))
            return row;
    }
    return -1;
}
