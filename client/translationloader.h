#pragma once

#include <QStringList>

class QCoreApplication;
class QTranslator;

// Directories searched for "ZEL_Client_<locale>.qm", relative to the current directory.
extern const QStringList TRANSLATION_DIRS;

/*
 * Finds the translation of the current locale and installs it. It has to run before any object
 * calls tr(): texts translated earlier stay in English.
 */
class TranslationLoader
{
public:
    // Looks for the current locale's translation in TRANSLATION_DIRS, then in "i18n" next to the
    // executable, then in the installed translations relative to the executable's directory
    // (../share/zel-client/translations); installs the first one found. Returns true when a
    // translation was installed.
    static bool loadTranslations(QTranslator &translator, QCoreApplication &application);
    // Installs Qt's own translation of the current locale ("qtbase_<locale>.qm" from Qt's
    // translation directory), which covers the texts Qt draws itself: the file dialog, standard
    // buttons, Qt's error texts. Returns true when one was installed.
    static bool loadQtTranslations(QTranslator &translator, QCoreApplication &application);
};
