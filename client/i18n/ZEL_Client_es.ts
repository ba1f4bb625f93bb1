<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>CommandLineParser</name>
    <message>
        <source>Enable experimental features</source>
        <translation>Activar las funciones experimentales</translation>
    </message>
    <message>
        <source>Dialog - type</source>
        <translation>Diálogo - tipo</translation>
    </message>
    <message>
        <source>Dialog - caption</source>
        <translation>Diálogo - título</translation>
    </message>
    <message>
        <source>Dialog - window ID</source>
        <translation>Diálogo - ID de la ventana</translation>
    </message>
    <message>
        <source>Dialog - message</source>
        <translation>Diálogo - mensaje</translation>
    </message>
    <message>
        <source>Dialog - Proxy mode is used (ignored)</source>
        <translation>Diálogo - se usa el modo proxy (se ignora)</translation>
    </message>
    <message>
        <source>Dialog - nagent&apos;s PID</source>
        <translation>Diálogo - PID del nxagent</translation>
    </message>
    <message>
        <source>Dialog - X11 display</source>
        <translation>Diálogo - pantalla X11</translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>ZEL_Client: %1 is not available in this build.</source>
        <translation>ZEL_Client: %1 no está disponible en esta versión.</translation>
    </message>
    <message>
        <source>the main window</source>
        <translation>la ventana principal</translation>
    </message>
    <message>
        <source>ZEL_Client: this function needs an X display, but DISPLAY is not set.</source>
        <translation>ZEL_Client: esta función necesita una pantalla X, pero DISPLAY no está definida.</translation>
    </message>
    <message>
        <source>ZEL Client requires XQuartz for its functionality.
Click Ok to go to the XQuartz website to download it.</source>
        <translation>ZEL Client necesita XQuartz para funcionar.
Pulse Aceptar para ir al sitio web de XQuartz y descargarlo.</translation>
    </message>
    <message>
        <source>ZEL_Client: cannot connect to the X display %1.</source>
        <translation>ZEL_Client: no se puede conectar con la pantalla X %1.</translation>
    </message>
</context>
</TS>
