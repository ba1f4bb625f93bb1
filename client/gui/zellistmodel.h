#pragma once

#include <QPersistentModelIndex>
#include <QSet>
#include <QStringListModel>

/*
 * A string list with a check box per row. Every tick or untick rewrites the per-user store of
 * environment variables to forward (native settings of "Telmor"/"ZEL Client", group "Params",
 * array "ZELEnvVar" of "envvar" entries) with the ticked names; the broker client reads that
 * store when it builds its requests. Ticks live in memory only: a new model starts unticked.
 */
class ZELListModel : public QStringListModel
{
    Q_OBJECT
public:
    explicit ZELListModel(QObject *parent = nullptr);
    ZELListModel(const QStringList &strings, QObject *parent = nullptr);

    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    void zel_saveParameters();

private:
    QSet<QPersistentModelIndex> tickedRows;
};
