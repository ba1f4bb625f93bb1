/*
 * Dialog that fills a tree of machines from the broker's list and records which row is chosen.
 * DisplayVMs() builds MachineItem rows with sort keys in Qt::UserRole, then shows the search field
 * only for long lists. applyFilter() hides non-matching rows and moves the current row, and
 * selection changes reach IsItemClicked(), which copies the chosen row's id, protocol and name.
 * The event filter routes keys between the list and the search field. Connect and Cancel end the
 * dialog through connect_vm() and cancel_connect().
 */
#include "listdialog.h"

#include "clientlogging.h"
#include "ui_listdialog.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QStyle>

namespace {

// Sorts by what a column means: states by how ready the machine is, ids as numbers, names as
// people read them.
class MachineItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    // Called by the tree when it sorts. State and id compare the integers DisplayVMs stores in
    // Qt::UserRole; other columns compare display text by locale. An item outside a tree sorts by
    // the name column.
    bool operator<(const QTreeWidgetItem &other) const override
    {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        switch (column) {
        case ListDialog::StateColumn:
        case ListDialog::IdColumn:
            // Numeric, so id 9 comes before id 10, where text order would put "10" first. For
            // state, the stored ranks put Running (0) before Starting (1) before Stopped (2).
            return data(column, Qt::UserRole).toInt() < other.data(column, Qt::UserRole).toInt();
        default:
            return text(column).localeAwareCompare(other.text(column)) < 0;
        }
    }
};

} // namespace

ListDialog::ListDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_ListDialog)
{
    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Connect"));
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
    // The buttons' own clicked signals lead to the slots that set the dialog's result.
    connect(ui->buttonBox->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &ListDialog::connect_vm);
    connect(ui->buttonBox->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &ListDialog::cancel_connect);
    // Each selection change, including the clearing done by clear() and applyFilter(), updates the
    // recorded choice.
    connect(ui->VMList->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ListDialog::IsItemClicked);
    connect(ui->filterEdit, &QLineEdit::textChanged, this, &ListDialog::applyFilter);
    // Return in the list connects (the default button), so the whole choice works from the keyboard.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);

    // The name takes the room; the short columns keep the width of their content.
    QHeaderView *header = ui->VMList->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    // The short columns size to their content.
    for (int column : {StateColumn, ProtocolColumn, IdColumn})
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    ui->VMList->setAccessibleName(tr("Machines"));
    ui->filterEdit->setAccessibleName(tr("Search machines"));
    // Stays hidden until DisplayVMs gets more than filterThreshold machines.
    ui->filterEdit->hide();
    // Both widgets are filtered: the list so that typing goes to the search, and the search field
    // so that arrows and Escape act on the list.
    ui->VMList->installEventFilter(this);
    ui->filterEdit->installEventFilter(this);
    ui->VMList->setFocus();
}

ListDialog::~ListDialog()
{
    delete ui;
}

// Maps the broker's state number: 2 is Running, 1 is Starting, and any other value, including
// unknown ones, is Stopped.
QString ListDialog::stateText(int state)
{
    switch (state) {
    case 2:
        return tr("Running");
    case 1:
        return tr("Starting");
    default:
        return tr("Stopped");
    }
}

