#pragma once

// What the window tests share: finding the dialogs a user would see and answering them as a user
// would, by clicking their buttons.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>

namespace GuiTest {

inline QAbstractButton *buttonWithText(QWidget *parent, const QString &text)
{
    for (QAbstractButton *button : parent->findChildren<QAbstractButton *>()) {
        if (button->text() == text && button->isVisible())
            return button;
    }
    return nullptr;
}

// The visible message box, if any.
inline QMessageBox *visibleMessageBox()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Answers dialogs of type T that run in a nested modal loop (where the test's own code cannot
// run): every time one shows, `answer` is called with it. Polls from the event loop.
template<typename T>
class DialogAnswerer : public QObject
{
public:
    explicit DialogAnswerer(std::function<void(T *)> answer)
        : m_answer(std::move(answer))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<T *>(widget);
                if (!dialog || !dialog->isVisible() || dialog == m_last)
                    continue;
                m_last = dialog;
                ++shown;
                m_answer(dialog);
            }
        });
        m_timer.start(20);
    }
    int shown = 0;

private:
    std::function<void(T *)> m_answer;
    QTimer m_timer;
    QPointer<T> m_last;
};

} // namespace GuiTest
