#pragma once

#include <QPersistentModelIndex>
#include <QSet>
#include <QStringListModel>

/*
 * A string list with a check box per row: the environment dialog's list of variable names, where a
 * tick means "forward this variable to the broker". Every tick or untick by the user is announced
 * with tickChanged(); the window keeps the ticked names with its settings (the connection
 * parameter environment_variables) and ticks them again at the next start with setTickedNames().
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

    // Ticks exactly the rows whose text is one of `names`, without announcing each one.
    void setTickedNames(const QStringList &names);
    // The ticked rows' texts, in row order.
    QStringList tickedNames() const;

signals:
    void tickChanged(const QString &name, bool ticked);

private:
    QSet<QPersistentModelIndex> tickedRows;
};
