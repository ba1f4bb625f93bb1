#pragma once

#include "broker/zelclient.h"

#include <QDialog>
#include <QList>

class Ui_ListDialog;

/*
 * "Select your VM": lists the machines the broker offers, with their name, state, protocol and id
 * under column headers, and reports the one the user picks. The list keeps the broker's order until
 * the user sorts it by a header. A machine that is not running shows it in its state and in grey.
 * When the broker offers many machines a search field filters them by name or id; typing in the
 * list goes to that field.
 * exec() returns 1 for Connect and 0 for Cancel or closing. The first machine starts selected;
 * with no row selected (an empty list, or a search that matches nothing) the chosen id is -1, which
 * the caller treats as no machine. The list has the keyboard focus: arrow keys choose, Return
 * connects, Escape cancels (or first empties the search).
 */
class ListDialog : public QDialog
{
    Q_OBJECT
public:
    enum Column { NameColumn, StateColumn, ProtocolColumn, IdColumn };
    // More machines than this bring the search field.
    static constexpr int filterThreshold = 8;

    explicit ListDialog(QWidget *parent = nullptr);
    ~ListDialog() override;

    void DisplayVMs(const QList<ZELClient::VMInfo> &list);
    int getSelectedVM() const { return selectedVm; }
    QString getSelectedProtocol() const { return selectedProtocol; }

    static QString stateText(int state);

public slots:
    void IsItemClicked();
    void connect_vm();
    void cancel_connect();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyFilter(const QString &text);

    int selectedVm = -1;
    QString selectedProtocol;
    QString selectedName;
    Ui_ListDialog *ui;
};
