// Under a Spanish locale the window speaks Spanish throughout: the program's own texts and the ones
// Qt draws itself (the folder chooser, standard buttons), both installed by the start-up's
// command-line step.
#include "commandlinestep.h"
#include "listdialog.h"
#include "sslerrordialog.h"
#include "temphome.h"

#include "nxerrorcommanddata.h"
#include "parameters/zelconnectionparameters.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

class tst_Translations : public QObject
{
    Q_OBJECT
public:
    explicit tst_Translations(QApplication &application)
        : m_application(application)
    { }

private slots:
    void initTestCase();
    void folderChooser();
    void standardButtons();
    void programTexts();

private:
    QApplication &m_application;
    std::unique_ptr<CommandLineStep> m_step;
};

void tst_Translations::initTestCase()
{
    QCOMPARE(QLocale().name(), QStringLiteral("es_ES"));
    m_step = std::make_unique<CommandLineStep>(m_application);
    ZELConnectionParameters parameters;
    NXErrorCommandData nxData;
    CommandLineParser::MiscParameters misc;
    // No command: the window would open next.
    QCOMPARE(m_step->handleCommandLine({QStringLiteral("ZEL_Client")}, &parameters, nxData, misc), 0);
}

void tst_Translations::folderChooser()
{
    // The chooser "Add" opens when the desktop offers none of its own.
    QFileDialog dialog(nullptr, QStringLiteral("x"), QDir::homePath());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    auto *lookIn = dialog.findChild<QLabel *>(QStringLiteral("lookInLabel"));
    QVERIFY(lookIn);
    QCOMPARE(lookIn->text(), QStringLiteral("Ver en:"));
    auto *buttons = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral("&Seleccionar"));
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancelar"));
}

void tst_Translations::standardButtons()
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("ZEL"), QStringLiteral("x"), QMessageBox::Ok);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("Aceptar"));
}

void tst_Translations::programTexts()
{
    ListDialog list;
    QCOMPARE(list.windowTitle(), QStringLiteral("Seleccione su m\u00e1quina virtual"));
    QCOMPARE(ListDialog::stateText(0), QStringLiteral("Detenida"));
    ZELConnectionParameters parameters;
    SSLErrorDialog certificate(nullptr, &parameters);
    QCOMPARE(certificate.findChild<QLabel *>(QStringLiteral("sha256Label"))->text(), QStringLiteral("Huella SHA-256:"));
}

int main(int argc, char *argv[])
{
    // A Spanish desktop's locale; LANGUAGE as such desktops set it too.
    for (const char *name : {"LC_ALL", "LC_MESSAGES"})
        qunsetenv(name);
    qputenv("LANG", "es_ES.UTF-8");
    qputenv("LANGUAGE", "es_ES:es");
    TempHome home;
    if (!home.isValid())
        return 1;
    TempHome::useProgramSettings();
    QApplication application(argc, argv);
    tst_Translations test(application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translations.moc"