void ListDialog::DisplayVMs(const QList<ZELClient::VMInfo> &list)
{
    // Sorting is off while rows are added, so they keep the broker's order instead of being placed
    // by the current sort column.
    ui->VMList->setSortingEnabled(false);
    // Clearing removes the old rows; the selection change that follows resets the recorded choice
    // to -1.
    ui->VMList->clear();
    const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
    for (const ZELClient::VMInfo &vm : list) {
        auto *item = new MachineItem(ui->VMList);
        item->setText(NameColumn, vm.name);
        item->setText(StateColumn, stateText(vm.state));
        // Ready machines first when sorted by state.
        item->setData(StateColumn, Qt::UserRole, vm.state == 2 ? 0 : vm.state == 1 ? 1 : 2);
        item->setText(ProtocolColumn, vm.protocol);
        // The id is stored as an integer, so it displays as a number and sorts numerically.
        item->setData(IdColumn, Qt::DisplayRole, vm.id);
        item->setData(IdColumn, Qt::UserRole, vm.id);
        item->setTextAlignment(IdColumn, Qt::AlignRight | Qt::AlignVCenter);
        QStyle::StandardPixmap icon = QStyle::SP_MediaStop;
        if (vm.state == 2)
            icon = QStyle::SP_MediaPlay;
        else if (vm.state == 1)
            icon = QStyle::SP_BrowserReload;
        item->setIcon(StateColumn, style()->standardIcon(icon));
        // Every column of a machine that is not running is greyed, not just its name.
        if (vm.state != 2) {
            for (int column = 0; column < ui->VMList->columnCount(); ++column)
                item->setForeground(column, grey);
            item->setToolTip(NameColumn,
                             vm.state == 1 ? tr("The machine is starting.")
                                           : tr("The machine is stopped; connecting starts it."));
        }
    }
    // The broker's order until the user clicks a header.
    ui->VMList->header()->setSortIndicator(-1, Qt::AscendingOrder);
    ui->VMList->setSortingEnabled(true);

    // Emptying the search shows every row again before a new list is filtered.
    ui->filterEdit->clear();
    // With filterThreshold 8, nine machines bring the field and eight do not.
    ui->filterEdit->setVisible(list.size() > filterThreshold);
    // The first machine starts selected, so Return alone connects to it and the arrow keys move on
    // from there.
    if (ui->VMList->topLevelItemCount() > 0)
        ui->VMList->setCurrentItem(ui->VMList->topLevelItem(0));
    ui->VMList->setFocus();
}

void ListDialog::applyFilter(const QString &text)
{
    // Surrounding spaces are ignored, and an empty search shows every row.
    const QString wanted = text.trimmed();
    QTreeWidgetItem *firstShown = nullptr;
    for (int row = 0; row < ui->VMList->topLevelItemCount(); ++row) {
        QTreeWidgetItem *item = ui->VMList->topLevelItem(row);
        // The name matches on any substring, ignoring case; the id matches only as a prefix, so
        // "12" finds 12 and 120 but not 312.
        const bool shown = wanted.isEmpty() || item->text(NameColumn).contains(wanted, Qt::CaseInsensitive)
            || item->text(IdColumn).startsWith(wanted);
        item->setHidden(!shown);
        if (shown && !firstShown)
            firstShown = item;
    }
    QTreeWidgetItem *current = ui->VMList->currentItem();
    // A current row that is still shown and selected is kept, so narrowing the search does not
    // move the choice away from it.
    if (current && !current->isHidden() && current->isSelected())
        return;
    if (firstShown) {
        ui->VMList->setCurrentItem(firstShown);
    } else {
        // Nothing matches: the selection is cleared, so IsItemClicked records -1 and Connect
        // reports no machine.
        ui->VMList->clearSelection();
        ui->VMList->setCurrentItem(nullptr);
    }
}

bool ListDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    // Without the search field the list keeps its own keyboard search.
    if (watched == ui->VMList && ui->filterEdit->isVisible()) {
        // Typing in the list searches.
        const QString text = key->text();
        // Shift is allowed; Ctrl, Alt and Meta keys stay with the list as shortcuts.
        const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (plain && !text.isEmpty() && text.at(0).isPrint()) {
            ui->filterEdit->setFocus();
            // This key event is consumed here, so its text is inserted by hand. Moving the focus
            // first sends the keys that follow straight to the field.
            ui->filterEdit->insert(text);
            return true;
        }
    } else if (watched == ui->filterEdit) {
        switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // The choice moves while the search keeps the focus.
            QApplication::sendEvent(ui->VMList, event);
            return true;
        case Qt::Key_Escape:
            // A non-empty search is emptied and the key consumed. An empty search lets Escape go
            // on to the dialog, which cancels.
            if (!ui->filterEdit->text().isEmpty()) {
                ui->filterEdit->clear();
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ListDialog::IsItemClicked()
{
    // With several rows selected, the loop leaves the last one's values in place.
    const QList<QTreeWidgetItem *> selected = ui->VMList->selectedItems();
    if (selected.isEmpty()) {
        selectedVm = -1;
        selectedProtocol.clear();
        selectedName.clear();
        return;
    }
    for (QTreeWidgetItem *item : selected) {
        // The id comes from UserRole, the integer the sort uses, not from the displayed text.
        selectedVm = item->data(IdColumn, Qt::UserRole).toInt();
        selectedProtocol = item->text(ProtocolColumn);
        selectedName = item->text(NameColumn);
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
