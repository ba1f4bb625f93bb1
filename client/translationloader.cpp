#include "translationloader.h"

#include "clientlogging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

const QStringList TRANSLATION_DIRS = {QStringLiteral("i18n")};

bool TranslationLoader::loadTranslations(QTranslator &translator, QCoreApplication &application)
{
    const QLocale locale;
    const QString fileName = QStringLiteral("ZEL_Client_") + locale.name() + QStringLiteral(".qm");

    QStringList dirs = TRANSLATION_DIRS;
    // The build and an installation put the translations beside the program.
    const QString besideProgram = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("i18n"));
    bool known = false;
    for (const QString &dir : qAsConst(dirs))
        known = known || QFileInfo(dir).absoluteFilePath() == QFileInfo(besideProgram).absoluteFilePath();
    if (!known)
        dirs << besideProgram;

    for (const QString &dir : qAsConst(dirs)) {
        qCDebug(lcClient).noquote() << "Trying to load translation for" << locale.name() << "from" << dir << "with file"
                                    << fileName;
        if (translator.load(fileName, dir)) {
            qCInfo(lcClient).noquote() << "Loaded translation for" << locale.name() << "from" << dir;
            application.installTranslator(&translator);
            return true;
        }
    }
    return false;
}
