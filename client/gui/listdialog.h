#pragma once

#include "broker/zelclient.h"

#include <QDialog>
#include <QList>

class Ui_ListDialog;

/*
 * "Select your VM": lists the machines the broker offers and reports the one the user picks.
 * exec() returns 1 for Connect and 0 for Cancel or closing. The first machine starts selected;
 * with no row selected (an empty list) the chosen id is -1, which the caller treats as no machine.
 * The list has the keyboard focus: arrow keys choose, Return connects, Escape cancels.
 */
class ListDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ListDialog(QWidget *parent = nullptr);
    ~ListDialog() override;

    void DisplayVMs(const QList<ZELClient::VMInfo> &list);
    int getSelectedVM() const { return selectedVm; }
    QString getSelectedProtocol() const { return selectedProtocol; }

public slots:
    void IsItemClicked();
    void connect_vm();
    void cancel_connect();

private:
    int selectedVm = -1;
    QString selectedProtocol;
    QString selectedName;
    Ui_ListDialog *ui;
};
