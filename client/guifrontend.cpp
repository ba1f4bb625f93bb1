#include "guifrontend.h"

#include "clientlogging.h"

#include <dlfcn.h>

GuiFrontEnd *GuiFrontEnd::load(QString *error)
{
    // Called from the program itself, so the search follows the program's RUNPATH, the same way
    // that finds libzelclient: beside it in the build tree and in the installed private folder.
    void *library = dlopen(ZEL_GUI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        *error = QString::fromLocal8Bit(dlerror());
        qCCritical(lcClient).noquote() << "Cannot load the GUI library:" << *error;
        return nullptr;
    }
    using Factory = GuiFrontEnd *(*)();
    const auto create = reinterpret_cast<Factory>(dlsym(library, "zelCreateGuiFrontEnd"));
    if (!create) {
        *error = QStringLiteral("%1: no front end in the library").arg(QLatin1String(ZEL_GUI_LIBRARY));
        qCCritical(lcClient).noquote() << *error;
        dlclose(library);
        return nullptr;
    }
    qCDebug(lcClient) << "Loaded the GUI library" << ZEL_GUI_LIBRARY;
    return create();
}
