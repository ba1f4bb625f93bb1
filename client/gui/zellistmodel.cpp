/*
 * Adds a check box to every row of a string list model and holds the ticks as persistent indexes
 * in tickedRows, apart from the strings. setData records a user's tick and announces it with the
 * row's text. setTickedNames restores ticks by text, and tickedNames reads them back in row order.
 */
#include "zellistmodel.h"

ZELListModel::ZELListModel(QObject *parent)
    : QStringListModel(parent)
{ }

ZELListModel::ZELListModel(const QStringList &strings, QObject *parent)
    : QStringListModel(strings, parent)
{ }

Qt::ItemFlags ZELListModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QStringListModel::flags(index);
    if (index.isValid())
        result |= Qt::ItemIsUserCheckable;
    return result;
}

QVariant ZELListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    if (role == Qt::CheckStateRole)
        return tickedRows.contains(QPersistentModelIndex(index)) ? Qt::Checked : Qt::Unchecked;
    return QStringListModel::data(index, role);
}

bool ZELListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    const bool ticked = value.toInt() == Qt::Checked;
    if (ticked)
        tickedRows.insert(QPersistentModelIndex(index));
    else
        tickedRows.remove(QPersistentModelIndex(index));
    emit dataChanged(index, index);
    emit tickChanged(index.data(Qt::DisplayRole).toString(), ticked);
    return true;
}

void ZELListModel::setTickedNames(const QStringList &names)
{
    tickedRows.clear();
    for (int row = 0; row < rowCount(); ++row) {
        const QModelIndex rowIndex = index(row);
        // Matching uses the exact text. Every row that carries a listed name is ticked, duplicates
        // included, and names that have no row are ignored.
        if (names.contains(rowIndex.data(Qt::DisplayRole).toString()))
            tickedRows.insert(QPersistentModelIndex(rowIndex));
    }
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
}

QStringList ZELListModel::tickedNames() const
{
    QStringList names;
    for (int row = 0; row < rowCount(); ++row) {
        if (tickedRows.contains(QPersistentModelIndex(index(row))))
            names << index(row).data(Qt::DisplayRole).toString();
    }
    return names;
}
