#include "listdialog.h"

#include "clientlogging.h"
#include "ui_listdialog.h"

#include <QPushButton>

ListDialog::ListDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_ListDialog)
{
    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Connect"));
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
    connect(ui->buttonBox->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &ListDialog::connect_vm);
    connect(ui->buttonBox->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &ListDialog::cancel_connect);
    connect(ui->VMList->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ListDialog::IsItemClicked);
    // Return in the list connects (the default button), so the whole choice works from the keyboard.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);
    ui->VMList->setFocus();
}

ListDialog::~ListDialog()
{
    delete ui;
}

void ListDialog::DisplayVMs(const QList<ZELClient::VMInfo> &list)
{
    ui->VMList->clear();
    for (const ZELClient::VMInfo &vm : list) {
        auto *item = new QTreeWidgetItem(ui->VMList);
        item->setData(0, Qt::DisplayRole, vm.id);
        item->setText(1, vm.protocol);
        item->setText(2, vm.name);
        item->setExpanded(true);
    }
    // The first machine starts selected, so Return alone connects to it and the arrow keys move on
    // from there.
    if (ui->VMList->topLevelItemCount() > 0)
        ui->VMList->setCurrentItem(ui->VMList->topLevelItem(0));
    ui->VMList->setFocus();
}

void ListDialog::IsItemClicked()
{
    const QList<QTreeWidgetItem *> selected = ui->VMList->selectedItems();
    for (QTreeWidgetItem *item : selected) {
        selectedVm = item->text(0).toInt();
        selectedProtocol = item->text(1);
        selectedName = item->text(2);
        qCDebug(lcGui).nospace() << "(IsItemClicked) vmid: " << selectedVm << " name: " << selectedName
                                 << " protocol: " << selectedProtocol;
    }
}

void ListDialog::connect_vm()
{
    qCDebug(lcGui) << "(connect_vm) Connect to the selected VM.";
    setResult(QDialog::Accepted);
    close();
}

void ListDialog::cancel_connect()
{
    qCDebug(lcGui) << "(cancel_connect) Cancel Connection.";
    setResult(QDialog::Rejected);
    close();
}
