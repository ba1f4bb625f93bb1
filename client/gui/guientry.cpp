// The one symbol the GUI library exports: the program finds its front end through it.
#include "widgetfrontend.h"

extern "C" Q_DECL_EXPORT GuiFrontEnd *zelCreateGuiFrontEnd()
{
    static WidgetFrontEnd frontEnd;
    return &frontEnd;
}
