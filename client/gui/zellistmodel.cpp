#include "zellistmodel.h"

#include <QSettings>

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
    if (value.toInt() == Qt::Checked)
        tickedRows.insert(QPersistentModelIndex(index));
    else
        tickedRows.remove(QPersistentModelIndex(index));
    emit dataChanged(index, index);
    zel_saveParameters();
    return true;
}

void ZELListModel::zel_saveParameters()
{
    QString text;
    for (const QPersistentModelIndex &index : qAsConst(tickedRows))
        text = text.trimmed() + QLatin1Char(' ') + index.data(Qt::DisplayRole).toString();
    const QStringList names = text.trimmed().split(QLatin1Char(' '), Qt::KeepEmptyParts);

    QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Telmor"),
                    QStringLiteral("ZEL Client"));
    store.beginGroup(QStringLiteral("Params"));
    store.beginWriteArray(QStringLiteral("ZELEnvVar"));
    for (int i = 0; i < names.size(); ++i) {
        store.setArrayIndex(i);
        store.setValue(QStringLiteral("envvar"), names.at(i));
    }
    store.endArray();
    store.endGroup();
}
