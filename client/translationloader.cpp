/*
 * Loads the program's own translation and Qt's translation for the current locale into QTranslator
 * objects the caller owns, and installs each on the application when its file loads. The program's
 * file is searched in a fixed order of directories and the first directory that loads wins; Qt's
 * file comes only from Qt's translation directory.
 */
#include "translationloader.h"

#include "clientlogging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

const QStringList TRANSLATION_DIRS = {QStringLiteral("i18n")};

bool TranslationLoader::loadTranslations(QTranslator &translator, QCoreApplication &application)
{
    const QLocale locale;
    // With locale de_DE the name is ZEL_Client_de_DE.qm; QTranslator::load also tries shorter
    // names cut at "_", so a ZEL_Client_de.qm serves de_DE too.
    const QString fileName = QStringLiteral("ZEL_Client_") + locale.name() + QStringLiteral(".qm");

    QStringList dirs = TRANSLATION_DIRS;
    // The build puts the translations beside the program; an installed program (<prefix>/bin) finds
    // them in the installation's data directory.
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QStringList fromProgram = {programDir.filePath(QStringLiteral("i18n")),
                                     QDir::cleanPath(programDir.filePath(QStringLiteral(ZEL_INSTALLED_TRANSLATIONS)))};
    // A candidate is added only if no listed directory has the same absolute path: run from the
    // program's directory, the relative "i18n" and the program's "i18n" are one directory and are
    // tried once.
    for (const QString &candidate : fromProgram) {
        bool known = false;
        for (const QString &dir : qAsConst(dirs))
            known = known || QFileInfo(dir).absoluteFilePath() == QFileInfo(candidate).absoluteFilePath();
        if (!known)
            dirs << candidate;
    }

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

bool TranslationLoader::loadQtTranslations(QTranslator &translator, QCoreApplication &application)
{
    const QLocale locale;
    // The same locale name as the program's own file, so that both speak the same language.
    const QString fileName = QStringLiteral("qtbase_") + locale.name();
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (!translator.load(fileName, dir)) {
        qCDebug(lcClient).noquote() << "No Qt translation for" << locale.name() << "in" << dir;
        return false;
    }
    qCInfo(lcClient).noquote() << "Loaded Qt's translation for" << locale.name() << "from" << dir;
    application.installTranslator(&translator);
    return true;
}
